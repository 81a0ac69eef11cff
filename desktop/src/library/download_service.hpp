#pragma once

// The downloads of the open library's episodes as a service of the library room's: a download
// starts on a worker of its own once its audio address is checked and its request recorded; its
// outcome takes back the failures it no longer holds, or tells why it failed (a full disk in the
// lasting notice), and has the lists read again. Its bookkeeping (the downloads under way, their
// transfers and failures) is the downloads part of the workers record, which the rows and the
// detail read.

#include <string>

#include "quillora/core/downloads/downloads.hpp"
#include "quillora/desktop/library_lists_record.hpp"
#include "quillora/desktop/playback_record.hpp"
#include "quillora/desktop/settings_record.hpp"
#include "quillora/desktop/workers_record.hpp"

namespace quillora::desktop {

class Desktop;

namespace testing {
struct TestSeam;
}  // namespace testing

class DownloadService {
  public:
    // `desktop` starts the workers, reports, announces and reaches the library, player and
    // status rooms for what an outcome changes; `workers` holds the downloads' bookkeeping; the
    // records are the ones a download reads: the media folder and the library's path, the
    // lists with the selection and the downloads stored, and what plays.
    DownloadService(Desktop& desktop, WorkersRecord& workers, const SettingsRecord& settings,
                    const LibraryListsRecord& lists, const PlaybackRecord& playback);
    DownloadService(const DownloadService&) = delete;
    DownloadService& operator=(const DownloadService&) = delete;

    // Starts the download of `episode_id`, unless one runs; a failure to start is told.
    void download_episode(const std::string& episode_id);
    // The same, and a screen reader is told "Download started" once it runs.
    void download_and_tell(const std::string& episode_id);
    // Removes the finished download of `episode_id` on the person's writer.
    void remove_download(const std::string& episode_id);
    // Downloads the selected episode, or removes its finished download.
    void toggle_download();
    // Downloads the episode loaded in the player.
    void download_playing_episode();
    // Notes for the next read of changes that a download or the player changed an episode's own
    // row (a request or a finished download makes an archived episode current; playing marks it
    // unplayed and current, saves its length and its positions).
    void note_episode_changed(const std::string& episode_id);

  private:
    // The tests deliver a download's outcome as its worker sends it.
    friend struct testing::TestSeam;

    // A download's outcome (its job's handler).
    bool take_download_event(core::DownloadEvent event);

    Desktop& desktop_;
    WorkersRecord& workers_;
    const SettingsRecord& settings_;
    const LibraryListsRecord& lists_;
    const PlaybackRecord& playback_;
};

}  // namespace quillora::desktop
