#pragma once

// The artwork of the open library as a service of the root: which passes of the artwork cache
// run and when (at most one at a time, a full pass before an episode pass, each page by page),
// what a page that fetched new files asks of the lists, and the preview images of shows that are
// not subscribed. Its bookkeeping is the artwork part of the workers record, which the status
// bar reads; the rooms ask for artwork through the calls below.

#include <string>
#include <vector>

#include "quillora/core/artwork/pass.hpp"
#include "quillora/core/artwork/preview.hpp"
#include "quillora/desktop/library_lists_record.hpp"
#include "quillora/desktop/playback_record.hpp"
#include "quillora/desktop/settings_record.hpp"
#include "quillora/desktop/workers_record.hpp"

namespace quillora::desktop {

class Desktop;

namespace testing {
struct TestSeam;
}  // namespace testing

class ArtworkService {
  public:
    // `desktop` starts the workers, reports and reaches the library room for the reads a page
    // asks for; `workers` holds the passes' bookkeeping; the records are the ones the passes
    // read: the media folder and the library's path, the lists with the selection and the
    // window's scale, and what plays.
    ArtworkService(Desktop& desktop, WorkersRecord& workers, const SettingsRecord& settings,
                   const LibraryListsRecord& lists, const PlaybackRecord& playback);
    ArtworkService(const ArtworkService&) = delete;
    ArtworkService& operator=(const ArtworkService&) = delete;

    // Every show's artwork is wanted again (a library read anew), then the episodes' that
    // matter now.
    void restart_artwork_pass();
    // The episodes whose artwork matters now are covered, or a pass for them is asked for.
    void request_visible_artwork();
    // Starts the pass that is wished for, unless one runs or there is no media folder.
    void start_artwork_pass();
    // The episodes whose artwork matters now, at most 256: the selected and the playing one, the
    // queue, the saved episodes, then the rows.
    std::vector<std::string> artwork_episode_ids() const;
    // Asks for the preview images of `urls` not cached yet, at `points` times the window scale.
    void request_preview_artwork(const std::vector<std::string>& urls, float points);

  private:
    // The tests deliver a page of a pass as its worker sends it.
    friend struct testing::TestSeam;

    // Asks for a page: the artwork worker under way runs it, else a new one does.
    void run_artwork_page(core::artwork::ArtworkScope scope,
                          core::artwork::ArtworkPassRequest request);
    // A page of the running pass (its job's handler): the next page or pass, and the reads of
    // what it changed.
    bool take_artwork_result(core::artwork::ArtworkPassResult result);
    // Asks for the reads of what an artwork page changed in the lists, if anything.
    void note_new_artwork(const core::artwork::ArtworkPage& page);

    Desktop& desktop_;
    WorkersRecord& workers_;
    const SettingsRecord& settings_;
    const LibraryListsRecord& lists_;
    const PlaybackRecord& playback_;
};

}  // namespace quillora::desktop
