/*
 * Runs one download job and keeps the shared table of running transfers. The worker's callback
 * writes byte counts into the table under the episode's id, while readers ask for one transfer or
 * for the sum of them. Every method of the table holds its mutex throughout and returns copies, so
 * no reference into the map escapes the lock. At the end the worker takes its entry out and sends
 * one event with the outcome.
 */
#include <limits>

#include "quillora/core/downloads/downloads.hpp"

namespace quillora::core {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // The comparison subtracts instead of adding, so the test itself cannot overflow.
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

}  // namespace

void DownloadProgress::update(const std::string& episode_id, TransferProgress progress) {
    std::lock_guard lock(mutex_);
    transfers_[episode_id] = progress;
}

void DownloadProgress::remove(const std::string& episode_id) {
    std::lock_guard lock(mutex_);
    transfers_.erase(episode_id);
}

std::optional<TransferProgress> DownloadProgress::get(const std::string& episode_id) const {
    std::lock_guard lock(mutex_);
    const auto found = transfers_.find(episode_id);
    if (found == transfers_.end()) return std::nullopt;
    return found->second;
}

bool DownloadProgress::empty() const {
    std::lock_guard lock(mutex_);
    return transfers_.empty();
}

DownloadProgress::Summary DownloadProgress::summary() const {
    std::lock_guard lock(mutex_);
    Summary summary;
    std::uint64_t total = 0;
    bool every_total_known = true;
    for (const auto& [episode_id, transfer] : transfers_) {
        summary.downloaded = saturating_add(summary.downloaded, transfer.downloaded);
        if (transfer.total) {
            total = saturating_add(total, *transfer.total);
        } else {
            every_total_known = false;
        }
    }
    // One unknown total leaves the sum without any: 10 of 100 bytes and 5 of an unknown number
    // give 15 downloaded and no total. An empty table gives none either.
    if (every_total_known && total > 0) summary.total = total;
    return summary;
}

void download_worker(DownloadJob job, base::Sender<DownloadEvent> events,
                     std::shared_ptr<DownloadProgress> progress) {
    // Stays a success unless opening the store or the download replaces it with an error.
    base::Status outcome;
    if (auto store = Store::open_existing(job.database); !store) {
        outcome = std::move(store).error();
    } else {
        const auto report = [&](std::optional<std::uint64_t> total, std::uint64_t downloaded) {
            progress->update(job.episode_id, TransferProgress{total, downloaded});
        };
        auto media_path = run_download(*store, job.media_dir, job.episode_id, report);
        if (!media_path) outcome = std::move(media_path).error();
    }
    // Must come before the send: the event takes the id by move, and whoever receives it finds the
    // entry already gone. Without any report there is no entry, and erasing does nothing.
    progress->remove(job.episode_id);
    // Nobody listens any more when the send fails; the outcome is in the database anyway.
    (void)events.send(DownloadEvent{std::move(job.episode_id), std::move(outcome)});
}

}  // namespace quillora::core
