// The listing of the selected episode.

#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/library_lists_record.hpp"

namespace quillora::desktop {

// Empty without a selection, and also when the listed episodes lack the selected id; the store is
// not consulted.
std::optional<core::EpisodeListing> Desktop::selected_listing() const {
    if (!library_lists_.selected_episode()) return std::nullopt;
    if (const core::EpisodeListing* episode =
            library_lists_.episodes().find(*library_lists_.selected_episode()))
        return *episode;
    return std::nullopt;
}

}  // namespace quillora::desktop
