// Another room reads the bookkeeping of background work through the window's const accessor and
// asks the library room for a reload; a write of the library room's part of it (its reloads)
// through the accessor does not compile.

#include "library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

void reload_unless_asked(Desktop& d) {
    if (d.workers().reload_requested() == d.workers().reload_applied()) d.library_room().reload();
#ifdef QUILLORA_WRITE_FROM_OUTSIDE
    (void)d.workers().ask_reload(true);
#endif
}

}  // namespace quillora::desktop
