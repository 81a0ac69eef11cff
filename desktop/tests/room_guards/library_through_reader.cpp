// Another room reads the lists through the window's const accessor and asks the library room
// for changes; a write through the accessor does not compile.

#include "library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

void select_first_row(Desktop& d) {
    if (!d.library_lists().rows().empty())
        d.library_room().select_episode(d.library_lists().rows().front().id);
#ifdef QUILLORA_WRITE_FROM_OUTSIDE
    d.library_lists().select_episode(std::nullopt);
#endif
}

}  // namespace quillora::desktop
