// The main pane: the toolbar and the list of the open view.

#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

ui::Element Desktop::render_main_pane(const std::optional<core::SubscriptionSummary>&, bool) {
    return ui::div().id("main-pane-content").size_full();
}

}  // namespace quillora::desktop
