#pragma once

// Audio files that the player's tests and benchmarks write for themselves: a WAV tone, and an
// MP3 encoded from it by libmpv's own encoder.

#include <filesystem>

#include "quillora/base/result.hpp"

namespace quillora::player::testing {

// A mono 16-bit WAV file of a quiet 440 Hz tone, `seconds` long at `rate` samples per second.
void write_wav(const std::filesystem::path& path, double seconds, int rate = 8000);

// Encodes `wav` as a constant-bitrate MP3 of `kbps` kilobits per second.
base::Status write_mp3(const std::filesystem::path& wav, const std::filesystem::path& mp3,
                       int kbps = 64);

}  // namespace quillora::player::testing
