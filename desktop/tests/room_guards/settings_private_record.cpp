// The settings record is a private member of its room: another room that reaches the room cannot
// reach the record to write it.

#include "quillora/desktop/desktop.hpp"
#include "settings/settings_room.hpp"

namespace quillora::desktop {

void choose_the_dark_theme(Desktop& d) {
    d.settings_room().set_theme(ThemeChoice::Nord);
#ifdef QUILLORA_WRITE_FROM_OUTSIDE
    d.settings_room().settings_.choose_theme(ThemeChoice::Nord);
#endif
}

}  // namespace quillora::desktop
