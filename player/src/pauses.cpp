// The pause analysis: the silent engine that decodes a file through a silence detector, the
// parsing of what the detector printed, and the cache of analysed files.

#include "quillora/player/pauses.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>

#include "quillora/base/unicode.hpp"
#include "quillora/base/uuid.hpp"
#include "quillora/player/mpv.hpp"

namespace quillora::player::pauses {
namespace {

using base::Error;
using base::Result;

// Silence is anything at least this long that stays below this level.
constexpr int kNoiseDb = -50;
constexpr std::string_view kMinSilence = "0.6";
// How often the analysis looks at its cancel flag, and how long it may take at all.
constexpr double kEventWait = 0.05;
constexpr auto kDeadline = std::chrono::seconds(600);

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The longest a process that ends waits for its analyses to end and remove their files.
constexpr auto kExitWait = std::chrono::seconds(1);

// The scratch files of the analyses that run in this process. Analysis threads are detached, so
// the process may end while one decodes; its scratch file would stay in the temporary directory.
// At exit (a return from main, std::exit) every running analysis is stopped as a cancel would
// stop it, and the exit waits a short while for them to remove their files. Only the analysis
// removes its own file safely: the engine creates the file when its filter starts, which may be
// after the exit looked. Files of analyses that do not end in time are removed by the exit.
class RunningAnalyses {
  public:
    // Never destroyed: an analysis still running at exit finds it until the process is gone.
    static RunningAnalyses& instance() {
        static auto* const running = new RunningAnalyses;
        return *running;
    }

    void add(const std::filesystem::path& path) {
        const std::lock_guard lock(mutex_);
        if (!exit_handler_) exit_handler_ = std::atexit([] { instance().end_all(); }) == 0;
        // A forked child inherits the handler, but neither the analyses nor their files: those
        // stay the parent's.
        if (pid_ != ::getpid()) {
            pid_ = ::getpid();
            paths_.clear();
        }
        paths_.insert(path);
    }
    void remove(const std::filesystem::path& path) {
        {
            const std::lock_guard lock(mutex_);
            paths_.erase(path);
        }
        ended_.notify_all();
    }
    // Set once the process is ending: every analysis stops as if cancelled.
    bool ending() const { return ending_.load(); }

  private:
    void end_all() {
        std::unique_lock lock(mutex_);
        if (::getpid() != pid_) return;
        ending_ = true;
        ended_.wait_for(lock, kExitWait, [&] { return paths_.empty(); });
        for (const auto& path : paths_) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
        paths_.clear();
    }

