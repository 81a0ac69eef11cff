#pragma once

// The tests' one way into the root view's state besides its commands and worker results. Each
// function stands for something the tests cannot bring about through a command or a worker
// result in a test's time; the records themselves stay the root view's.

#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop::testing {

struct TestSeam {
    // For the tests not yet moved onto named operations: the records as the owning rooms see
    // them.
    static SyncRecord& sync_state(Desktop& d) { return d.sync_state_; }
    static WorkersRecord& workers(Desktop& d) { return d.workers_; }
    static OverlaysRecord& overlays(Desktop& d) { return d.overlays_; }
    static SearchRecord& search_palette(Desktop& d) { return d.search_palette_; }
    static SettingsRecord& settings_state(Desktop& d) { return d.settings_state_; }
    static PlaybackRecord& playback_state(Desktop& d) { return d.playback_state_; }
    static LibraryListsRecord& library_lists(Desktop& d) { return d.library_lists_; }
    static FocusRecord& focus_state(Desktop& d) { return d.focus_state_; }
    static StatusRecord& status_lines(Desktop& d) { return d.status_lines_; }
    static BrowseState& browse(Desktop& d) { return d.browse_; }
    static DetailState& detail(Desktop& d) { return d.detail_; }
};

}  // namespace quillora::desktop::testing
