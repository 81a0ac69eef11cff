// The Browse record is a private member of its room: another room that reaches the room cannot
// reach the record to write it.

#include "quillora/desktop/desktop.hpp"
#include "search/browse_room.hpp"

namespace quillora::desktop {

void open_first_tile(Desktop& d) {
    if (!d.browse_room().state().shows().empty()) d.browse_room().open_chart_show(0);
#ifdef QUILLORA_WRITE_FROM_OUTSIDE
    d.browse_room().browse_.select(0);
#endif
}

}  // namespace quillora::desktop
