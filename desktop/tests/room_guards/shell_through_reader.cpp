// Another room reads which pane has the keyboard through the window's const accessor and asks
// the shell for changes; a write through the accessor does not compile.

#include "quillora/desktop/desktop.hpp"
#include "shell/shell_room.hpp"

namespace quillora::desktop {

void leave_a_hidden_detail(Desktop& d) {
    if (d.focus_state().focused_pane() == Pane::Detail) d.shell_room().keep_keys_on_shown_pane();
#ifdef QUILLORA_WRITE_FROM_OUTSIDE
    d.focus_state().focus_pane(Pane::List);
#endif
}

}  // namespace quillora::desktop
