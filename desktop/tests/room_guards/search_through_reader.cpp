// Another room reads search and the palette through the window's const accessor and asks the
// search room for changes; a write through the accessor does not compile.

#include "quillora/desktop/desktop.hpp"
#include "search/search_room.hpp"

namespace quillora::desktop {

void leave_the_results(Desktop& d) {
    if (d.search_palette().search()) d.search_room().leave();
#ifdef QUILLORA_WRITE_FROM_OUTSIDE
    d.search_palette().leave_search();
#endif
}

}  // namespace quillora::desktop
