// Another room reads the settings through the window's const accessor and asks the settings room
// for changes; a write through the accessor does not compile.

#include "quillora/desktop/desktop.hpp"
#include "settings/settings_room.hpp"

namespace quillora::desktop {

void turn_live_search_off(Desktop& d) {
    if (d.settings_state().live_search_enabled()) d.settings_room().set_live_search(false);
#ifdef QUILLORA_WRITE_FROM_OUTSIDE
    d.settings_state().note_live_search(false);
#endif
}

}  // namespace quillora::desktop
