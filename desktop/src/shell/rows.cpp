// The rows of the main pane's episode list, rebuilt from the loaded lists for the current view.

#include <algorithm>
#include <unordered_map>

#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

namespace {

// The episodes whose id is in `ids`, in the order of `ids`.
std::vector<core::EpisodeListing> in_id_order(const std::vector<core::EpisodeListing>& episodes,
                                              const std::vector<std::string>& ids) {
    std::unordered_map<std::string_view, std::size_t> position;
    for (std::size_t i = 0; i < ids.size(); ++i)
        position.emplace(ids[i], i);
    std::vector<core::EpisodeListing> listed;
    for (const auto& episode : episodes) {
        if (position.contains(episode.id)) listed.push_back(episode);
    }
    std::stable_sort(listed.begin(), listed.end(), [&](const auto& a, const auto& b) {
        return position.at(a.id) < position.at(b.id);
    });
    return listed;
}

}  // namespace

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
            if (!library_lists_.selected_show()) break;
            for (const auto& episode : library_lists_.episodes()) {
                if (episode.subscription_id != *library_lists_.selected_show()) continue;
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
    if (!still_listed) {
        library_lists_.select_episode(next.empty() ? std::nullopt : std::optional(next.front().id));
    }
    library_lists_.replace_rows(std::move(next));
}

}  // namespace quillora::desktop
