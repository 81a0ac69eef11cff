// Another room reads the episode detail through the window's const accessor and asks the detail
// room for changes; a write through the accessor does not compile.

#include "detail/detail_room.hpp"
#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

void show_the_chapters(Desktop& d) {
    if (d.detail().tab() != DetailTab::Chapters) d.detail_room().show_tab(DetailTab::Chapters);
#ifdef QUILLORA_WRITE_FROM_OUTSIDE
    d.detail().show_tab(DetailTab::Chapters);
#endif
}

}  // namespace quillora::desktop
