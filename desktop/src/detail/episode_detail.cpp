// The detail pane of the selected episode.

#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

ui::Element Desktop::render_episode_detail(const std::optional<core::EpisodeListing>&, bool, bool) {
    return ui::div().id("episode-detail-content").size_full();
}

}  // namespace quillora::desktop
