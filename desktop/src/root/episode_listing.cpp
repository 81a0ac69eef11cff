// The listing of the selected episode.

#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

std::optional<core::EpisodeListing> Desktop::selected_listing() const {
    if (!library_lists_.selected_episode()) return std::nullopt;
    for (const core::EpisodeListing& episode : library_lists_.episodes()) {
        if (episode.id == *library_lists_.selected_episode()) return episode;
    }
    return std::nullopt;
}

}  // namespace quillora::desktop
