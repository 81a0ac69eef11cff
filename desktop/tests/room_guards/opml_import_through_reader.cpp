// The OPML import's running flag is the library room's part of the bookkeeping of background
// work: another room reads it through the window's const accessor and starts an import through
// the library room; setting the flag through the accessor does not compile.

#include "library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

void import_unless_running(Desktop& d) {
    if (!d.workers().import_running()) d.library_room().import_opml();
#ifdef QUILLORA_WRITE_FROM_OUTSIDE
    d.workers().mark_import_running(true);
#endif
}

}  // namespace quillora::desktop
