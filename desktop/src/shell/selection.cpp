// Moving the selection of the focused pane by a list motion: the sidebar's keyboard positions,
// the show preview's episodes, the sources grid, the episode rows, and the detail pane's scroll.

#include "detail/player_room.hpp"
#include "library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "root/artwork_service.hpp"
#include "search/browse_room.hpp"
#include "search/search_room.hpp"
#include "shell/shell_room.hpp"

namespace quillora::desktop {

namespace {

// Turns a list motion into a new selection or scroll offset for whatever the focused pane shows.
// The sidebar, and a detail pane that is shown, are handled first and return; everything else
// falls through to the middle column, where an open show preview comes before search results, the
// sources grid, Browse and the episode rows. New positions come from move_index, are handed to the
// room that owns the selection, and the matching scroll handle then follows. The lists' own record
// is only read here.
constexpr std::size_t kViewEntries = 5;

// Scrolls a pane without rows by the motion's distance.
void scroll_by_motion(ui::ScrollHandle handle, ListMotion motion) {
    const ui::Point offset = handle.offset();
    // First goes straight to the top; the other motions are worked out from the viewport height
    // and the largest offset. The horizontal offset is kept.
    const float y =
        motion == ListMotion::First
            ? 0.0f
            : move_scroll_offset(motion, offset.y, handle.viewport_height(), handle.max_offset().y);
    handle.set_offset({offset.x, y});
}

}  // namespace

void ShellRoom::move_selection(ListMotion motion, std::size_t page_size) {
    switch (focus_.focused_pane()) {
        case Pane::Sidebar: {
            const auto shows = sidebar_show_rows();
            // The view's enumerator value serves as its sidebar position and is cast back below,
            // so renumbering View changes which entry the keys reach.
            std::size_t current = static_cast<std::size_t>(lists_.view());
            // While search results show, the motion counts from the first entry, whatever view
            // lies under them.
            if (search_palette().search()) {
                current = 0;
            } else if (lists_.view() == View::Sources && lists_.selected_show()) {
                // Position 3 stands when the selected show has no row at the moment, for example
                // inside a collapsed group.
                current = 3;
                for (std::size_t k = 0; k < shows.size(); ++k) {
                    if (shows[k].second == *lists_.selected_show()) current = kViewEntries + k;
                }
            }
            // Views take positions 0 to 4 and shows follow, so with three shows there are 8
            // positions and 6 means shows[1]. The count is at least 5, never zero.
            const std::size_t next =
                *move_index(current, kViewEntries + shows.size(), page_size, motion);
            desktop_.library_room().reset_list_position();
            if (next < kViewEntries) {
                desktop_.library_room().open_view(static_cast<View>(next), std::nullopt);
                focus_.sidebar_scroll().scroll_to_item(0, ui::ScrollStrategy::Top);
            } else {
                // The scroll needs the row index with headers counted, not the position among the
                // shows.
                const auto& [row, id] = shows[next - kViewEntries];
                desktop_.library_room().open_view(View::Sources, id);
                focus_.sidebar_scroll().scroll_to_item(row);
            }
            return;
        }
        case Pane::Detail:
            if (detail_pane_shown()) {
                scroll_by_motion(focus_.detail_scroll(), motion);
                desktop_.notify();
                return;
            }
            // No detail is shown (search results cover it): the motion moves the list.
            keep_keys_on_shown_pane();
            break;
        case Pane::List:
            break;
    }
    if (lists_.show_preview()) {
        const ShowPreview& preview = *lists_.show_preview();
        // The motion is dropped while the preview has no episodes to offer; it must not reach the
        // list underneath.
        if (preview.loading || !preview.loaded) return;
        const std::size_t all = preview.loaded->all_episodes.size();
        const std::size_t count =
            preview.show_all ? all : std::min(all, feed::FeedPreview::kNewestShown + 1);
        if (count == 0) return;
        // Without a selection, any motion picks the first row instead of moving.
        const std::size_t next =
            preview.selected ? *move_index(*preview.selected, count, page_size, motion) : 0;
        desktop_.library_room().select_preview_row(next);
        focus_.preview_list_scroll().scroll_to_item(next, ui::ScrollStrategy::Center);
        desktop_.notify();
        return;
    }
    // The search results and the browse grid keep selections of their own; the episode rows
    // hidden under them stay as they are.
    if (search_palette().search()) {
        desktop_.search_room().move_selection(motion, page_size);
        return;
    }
    if (lists_.view() == View::Sources && !lists_.selected_show()) {
        if (lists_.subscriptions().empty()) return;
        desktop_.library_room().select_source_card(*move_index(
            lists_.list_selection().value_or(0), lists_.subscriptions().size(), page_size, motion));
        scroll_by_motion(focus_.sources_grid_scroll(), motion);
        desktop_.notify();
        return;
    }
    if (lists_.view() == View::Browse) {
        desktop_.browse_room().move_selection(motion, page_size);
        return;
    }
    if (lists_.rows().empty()) return;
    // A selected episode that is not among the rows leaves the motion counting from row 0.
    std::size_t current = 0;
    if (lists_.selected_episode()) {
        for (std::size_t i = 0; i < lists_.rows().size(); ++i) {
            if (lists_.rows()[i].id == *lists_.selected_episode()) {
                current = i;
                break;
            }
        }
    }
    const std::size_t next = *move_index(current, lists_.rows().size(), page_size, motion);
    desktop_.library_room().select_episode(lists_.rows()[next].id);
    focus_.episode_list_scroll().scroll_to_item(next, ui::ScrollStrategy::Nearest);
    desktop_.notify();
}

void ShellRoom::select_playing_episode() {
    if (!playback_state().playback().episode_id) return;
    desktop_.library_room().select_episode(playback_state().playback().episode_id);
    desktop_.artwork().request_visible_artwork();
    desktop_.notify();
}

}  // namespace quillora::desktop
