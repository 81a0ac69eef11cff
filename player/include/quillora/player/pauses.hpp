#pragma once

// Pause analysis: where the silent stretches of a downloaded episode lie. A second, silent
// engine decodes the whole file as fast as it can, with a silence detector in its audio filter
// chain that prints every silence into a scratch text file; the file is parsed into a sorted
// list of gaps. The audio thread keeps the lists of recently analysed files in a small cache.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quillora/base/channel.hpp"
#include "quillora/base/result.hpp"

namespace quillora::player::pauses {

// One silent stretch in media time, seconds: 0 <= start < end.
struct Gap {
    double start = 0;
    double end = 0;

    bool operator==(const Gap&) const = default;
};

// Sorted by start, not overlapping; shared by the cache and the worker, never changed.
using GapList = std::shared_ptr<const std::vector<Gap>>;

// A file's modification time since the epoch.
struct FileTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;

    bool operator==(const FileTime&) const = default;
};

// The identity of one analysed file: a file replaced by another download (other size or time)
// is analysed again.
struct AudioFile {
    std::filesystem::path path;
    std::optional<FileTime> modified;
    std::uint64_t size = 0;

    // Sizes equal, paths equal component by component, times both absent or equal.
    bool operator==(const AudioFile& other) const {
        return size == other.size && path == other.path && modified == other.modified;
    }

    // The identity of the file at `path` now; "Read the download: {}" when it cannot be read.
    static base::Result<AudioFile> of(const std::filesystem::path& path);
};

struct AudioFileHash {
    std::size_t operator()(const AudioFile& file) const;
};

// The gap lists of recently analysed files. Emptied, not evicted one by one, when full.
class GapCache {
  public:
    static constexpr std::size_t kLimit = 32;

    GapList find(const AudioFile& file) const;
    // Empties a cache of kLimit or more entries first, then stores (or replaces) the entry.
    void store(const AudioFile& file, GapList gaps);
    std::size_t size() const { return entries_.size(); }

  private:
    std::unordered_map<AudioFile, GapList, AudioFileHash> entries_;
};

// The flag through which the audio thread stops an analysis thread.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The audio thread's state of the loaded episode's analysis.
struct Off {};
struct WaitingForDownload {};
struct Running {
    AudioFile file;
    CancelFlag cancel;
};
struct Ready {
    GapList gaps;
};
struct Failed {
    std::string message;
};
using PauseAnalysis = std::variant<Off, WaitingForDownload, Running, Ready, Failed>;

// What an analysis thread sends back: the file and its gaps, or the failure's text.
struct AnalysisResult {
    AudioFile file;
    std::variant<std::vector<Gap>, std::string> outcome;
};

// Puts a backslash before every character of `text` that is in `set` (ASCII characters) or has
// the Unicode White_Space property; copies the rest. `text` is UTF-8.
std::string lavfi_escape(std::string_view text, std::string_view set);

// The engine's audio filter option that detects silences (at least 0.6 s below -50 dB) and
// prints them into `scratch_path`: the filter graph in the engine's length-prefixed quoting, the
// path escaped for both levels of the graph's syntax so that no character of it can end the
// option or add a filter.
std::string silence_filter_option(std::string_view scratch_path);

// The finite number that follows `key` and "=" or ":" in `line` (first occurrence of the key,
// white space allowed before the number, which runs to the next white space).
std::optional<double> line_value(std::string_view line, std::string_view key);

// The gaps of the detector's output: each "silence_start" paired with the "silence_end" after
// it; ends without a start, gaps that are empty or overlap the previous one are dropped.
std::vector<Gap> parse_silences(std::string_view text);

// Analyses `file` on the calling thread with a silent engine of its own, writing into a scratch
// file in the system temporary directory that is removed afterwards. Fails with "analysis
// cancelled" soon after `cancel` is set, and after ten minutes.
base::Result<std::vector<Gap>> analyse_file(const std::filesystem::path& file,
                                            const std::atomic<bool>& cancel);

}  // namespace quillora::player::pauses
