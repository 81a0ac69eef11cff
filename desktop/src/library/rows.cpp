// The rows of the main pane's episode list, rebuilt from the loaded lists for the current view.

#include <algorithm>
#include <unordered_set>

#include "library/library_room.hpp"
#include "quillora/ui/turn_trace.hpp"

namespace quillora::desktop {

namespace {

// The listed episodes whose id is in `ids`, each once, in the order of `ids`.
std::vector<core::EpisodeListing> in_id_order(const ListedEpisodes& episodes,
                                              const std::vector<std::string>& ids) {
    // The set holds views of the id text inside the listings found, not copies, so it relies on
    // `episodes` staying unchanged while the loop runs. For ids b, a, b the third insert fails and
    // the result is b, a; an id without a listing is skipped.
    std::unordered_set<std::string_view> taken;
    std::vector<core::EpisodeListing> listed;
    listed.reserve(ids.size());
    for (const std::string& id : ids) {
        const core::EpisodeListing* episode = episodes.find(id);
        if (episode && taken.insert(episode->id).second) listed.push_back(*episode);
    }
    return listed;
}

}  // namespace

void LibraryRoom::rebuild_rows() {
    const ui::turn_trace::Scope traced("rebuild rows");
    std::vector<core::EpisodeListing> next;
    switch (lists_.view()) {
        case View::Continue:
            next = lists_.continue_listening();
            break;
        case View::Queue:
            next = in_id_order(lists_.episodes(), lists_.queue_ids());
            break;
        case View::Saved:
            next = in_id_order(lists_.episodes(), lists_.saved_ids());
            break;
        case View::Sources:
            // Without a selected show `next` stays empty, which empties the pane and clears the
            // selected episode below.
            if (!lists_.selected_show()) break;
            for (const auto& episode : lists_.episodes().of_show(*lists_.selected_show())) {
                // With the filter on, a started episode stays even if it is played: position 5000
                // passes, while position 0 passes only for a current, unplayed episode.
                if (lists_.current_filter() &&
                    !((episode.current && !episode.played) || episode.position_ms > 0)) {
                    continue;
                }
                next.push_back(episode);
            }
            break;
        case View::Browse:
            break;
    }
    const bool still_listed = lists_.selected_episode() &&
                              std::any_of(next.begin(), next.end(), [&](const auto& episode) {
                                  return episode.id == *lists_.selected_episode();
                              });
    // A selection that is still listed is left alone; otherwise the first row takes it, or nothing
    // does when there are no rows. This has to come before `next` is moved away, because it reads
    // the first row's id.
    if (!still_listed) {
        lists_.select_episode(next.empty() ? std::nullopt : std::optional(next.front().id));
    }
    lists_.replace_rows(std::move(next));
}

}  // namespace quillora::desktop
