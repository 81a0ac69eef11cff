// Another room reads the sync state through the window's const accessor and asks the sync room
// for changes; a write through the accessor does not compile.

#include "quillora/desktop/desktop.hpp"
#include "sync/sync_room.hpp"

namespace quillora::desktop {

void cancel_the_browser_sign_in(Desktop& d) {
    if (d.sync_state().browser_connect()) d.sync_room().cancel_connect();
#ifdef QUILLORA_WRITE_FROM_OUTSIDE
    (void)d.sync_state().take_browser_connect();
#endif
}

}  // namespace quillora::desktop
