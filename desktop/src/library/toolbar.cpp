// The toolbar above the main pane's list.

#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

ui::Element Desktop::render_toolbar(const std::optional<core::SubscriptionSummary>&, bool) {
    return ui::div().id("toolbar");
}

}  // namespace quillora::desktop
