// Another room reads the status lines through the window's const accessor and says what happened
// through the status room; a write through the accessor does not compile.

#include "quillora/desktop/desktop.hpp"
#include "root/status_room.hpp"

namespace quillora::desktop {

void say_the_import_is_done(Desktop& d) {
    if (!d.status_lines().error_line()) d.status_room().set_notice("Imported 3 shows.");
#ifdef QUILLORA_WRITE_FROM_OUTSIDE
    d.status_lines().clear_error();
#endif
}

}  // namespace quillora::desktop
