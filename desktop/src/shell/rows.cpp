// The rows of the main pane's episode list, rebuilt from the loaded lists for the current view.

#include <algorithm>
#include <unordered_set>

#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

namespace {

// The listed episodes whose id is in `ids`, each once, in the order of `ids`.
std::vector<core::EpisodeListing> in_id_order(const ListedEpisodes& episodes,
                                              const std::vector<std::string>& ids) {
    // The views point at ids inside `episodes`, not into `listed`, so they stay valid when the
    // copies move.
    std::unordered_set<std::string_view> taken;
    std::vector<core::EpisodeListing> listed;
    listed.reserve(ids.size());
    for (const std::string& id : ids) {
        const core::EpisodeListing* episode = episodes.find(id);
        // An id without a loaded episode is skipped, and insert reports false for a repeat: the
        // ids a, b, a give a, b.
        if (episode && taken.insert(episode->id).second) listed.push_back(*episode);
    }
    return listed;
}

}  // namespace

// Collects the current view's rows in a local list, settles the selection against it and then puts
// it in place of the old rows.
void Desktop::rebuild_rows() {
    std::vector<core::EpisodeListing> next;
    switch (library_lists_.view()) {
        case View::Continue:
            next = library_lists_.continue_listening();
            break;
        case View::Queue:
            next = in_id_order(library_lists_.episodes(), library_lists_.queue_ids());
            break;
        case View::Saved:
            next = in_id_order(library_lists_.episodes(), library_lists_.saved_ids());
            break;
        case View::Sources:
            // Sources without a chosen show has no episode rows, so the selection is cleared
            // below.
            if (!library_lists_.selected_show()) break;
            for (const auto& episode :
                 library_lists_.episodes().of_show(*library_lists_.selected_show())) {
                // The filter keeps current episodes not yet played and those with a saved
                // position. A played one at 5000 ms stays; an unplayed one that is not current and
                // stands at 0 is dropped.
                if (library_lists_.current_filter() &&
                    !((episode.current && !episode.played) || episode.position_ms > 0)) {
                    continue;
                }
                next.push_back(episode);
            }
            break;
        case View::Browse:
            break;
    }
    const bool still_listed = library_lists_.selected_episode() &&
                              std::any_of(next.begin(), next.end(), [&](const auto& episode) {
                                  return episode.id == *library_lists_.selected_episode();
                              });
    // A selection that is still listed is kept, even if its row has moved. Otherwise the first row
    // is selected, or nothing when the list is empty.
    if (!still_listed) {
        library_lists_.select_episode(next.empty() ? std::nullopt : std::optional(next.front().id));
    }
    // The move comes last because the selection above is worked out from `next`.
    library_lists_.replace_rows(std::move(next));
}

}  // namespace quillora::desktop
