// The lists record is a private member of its room: another room that reaches the room cannot
// reach the record to write it.

#include "library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

void leave_the_preview(Desktop& d) {
    d.library_room().close_preview();
#ifdef QUILLORA_WRITE_FROM_OUTSIDE
    d.library_room().lists_.clear_lists();
#endif
}

}  // namespace quillora::desktop
