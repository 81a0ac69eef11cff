// The episode list: the rows in view, each with its listeners.

#include <algorithm>

#include "library/library_room.hpp"
#include "library/library_view.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/episode_row.hpp"

namespace quillora::desktop {

// The width of the main pane and whether the rows name their show decide the form. On a show's own
// page the name is left out, as it would be the same on each row; the Sources view without a
// selected show does not count as one.
EpisodeRowForm LibraryView::episode_list_form() const {
    const bool show_page = lists_.view() == View::Sources && lists_.selected_show().has_value();
    return episode_row_form(desktop_.main_pane_width(), !show_page);
}

std::vector<ui::Element> LibraryView::render_episode_list_items(std::size_t first,
                                                                std::size_t last) const {
    // The list's count is the number of rows when the frame was built; nothing past them exists.
    last = std::min(last, lists_.rows().size());
    std::vector<ui::Element> items;
    // Must come before the reserve: the indexes are unsigned, so with 12 rows and first at 15 the
    // subtraction would wrap to a huge number. A request for 10 to 20 gives the two rows 10 and
    // 11.
    if (first >= last) return items;
    items.reserve(last - first);
    const bool show_page = lists_.view() == View::Sources && lists_.selected_show().has_value();
    const EpisodeRowForm form = episode_list_form();
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    // Each handler holds its own copy of the episode id.
    auto handler = [&weak](const std::string& id,
                           void (LibraryRoom::*action)(const std::string&, ui::Window&)) {
        // The weak pointer is copied here because the listener outlives this call; a click after
        // the desktop is gone does nothing.
        return [weak, id, action](ui::EventContext& context) {
            if (const auto desktop = weak.lock())
                (desktop->library_room().*action)(id, context.window());
        };
    };
    for (std::size_t index = first; index < last; ++index) {
        const core::EpisodeListing& episode = lists_.rows()[index];
        EpisodeRowOptions options;
        options.id = episode.id;
        // With no episode selected the comparison is false for each row.
        options.selected = lists_.selected_episode() == episode.id;
        options.show_show_line = !show_page;
        options.form = form;
        EpisodeRowListeners listeners{
            .row_click = handler(episode.id, &LibraryRoom::episode_row_click),
            .play = handler(episode.id, &LibraryRoom::episode_row_play_click),
            .queue = handler(episode.id, &LibraryRoom::episode_row_queue_click),
        };
        items.push_back(render_episode_row(episode, options, listeners));
    }
    return items;
}

}  // namespace quillora::desktop
