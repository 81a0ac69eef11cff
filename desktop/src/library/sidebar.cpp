// The sidebar: the views, the libraries and the show list.

#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

ui::Element Desktop::render_sidebar() {
    return ui::div().id("sidebar-content").size_full();
}

}  // namespace quillora::desktop
