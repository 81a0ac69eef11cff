// Episode downloads of the open library: starting one on its worker, and applying its outcome.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "detail/player_room.hpp"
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

void Desktop::download_episode(const std::string& episode_id) {
    if (workers_.downloading_ids().contains(episode_id)) return;
    if (!settings_state_.media_dir()) {
        report_error("Start download: the media directory is unavailable");
        notify();
        return;
    }
    // The audio address is checked before anything is recorded or written, so that an address
    // that can never be fetched is refused with its reason instead of leaving a record behind.
    if (auto address = checked_enclosure(library_lists_.episodes(), store(), episode_id);
        !address) {
        report_error(fmt::format("Start download: {}", address.error().to_string()));
        notify();
        return;
    }
    if (auto queued = store().queue_download(episode_id); !queued) {
        report_error(fmt::format("Start download: {}", queued.error().to_string()));
        notify();
        return;
    }
    const bool started = start_worker<core::DownloadEvent>(
        "Start download", "download",
        [job = core::DownloadJob{settings_state_.database_path(), episode_id,
                                 *settings_state_.media_dir()},
         progress =
             workers_.download_progress()](base::Sender<core::DownloadEvent> events) mutable {
            core::download_worker(std::move(job), std::move(events), std::move(progress));
        },
        &Desktop::take_download_event);
    if (started) {
        workers_.mark_downloading(episode_id);
    } else {
        // Nothing will take up the request just recorded: it fails now, so that it can be
        // retried, rather than waiting as pending for a worker that never comes.
        const auto record = store().download_status(episode_id);
        if (record && *record && (*record)->status == core::DownloadStatus::Pending) {
            (void)store().mark_download_failed(episode_id, "could not start worker");
        }
    }
    // The download rows are among what a read of changes reads; the episode's own row is not,
    // and the request made it current when it was archived.
    note_episode_changed(episode_id);
    reload_changes();
    notify();
}

void Desktop::note_episode_changed(const std::string& episode_id) {
    if (const core::EpisodeListing* listed = library_lists_.episodes().find(episode_id)) {
        note_show_changed(listed->subscription_id, false, {episode_id});
    } else if (auto episode = store().episode_by_id(episode_id)) {
        note_show_changed(episode->subscription_id, false, {episode_id});
    }
}

bool Desktop::take_download_event(core::DownloadEvent event) {
    workers_.download_ended(event.episode_id);
    const fs::path library_folder = settings_state_.database_path().parent_path();
    const std::string disk_full =
        disk_full_notice(library_folder, settings_state_.media_dir().value_or(library_folder));
    if (!event.outcome && base::is_disk_full(event.outcome.error())) {
        // Told as a full disk is wherever it is met, in the notice; the system's words and the
        // part file's path are for standard error. What arrived is kept for the next attempt.
        std::fprintf(stderr, "Download of %s: %s\n", event.episode_id.c_str(),
                     event.outcome.error().to_string().c_str());
        report_lasting_notice(disk_full);
    } else if (!event.outcome) {
        std::string line = fmt::format("Download failed: {}", event.outcome.error().to_string());
        workers_.note_download_failure(event.episode_id, line);
        report_error(std::move(line));
    } else {
        // What failed before for this episode holds no longer, nor does a full disk.
        for (const std::string& line : workers_.take_download_failures(event.episode_id))
            status_room().withdraw_error(line);
        status_room().withdraw_lasting_notice(disk_full);
        // The engine can now work on the local file.
        if (playback_state_.playback().episode_id == event.episode_id)
            player_room_->reload_player_audio();
    }
    // A finished download makes its episode current, as its request did.
    note_episode_changed(event.episode_id);
    reload_changes();
    return true;
}

}  // namespace quillora::desktop
