// Episode downloads of the open library: starting one on its worker, and applying its outcome.

#include <fmt/format.h>

#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

void Desktop::download_episode(const std::string& episode_id) {
    if (downloading_ids.contains(episode_id)) return;
    if (!media_dir) {
        report_error("Start download: the media directory is unavailable");
        notify();
        return;
    }
    if (auto queued = store.queue_download(episode_id); !queued) {
        report_error(fmt::format("Start download: {}", queued.error().to_string()));
        notify();
        return;
    }
    bool running = false;
    const bool started = start_worker(
        "Start download", running, "download",
        [job = core::DownloadJob{database_path, episode_id, *media_dir},
         events = download_channel.tx, progress = download_progress]() mutable {
            core::download_worker(std::move(job), std::move(events), std::move(progress));
        });
    if (started) downloading_ids.insert(episode_id);
    if (auto loaded = reload(); !loaded) {
        report_error(fmt::format("Refresh downloads: {}", loaded.error().to_string()));
    }
    notify();
}

bool Desktop::poll_download_results() {
    bool changed = false;
    while (auto event = download_channel.rx.try_recv()) {
        changed = true;
        downloading_ids.erase(event->episode_id);
        if (!event->outcome) {
            report_error(fmt::format("Download failed: {}", event->outcome.error().to_string()));
        } else if (playback.episode_id == event->episode_id) {
            // The engine can now work on the local file.
            reload_player_audio();
        }
        if (auto loaded = reload(); !loaded) {
            report_error(fmt::format("Refresh downloads: {}", loaded.error().to_string()));
        }
    }
    return changed;
}

}  // namespace quillora::desktop
