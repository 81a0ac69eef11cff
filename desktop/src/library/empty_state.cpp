// The panel of a view without episodes.

#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

ui::Element Desktop::render_empty_state() {
    return ui::div().id("empty-state");
}

}  // namespace quillora::desktop
