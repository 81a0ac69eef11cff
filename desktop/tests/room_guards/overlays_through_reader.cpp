// Another room reads which overlay is open through the window's const accessor and asks the
// overlays room for changes; a write through the accessor does not compile.

#include "quillora/desktop/desktop.hpp"
#include "shell/overlays_room.hpp"

namespace quillora::desktop {

void close_an_open_menu(Desktop& d) {
    if (d.overlays().context_menu()) d.overlays_room().close_menu();
#ifdef QUILLORA_WRITE_FROM_OUTSIDE
    d.overlays().close_context_menu();
#endif
}

}  // namespace quillora::desktop
