// The sync record is a private member of its room: another room that reaches the room cannot
// reach the record to write it.

#include "quillora/desktop/desktop.hpp"
#include "sync/sync_room.hpp"

namespace quillora::desktop {

void press_sync_now(Desktop& d) {
    d.sync_room().sync_now_by_user();
#ifdef QUILLORA_WRITE_FROM_OUTSIDE
    d.sync_room().sync_.release_sync_hold();
#endif
}

}  // namespace quillora::desktop
