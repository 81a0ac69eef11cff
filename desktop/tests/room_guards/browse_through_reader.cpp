// Another room reads the Browse view through the window's const accessor and asks the Browse
// room for changes; a write through the accessor does not compile.

#include "quillora/desktop/desktop.hpp"
#include "search/browse_room.hpp"

namespace quillora::desktop {

void go_up_a_genre(Desktop& d) {
    if (!d.browse().genre_path().empty()) d.browse_room().browse_up();
#ifdef QUILLORA_WRITE_FROM_OUTSIDE
    (void)d.browse().start_load();
#endif
}

}  // namespace quillora::desktop
