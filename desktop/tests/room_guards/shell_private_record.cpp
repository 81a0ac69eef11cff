// The focus record is a private member of its room: another room that reaches the room cannot
// reach the record to write it.

#include "quillora/desktop/desktop.hpp"
#include "shell/shell_room.hpp"

namespace quillora::desktop {

void give_the_list_the_keyboard(Desktop& d) {
    d.shell_room().give_keyboard_to(Pane::List);
#ifdef QUILLORA_WRITE_FROM_OUTSIDE
    d.shell_room().focus_.focus_pane(Pane::Detail);
#endif
}

}  // namespace quillora::desktop
