// The overlays record is a private member of its room: another room that reaches the room cannot
// reach the record to write it.

#include "quillora/desktop/desktop.hpp"
#include "shell/overlays_room.hpp"

namespace quillora::desktop {

void close_the_shortcuts(Desktop& d) {
    d.overlays_room().close(Overlay::Shortcuts);
#ifdef QUILLORA_WRITE_FROM_OUTSIDE
    d.overlays_room().overlays_.open_overlay(Overlay::About);
#endif
}

}  // namespace quillora::desktop