    std::mutex mutex_;
    std::condition_variable ended_;
    std::set<std::filesystem::path> paths_;
    bool exit_handler_ = false;
    pid_t pid_ = 0;
    std::atomic<bool> ending_ = false;
};

// Removes the scratch file when the analysis ends, however it ends, and counts it among the
// running ones meanwhile.
class ScratchFile {
  public:
    explicit ScratchFile(std::filesystem::path path) : path_(std::move(path)) {
        RunningAnalyses::instance().add(path_);
    }
    ~ScratchFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
        RunningAnalyses::instance().remove(path_);
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

Result<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error::format("read {}: {}", path.native(), std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return Error::format("read {}", path.native());
    return text.str();
}

// Plays `file` to its end on `engine`; the detector writes as it goes.
base::Status decode_to_end(Mpv& engine, const std::filesystem::path& file,
                           const std::atomic<bool>& cancel) {
    QUILLORA_CHECK(engine.command({"loadfile", file.native()}));
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (true) {
        if (cancel.load() || RunningAnalyses::instance().ending()) {
            return Error("analysis cancelled");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return Error("analysis took longer than ten minutes");
        }
        const std::optional<EngineEvent> event = engine.wait_event(kEventWait);
        if (!event || event->kind != EngineEvent::Kind::EndFile) continue;
        if (event->end_reason == EngineEvent::kEndOfFile) return base::Ok{};
        // Stopped short of the end: the engine's text for its status, or, when it gives none,
        // a plain statement rather than libmpv's "success".
        if (event->error_status < 0) return Error(event->error_text);
        return Error("the file was not played to its end");
    }
}

}  // namespace

Result<AudioFile> AudioFile::of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return Error::format("Read the download: {}", std::strerror(errno));
    }
    AudioFile file;
    file.path = path;
    file.modified = FileTime{static_cast<std::int64_t>(info.st_mtim.tv_sec),
                             static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
    file.size = static_cast<std::uint64_t>(info.st_size);
    return file;
}

std::size_t AudioFileHash::operator()(const AudioFile& file) const {
    // std::filesystem::hash_value agrees with the component-wise path comparison.
    std::size_t hash = std::filesystem::hash_value(file.path);
    hash ^=
        std::hash<std::uint64_t>()(file.size) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    if (file.modified) {
        hash ^= std::hash<std::int64_t>()(file.modified->seconds * 1'000'000'007LL +
                                          file.modified->nanoseconds) +
                0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    }
    return hash;
}

GapList GapCache::find(const AudioFile& file) const {
    const auto found = entries_.find(file);
    return found == entries_.end() ? nullptr : found->second;
}

void GapCache::store(const AudioFile& file, GapList gaps) {
    if (entries_.size() >= kLimit) entries_.clear();
    entries_.insert_or_assign(file, std::move(gaps));
}

std::string lavfi_escape(std::string_view text, std::string_view set) {
    std::string escaped;
    escaped.reserve(text.size());
    std::size_t offset = 0;
    while (offset < text.size()) {
        const base::DecodedChar c = base::decode_utf8(text, offset);
        const bool listed = c.value < 0x80 && set.find(static_cast<char>(c.value)) != set.npos;
        if (listed || base::is_white_space(c.value)) escaped.push_back('\\');
        escaped.append(text.substr(offset, c.length));
        offset += c.length;
    }
    return escaped;
}

std::string silence_filter_option(std::string_view scratch_path) {
    // The path is an option value inside a filter's argument list (where \ ' : are special),
    // and that list is inside the graph (where \ ' [ ] , ; are special): escaped for the inner
    // level first, then the result for the outer one.
    const std::string escaped = lavfi_escape(lavfi_escape(scratch_path, "\\':"), "\\'[],;");
    const std::string graph = fmt::format("silencedetect=n={}dB:d={},ametadata=mode=print:file={}",
                                          kNoiseDb, kMinSilence, escaped);
    // The engine's quoting by length lets the value hold any character.
    return fmt::format("lavfi=graph=%{}%{}", graph.size(), graph);
}

std::optional<double> line_value(std::string_view line, std::string_view key) {
    const std::size_t at = line.find(key);
    if (at == line.npos) return std::nullopt;
    std::size_t i = at + key.size();
    if (i >= line.size() || (line[i] != '=' && line[i] != ':')) return std::nullopt;
    ++i;
    while (i < line.size() && is_space(line[i]))
        ++i;
    std::size_t end = i;
    while (end < line.size() && !is_space(line[end]))
        ++end;
    if (end == i) return std::nullopt;
    double value = 0;
    const auto [stop, error] = std::from_chars(line.data() + i, line.data() + end, value);
    if (error != std::errc() || stop != line.data() + end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::vector<Gap> parse_silences(std::string_view text) {
    std::vector<Gap> gaps;
    std::optional<double> pending;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == text.npos ? std::string_view() : text.substr(newline + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        if (const auto start = line_value(line, "silence_start")) {
            pending = std::max(*start, 0.0);
        } else if (const auto end = line_value(line, "silence_end"); end && pending) {
            const double start = *std::exchange(pending, std::nullopt);
            if (*end > start && (gaps.empty() || gaps.back().end <= start)) {
                gaps.push_back(Gap{start, *end});
            }
        }
    }
    return gaps;
}

Result<std::vector<Gap>> analyse_file(const std::filesystem::path& file,
                                      const std::atomic<bool>& cancel) {
    std::error_code failed;
    std::filesystem::path directory = std::filesystem::temp_directory_path(failed);
    if (failed) return Error::format("temporary directory: {}", failed.message());
    // An absolute path, so that the detector's file writer never reads a prefix of it as the
    // name of a protocol.
    directory = std::filesystem::absolute(directory, failed);
    if (failed) return Error::format("temporary directory: {}", failed.message());
    const std::filesystem::path scratch_path =
        directory / fmt::format("quillora-pauses-{}.txt", base::new_uuid_v4());

    if (!base::is_valid_utf8(file.native())) return Error("file name is not valid text");
    if (!base::is_valid_utf8(scratch_path.native())) {
        return Error("temporary file name is not valid text");
    }
    const ScratchFile scratch(scratch_path);
    {
        QUILLORA_TRY(std::unique_ptr<Mpv> engine,
                     Mpv::create({{"ao", "null"},
                                  {"ao-null-untimed", "yes"},
                                  {"af", silence_filter_option(scratch.path().native())}}));
        QUILLORA_CHECK(decode_to_end(*engine, file, cancel));
        // The detector's file is complete once the engine is gone.
    }
    QUILLORA_TRY(const std::string printed, read_text(scratch.path()));
    return parse_silences(printed);
}

}  // namespace quillora::player::pauses
