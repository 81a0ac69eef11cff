/*
 * Synthesises tone and silence as WAV files, sample by sample, and turns a WAV into an MP3 through
 * libmpv. The WAV writers build the header by hand, so the sizes in it have to agree with the
 * samples that follow. The MP3 path loads the library in the parent, forks, and lets the child run
 * one encoder to the end of the input. The parent learns only the child's exit status; the error
 * text goes to stderr.
 */
#include "quillora/player/testing/audio_files.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "quillora/player/libmpv.hpp"

namespace quillora::player::testing {

void write_wav(const std::filesystem::path& path, double seconds, int rate) {
    // A fraction of a sample is cut off. Half a second at 8000 gives 4000 samples, 8000 data bytes
    // and a RIFF size of 8036.
    const auto samples = static_cast<std::uint32_t>(seconds * rate);
    std::string data;
    data.reserve(std::size_t{samples} * 2);
    for (std::uint32_t i = 0; i < samples; ++i) {
        // The peak of 3000 is under a tenth of the 16-bit range. At 8000 samples per second one
        // period of the tone spans about 18 samples.
        const auto value = static_cast<std::int16_t>(3000 * std::sin(i * 2 * M_PI * 440 / rate));
        data.push_back(static_cast<char>(value & 0xff));
        data.push_back(static_cast<char>((value >> 8) & 0xff));
    }
    // WAV numbers are little-endian; shifting the bytes out keeps that order on any host.
    const auto u32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                           static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    };
    const auto u16 = [](std::uint16_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
    };
    const auto rate32 = static_cast<std::uint32_t>(rate);
    std::ofstream out(path, std::ios::binary);
    // The RIFF size leaves out its own eight leading bytes: 4 for WAVE, 24 for the format chunk
    // and 8 for the data chunk's header make 36.
    out << "RIFF" << u32(36 + static_cast<std::uint32_t>(data.size())) << "WAVE";
    out << "fmt " << u32(16) << u16(1) << u16(1) << u32(rate32) << u32(rate32 * 2) << u16(2)
        << u16(16);
    out << "data" << u32(static_cast<std::uint32_t>(data.size())) << data;
}

// The header needs the total length before any sample is written, so the segments are counted
// first and generated in a second pass. Only one segment's bytes are held at a time.
void write_wav_segments(const std::filesystem::path& path,
                        const std::vector<AudioSegment>& segments, int rate) {
    std::uint64_t samples = 0;
    for (const AudioSegment& segment : segments) {
        // Truncated per segment, exactly as in the writing loop. Two segments of 800.8 samples
        // give 1600, not 1601, and the header has to say the same.
        samples += static_cast<std::uint64_t>(segment.seconds * rate);
    }
    const auto u32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                           static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    };
    const auto u16 = [](std::uint16_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
    };
    const auto rate32 = static_cast<std::uint32_t>(rate);
    const auto bytes = static_cast<std::uint32_t>(samples * 2);
    std::ofstream out(path, std::ios::binary);
    out << "RIFF" << u32(36 + bytes) << "WAVE";
    out << "fmt " << u32(16) << u16(1) << u16(1) << u32(rate32) << u32(rate32 * 2) << u16(2)
        << u16(16);
    out << "data" << u32(bytes);
    std::string chunk;
    // Runs on across segments, silent ones included, so the tone resumes at the phase it would
    // have reached without the gap.
    std::uint64_t i = 0;
    for (const AudioSegment& segment : segments) {
        const auto count = static_cast<std::uint64_t>(segment.seconds * rate);
        chunk.clear();
        chunk.reserve(count * 2);
        for (std::uint64_t n = 0; n < count; ++n, ++i) {
            const auto value =
                segment.silent
                    ? std::int16_t{0}
                    : static_cast<std::int16_t>(3000 * std::sin(i * 2 * M_PI * 440 / rate));
            chunk.push_back(static_cast<char>(value & 0xff));
            chunk.push_back(static_cast<char>((value >> 8) & 0xff));
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
}

namespace {

base::Status encode_mp3(const Libmpv& mpv, const std::filesystem::path& wav,
                        const std::filesystem::path& mp3, int kbps) {
    // The deleter runs on each return below, so the encoder is torn down before the child reaches
    // _exit, which runs no destructors.
    const std::unique_ptr<mpv_handle, void (*)(mpv_handle*)> handle(mpv.create(),
                                                                    mpv.terminate_destroy);
    if (!handle) return base::Error("libmpv could not create an encoder");
    const std::string bitrate = "b=" + std::to_string(kbps) + "k";
    const std::pair<const char*, std::string> options[] = {
        {"config", "no"}, {"terminal", "no"},    {"video", "no"},      {"o", mp3.native()},
        {"of", "mp3"},    {"oac", "libmp3lame"}, {"oacopts", bitrate},
    };
    // These have to be set before initialize, as the output file and encoder are chosen there.
    // Turning config off keeps a user's own mpv settings out of the result.
    for (const auto& [name, value] : options) {
        if (const int status = mpv.set_option_string(handle.get(), name, value.c_str());
            status < 0) {
            return base::Error::format("encoder option {}: {}", name, mpv.error_string(status));
        }
    }
    if (const int status = mpv.initialize(handle.get()); status < 0) {
        return base::Error::format("encoder: {}", mpv.error_string(status));
    }
    const std::string input = wav.native();
    const char* load[] = {"loadfile", input.c_str(), nullptr};
    if (const int status = mpv.command(handle.get(), load); status < 0) {
        return base::Error::format("encode {}: {}", input, mpv.error_string(status));
    }
    // The 60 s limit applies to each wait, not to the whole encoding: any other event starts it
    // afresh. libmpv reports an expired wait as MPV_EVENT_NONE.
    while (true) {
        const mpv_event* event = mpv.wait_event(handle.get(), 60);
        if (event->event_id == MPV_EVENT_NONE) return base::Error("encoder timed out");
        if (event->event_id == MPV_EVENT_END_FILE) {
            const auto* end = static_cast<const mpv_event_end_file*>(event->data);
            if (end->reason != MPV_END_FILE_REASON_EOF) {
                return base::Error::format("encode {}: {}", input, mpv.error_string(end->error));
            }
            return base::Ok{};
        }
    }
}

}  // namespace

base::Status write_mp3(const std::filesystem::path& wav, const std::filesystem::path& mp3,
                       int kbps) {
    // libmpv's encoder leaves a small allocation of libavutil behind, which the leak checker of
    // the tests would report: encoding in a child process that ends without that check keeps it
    // out of the test process. The library is loaded before the fork, so that the child only
    // calls into it.
    const auto mpv = libmpv();
    if (!mpv) return mpv.error();
    const pid_t child = ::fork();
    if (child < 0) return base::Error("fork the encoder");
    // The child must not return into the caller's code, or a second copy of the test process would
    // carry on from here.
    if (child == 0) {
        const base::Status encoded = encode_mp3(**mpv, wav, mp3, kbps);
        if (!encoded) std::fprintf(stderr, "%s\n", encoded.error().to_string().c_str());
        ::_exit(encoded ? 0 : 1);
    }
    int status = 0;
    // A child killed by a signal has no exit code, so WIFEXITED is tested before WEXITSTATUS is
    // read.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return base::Error::format("encode {} as MP3 failed", wav.native());
    }
    return base::Ok{};
}

}  // namespace quillora::player::testing
