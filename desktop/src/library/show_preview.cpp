// The preview page of a show that is not subscribed.

#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

ui::Element Desktop::render_show_preview(const ShowPreview&) {
    return ui::div().id("show-preview");
}

}  // namespace quillora::desktop
