#pragma once

// Episode downloads: the media file name, the download protocol of one episode, and the worker
// that runs it for the root view with live progress.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quillora/base/channel.hpp"
#include "quillora/base/result.hpp"
#include "quillora/core/downloads/resume.hpp"
#include "quillora/core/store/store.hpp"

namespace quillora::core {

// The media file name of an episode: the episode id's first 96 bytes with every byte other than
// an ASCII letter, digit, "_" or "-" written as "_" and two lower-case hex digits ("episode" for
// an empty id), a dot, and the extension of the enclosure address's last path segment when it is
// a known audio one (mp3, m4a, mp4, aac, ogg, oga, wav, opus, flac, webm), else "audio".
std::string episode_media_filename(std::string_view episode_id, std::string_view enclosure_url);

// Whether `name` is the name of a part file that this application writes: "." + a media file
// name + ".part".
bool is_partial_file_name(std::string_view name);
// Whether `name` is the name of a lock file that this application writes: "." + a media file
// name + ".lock".
bool is_lock_file_name(std::string_view name);

// The live state of one running transfer.
struct TransferProgress {
    std::optional<std::uint64_t> total;  // the whole file's size, when known
    std::uint64_t downloaded = 0;        // bytes in the part file, the resumed part included

    bool operator==(const TransferProgress&) const = default;
};

// The progress of every running download of one root view, shared with its workers.
class DownloadProgress {
  public:
    struct Summary {
        std::uint64_t downloaded = 0;
        // The sum of the totals, when every transfer knows its own and they add up to more than 0.
        std::optional<std::uint64_t> total;

        bool operator==(const Summary&) const = default;
    };

    void update(const std::string& episode_id, TransferProgress progress);
    void remove(const std::string& episode_id);
    std::optional<TransferProgress> get(const std::string& episode_id) const;
    bool empty() const;
    // The sums over all transfers, each saturating at the largest 64-bit value.
    Summary summary() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, TransferProgress> transfers_;
};

// The one message of a download worker.
struct DownloadEvent {
    std::string episode_id;
    base::Status outcome;
};

// The slowest a transfer may be: one that brings less than `bytes_per_second` on average over a
// whole `window` fails, and its part file stays for a later resume.
struct StallLimit {
    std::uint64_t bytes_per_second = 4096;
    std::chrono::milliseconds window = std::chrono::seconds(60);
};

// Downloads one episode into `media_dir`, resuming a part file when the server proves it still
// serves the same bytes, and records the outcome in the episode's `downloads` row. An episode
// already downloaded is returned at once. A body that says it is a web page or a feed is refused.
// Returns the finished media file.
base::Result<std::filesystem::path> run_download(
    Store& store, const std::filesystem::path& media_dir, std::string_view episode_id,
    const downloads::resume::ProgressCallback& progress = {}, const StallLimit& stall = {});

// What a download worker is started with.
struct DownloadJob {
    std::filesystem::path database;  // the library the download was asked in
    std::string episode_id;
    std::filesystem::path media_dir;  // that library's media directory
};

// Opens the library on this thread, runs the download with progress reports into `progress`,
// drops the episode's progress entry and sends the outcome.
void download_worker(DownloadJob job, base::Sender<DownloadEvent> events,
                     std::shared_ptr<DownloadProgress> progress);

}  // namespace quillora::core
