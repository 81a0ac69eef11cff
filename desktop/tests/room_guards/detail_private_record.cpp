// The detail record is a private member of its room: another room that reaches the room cannot
// reach the record to write it.

#include "detail/detail_room.hpp"
#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

void next_detail_tab(Desktop& d) {
    d.detail_room().cycle_tab();
#ifdef QUILLORA_WRITE_FROM_OUTSIDE
    d.detail_room().detail_.drop_transcript("episode");
#endif
}

}  // namespace quillora::desktop
