// The directory browse of the Browse view.

#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

ui::Element Desktop::render_browse() {
    return ui::div().id("browse");
}

}  // namespace quillora::desktop
