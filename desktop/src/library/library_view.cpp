// The library room's drawing: what it is given to read.

#include "library/library_view.hpp"

namespace quillora::desktop {

// Binds the desktop and seven records by reference and copies nothing, so each render method reads
// their state at the time of the call, and all of them must outlive the view.
LibraryView::LibraryView(const Desktop& desktop, const LibraryListsRecord& lists,
                         const SettingsRecord& settings, const FocusRecord& focus,
                         const OverlaysRecord& overlays, const WorkersRecord& workers,
                         const SearchRecord& search, const BrowseState& browse)
    : desktop_(desktop),
      lists_(lists),
      settings_(settings),
      focus_(focus),
      overlays_(overlays),
      workers_(workers),
      search_(search),
      browse_(browse) {}

}  // namespace quillora::desktop
