// Episode downloads of the open library: starting one on its worker, the person's toggle of the
// selected episode's download, and applying a download's outcome.

#include "library/download_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "detail/player_room.hpp"
#include "library/library_room.hpp"
#include "quillora/base/files.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/feed_failure_text.hpp"
#include "quillora/feed/address.hpp"
#include "root/status_room.hpp"

namespace quillora::desktop {

namespace {

namespace fs = std::filesystem;

// The episode's audio address as the download would fetch it, or why it cannot be fetched.
base::Result<std::string> checked_enclosure(const ListedEpisodes& episodes, core::Store& store,
                                            const std::string& episode_id) {
    std::string enclosure_url;
    if (const core::EpisodeListing* listed = episodes.find(episode_id)) {
        enclosure_url = listed->enclosure_url;
    } else {
        QUILLORA_TRY(const core::Episode episode, store.episode_by_id(episode_id));
        enclosure_url = episode.enclosure_url;
    }
    auto address = feed::http_url(enclosure_url);
    // The address itself is left out of the text: it may carry credentials.
    if (!address) {
        return base::Error(fmt::format("the episode's audio address cannot be downloaded: {}",
                                       address.error().message()));
    }
    return address;
}

}  // namespace

DownloadService::DownloadService(Desktop& desktop, WorkersRecord& workers,
                                 const SettingsRecord& settings, const LibraryListsRecord& lists,
                                 const PlaybackRecord& playback)
    : desktop_(desktop),
      workers_(workers),
      settings_(settings),
      lists_(lists),
      playback_(playback) {}

void DownloadService::download_episode(const std::string& episode_id) {
    if (workers_.downloading_ids().contains(episode_id)) return;
    if (!settings_.media_dir()) {
        desktop_.report_error("Start download: the media directory is unavailable");
        desktop_.notify();
        return;
    }
    // The audio address is checked before anything is recorded or written, so that an address
    // that can never be fetched is refused with its reason instead of leaving a record behind.
    if (auto address = checked_enclosure(lists_.episodes(), desktop_.store(), episode_id);
        !address) {
        desktop_.report_error(fmt::format("Start download: {}", address.error().to_string()));
        desktop_.notify();
        return;
    }
    if (auto queued = desktop_.store().queue_download(episode_id); !queued) {
        desktop_.report_error(fmt::format("Start download: {}", queued.error().to_string()));
        desktop_.notify();
        return;
    }
    const bool started = desktop_.worker_starts().start_worker<core::DownloadEvent>(
        "Start download", "download",
        [job = core::DownloadJob{settings_.database_path(), episode_id, *settings_.media_dir()},
         progress =
             workers_.download_progress()](base::Sender<core::DownloadEvent> events) mutable {
            core::download_worker(std::move(job), std::move(events), std::move(progress));
        },
        [](Desktop& d, core::DownloadEvent event) {
            return d.downloads().take_download_event(std::move(event));
        });
    if (started) {
        workers_.mark_downloading(episode_id);
    } else {
        // Nothing will take up the request just recorded: it fails now, so that it can be
        // retried, rather than waiting as pending for a worker that never comes.
        const auto record = desktop_.store().download_status(episode_id);
        if (record && *record && (*record)->status == core::DownloadStatus::Pending) {
            (void)desktop_.store().mark_download_failed(episode_id, "could not start worker");
        }
    }
    // The download rows are among what a read of changes reads; the episode's own row is not,
    // and the request made it current when it was archived.
    note_episode_changed(episode_id);
    desktop_.library_room().reload_changes();
    desktop_.notify();
}

void DownloadService::toggle_download() {
    if (!lists_.selected_episode()) return;
    const std::string id = *lists_.selected_episode();
    // A running download is neither restarted nor removed.
    if (workers_.downloading_ids().contains(id)) {
        desktop_.announce("Already downloading");
        return;
    }
    const auto record = lists_.downloads().find(id);
    if (record != lists_.downloads().end() &&
        record->second.status == core::DownloadStatus::Ready) {
        remove_download(id);
        return;
    }
    download_and_tell(id);
}

void DownloadService::download_and_tell(const std::string& episode_id) {
    download_episode(episode_id);
    if (workers_.downloading_ids().contains(episode_id)) desktop_.announce("Download started");
}

void DownloadService::remove_download(const std::string& episode_id) {
    desktop_.library_room().write_episode_change(
        episode_id,
        [episode_id](core::Store& store) -> base::Status {
            auto removed = store.remove_download(episode_id);
            if (!removed) return std::move(removed).error();
            return {};
        },
        {}, LibraryRoom::ChangeFailure::Appends, true, "Download removed");
}

void DownloadService::download_playing_episode() {
    if (!playback_.playback().episode_id) return;
    download_episode(std::string(*playback_.playback().episode_id));
}

void DownloadService::note_episode_changed(const std::string& episode_id) {
    if (const core::EpisodeListing* listed = lists_.episodes().find(episode_id)) {
        desktop_.library_room().note_show_changed(listed->subscription_id, false, {episode_id});
    } else if (auto episode = desktop_.store().episode_by_id(episode_id)) {
        desktop_.library_room().note_show_changed(episode->subscription_id, false, {episode_id});
    }
}

bool DownloadService::take_download_event(core::DownloadEvent event) {
    workers_.download_ended(event.episode_id);
    const fs::path library_folder = settings_.database_path().parent_path();
    const std::string disk_full =
        disk_full_notice(library_folder, settings_.media_dir().value_or(library_folder));
    if (!event.outcome && base::is_disk_full(event.outcome.error())) {
        // Told as a full disk is wherever it is met, in the notice; the system's words and the
        // part file's path are for standard error. What arrived is kept for the next attempt.
        std::fprintf(stderr, "Download of %s: %s\n", event.episode_id.c_str(),
                     event.outcome.error().to_string().c_str());
        desktop_.report_lasting_notice(disk_full);
    } else if (!event.outcome) {
        std::string line = fmt::format("Download failed: {}", event.outcome.error().to_string());
        workers_.note_download_failure(event.episode_id, line);
        desktop_.report_error(std::move(line));
    } else {
        // What failed before for this episode holds no longer, nor does a full disk.
        for (const std::string& line : workers_.take_download_failures(event.episode_id))
            desktop_.status_room().withdraw_error(line);
        desktop_.status_room().withdraw_lasting_notice(disk_full);
        // The engine can now work on the local file.
        if (playback_.playback().episode_id == event.episode_id)
            desktop_.player_room().reload_player_audio();
    }
    // A finished download makes its episode current, as its request did.
    note_episode_changed(event.episode_id);
    desktop_.library_room().reload_changes();
    return true;
}

}  // namespace quillora::desktop
