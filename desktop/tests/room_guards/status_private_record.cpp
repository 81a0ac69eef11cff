// The status record is a private member of its room: another room that reaches the room cannot
// reach the record to write it.

#include "quillora/desktop/desktop.hpp"
#include "root/status_room.hpp"

namespace quillora::desktop {

void report_a_failed_step(Desktop& d) {
    d.status_room().report_error("Save settings: the disk is full");
#ifdef QUILLORA_WRITE_FROM_OUTSIDE
    d.status_room().status_.add_lasting_notice("written from outside");
#endif
}

}  // namespace quillora::desktop
