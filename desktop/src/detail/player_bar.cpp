// The player bar below the panes.

#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

std::optional<ui::Element> Desktop::render_player_bar() {
    return std::nullopt;
}

}  // namespace quillora::desktop
