// The episode list: the rows in view.

#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

std::vector<ui::Element> Desktop::render_episode_list_items(std::size_t, std::size_t) {
    return {};
}

}  // namespace quillora::desktop
