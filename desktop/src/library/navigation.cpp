// The library room's moves through the views: opening a view or a show's page, revealing an
// episode, the clicks of the sidebar, the sources grid and the episode rows, and the commands of
// the open show's list and settings panel.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "detail/player_room.hpp"
#include "library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/settings_rows.hpp"
#include "root/artwork_service.hpp"
#include "root/status_room.hpp"
#include "search/browse_room.hpp"
#include "search/search_room.hpp"
#include "shell/overlays_room.hpp"
#include "shell/shell_room.hpp"

namespace quillora::desktop {

namespace {

// Listed on a show page filtered to Current: current and unplayed, or partly played.
bool counts_as_current(const core::EpisodeListing& episode) {
    // The second test ignores `played`: a played episode left at position 90000 still counts,
    // while a current one that is played and stands at 0 does not.
    return (episode.current && !episode.played) || episode.position_ms > 0;
}

// Scans from the front and gives the index of the first match, or nothing when the id is not
// listed, as when the filter hides the episode.
std::optional<std::size_t> position_by_id(const std::vector<core::EpisodeListing>& episodes,
                                          std::string_view id) {
    for (std::size_t i = 0; i < episodes.size(); ++i) {
        if (episodes[i].id == id) return i;
    }
    return std::nullopt;
}

// Below this width the detail stands in place of the list.
constexpr float kNarrowBreakpoint = 860;
// The highest row index, used as the clamp in move_show_settings_focus. The subtraction is
// unsigned, so the row count must be at least 1.
constexpr std::size_t kLastShowSettingsRow = kShowSettingsRowCount - 1;

}  // namespace

// Every move to another view or show's page ends here. The order matters: the filter, view and
// show are set first, then the rows are rebuilt from them, and only then can the first row be
// selected.
void LibraryRoom::open_view(View next, std::optional<std::string> show) {
    desktop_.overlays_room().forget_unsubscribe();
    lists_.show_detail_in_narrow(false);
    // Compares with the show that is still selected, so it must run before select_show. Reopening
    // the same show's page keeps its settings panel open; any other move closes it.
    if (!(next == View::Sources && show == lists_.selected_show()))
        lists_.open_show_settings(false);
    // Picks the filter the page opens with. One listed episode that counts as current, or an
    // unplayed count above 0, turns Current on; a show with 12 unplayed but none of them listed
    // still gets it. With neither, the filter is off. `show` is read here because it is moved from
    // below.
    if (next == View::Sources && show) {
        const auto& listed = lists_.episodes().of_show(*show);
        const bool listed_current = std::any_of(listed.begin(), listed.end(), counts_as_current);
        const bool counted_current =
            std::any_of(lists_.subscriptions().begin(), lists_.subscriptions().end(),
                        [&](const auto& s) { return s.id == *show && s.unplayed_count > 0; });
        lists_.show_current_only(listed_current || counted_current);
    }
    lists_.show_view(next);
    lists_.select_show(std::move(show));
    if (lists_.view() == View::Sources) {
        // A show with nothing unplayed sits in the collapsed caught-up group, so the group is
        // expanded before the sidebar is asked to reveal its row.
        if (lists_.caught_up_collapsed() && lists_.selected_show()) {
            const bool caught_up = std::any_of(
                lists_.subscriptions().begin(), lists_.subscriptions().end(), [&](const auto& s) {
                    return s.id == *lists_.selected_show() && s.unplayed_count == 0;
                });
            if (caught_up) collapse_caught_up(false);
        }
        desktop_.shell_room().reveal_active_show();
    } else {
        desktop_.overlays_room().close(Overlay::AddShow);
    }
    // Browse keeps the chart it shows; it loads one when it has none and none is loading.
    if (lists_.view() == View::Browse) desktop_.browse_room().load_chart_if_none();
    // Dropped before the load, so that a failed read leaves no settings of the previous show
    // behind; the panel then draws defaults.
    lists_.forget_show_settings();
    if (lists_.selected_show()) {
        // A show page without its stored settings still opens.
        if (auto settings = desktop_.store().show_settings(*lists_.selected_show())) {
            lists_.keep_show_settings(*lists_.selected_show(), std::move(*settings));
        }
    }
    rebuild_rows();
    // The old selection may not be in the new rows, so the first row takes it, or nothing when the
    // list is empty.
    lists_.select_episode(lists_.rows().empty()
                              ? std::nullopt
                              : std::optional<std::string>(lists_.rows().front().id));
    focus_state().episode_list_scroll().scroll_to_item(0, ui::ScrollStrategy::Top);
    // A view without a detail (the sources grid, Browse) hands the detail's keys to its list.
    desktop_.shell_room().keep_keys_on_shown_pane();
    desktop_.artwork().request_visible_artwork();
    desktop_.notify();
}

// Leaves search and preview first, since either would cover the show's page. open_view selects the
// first row, so the episode's own selection has to come after it.
void LibraryRoom::reveal_episode(const core::EpisodeListing& episode) {
    reset_list_position();
    open_view(View::Sources, episode.subscription_id);
    // open_view may have turned Current on because of other episodes. A played episode at position
    // 0 would then be hidden, so the filter is lifted and the rows rebuilt before its row is
    // looked up.
    if (!counts_as_current(episode) && lists_.current_filter()) {
        lists_.show_current_only(false);
        rebuild_rows();
    }
    lists_.select_episode(episode.id);
    if (const auto row = position_by_id(lists_.rows(), episode.id)) {
        focus_state().episode_list_scroll().scroll_to_item(*row, ui::ScrollStrategy::Nearest);
    }
    desktop_.shell_room().give_keyboard_to(Pane::Detail);
    if (lists_.narrow_layout()) lists_.show_detail_in_narrow(true);
    desktop_.artwork().request_visible_artwork();
    desktop_.notify();
}

// Clears what covers the lists but leaves the view and the selected show alone; callers set those
// next.
void LibraryRoom::reset_list_position() {
    desktop_.search_room().leave();
    lists_.close_preview();
    focus_state().preview_scroll().set_offset({0, 0});
    // The field tells its subscribers of the change, so the search is dropped a second time.
    focus_state().search_input()->set_text("");
    desktop_.notify();
}

// The main pane draws the add-feed row only in Sources with no show selected and no search, so all
// three are arranged before the field takes the focus.
void LibraryRoom::open_add_show() {
    reset_list_position();
    focus_state().sources_grid_scroll().set_offset({0, 0});
    lists_.show_view(View::Sources);
    lists_.select_show(std::nullopt);
    desktop_.overlays_room().open(Overlay::AddShow);
    desktop_.overlays_room().keep_keyboard_in_field();
    rebuild_rows();
    focus_state().add_feed_input()->focus_handle().focus(desktop_.window());
    desktop_.notify();
}

// Stops at both ends without wrapping: down on the last row stays there, and up on row 0 does
// nothing, which also keeps the unsigned index from going below zero.
void LibraryRoom::move_show_settings_focus(bool down) {
    const std::size_t row = lists_.show_settings_row();
    if (down) {
        lists_.focus_show_settings_row(std::min(row + 1, kLastShowSettingsRow));
    } else if (row > 0) {
        lists_.focus_show_settings_row(row - 1);
    }
    desktop_.notify();
}

void LibraryRoom::toggle_show_settings() {
    if (lists_.view() != View::Sources || !lists_.selected_show()) return;
    lists_.toggle_show_settings();
    // The panel opens at the top of the show's page, above its episodes.
    if (lists_.show_settings_open())
        focus_state().episode_list_scroll().scroll_to_item(0, ui::ScrollStrategy::Top);
    desktop_.notify();
}

void LibraryRoom::toggle_current_filter() {
    if (lists_.view() != View::Sources || !lists_.selected_show() || search_palette().search())
        return;
    lists_.show_current_only(!lists_.current_filter());
    // The filter changes which rows exist, so they are rebuilt before the list returns to its top.
    rebuild_rows();
    focus_state().episode_list_scroll().scroll_to_item(0, ui::ScrollStrategy::Top);
    desktop_.artwork().request_visible_artwork();
    desktop_.notify();
}

void LibraryRoom::toggle_preview_description() {
    if (!lists_.show_preview()) return;
    lists_.toggle_preview_description();
    desktop_.notify();
}

void LibraryRoom::episode_row_click(const std::string& episode_id, ui::Window& window) {
    lists_.select_episode(episode_id);
    desktop_.artwork().request_visible_artwork();
    desktop_.notify();
    // At a width of 859 the detail replaces the list and takes the keyboard; at 860 both fit and
    // the list keeps it.
    if (window.viewport_size().width < kNarrowBreakpoint) {
        lists_.show_detail_in_narrow(true);
        desktop_.shell_room().give_keyboard_to(Pane::Detail);
    } else {
        desktop_.shell_room().give_keyboard_to(Pane::List);
    }
    focus_state().focus_handle().focus(window);
    desktop_.notify();
}

// Unlike a click on the row itself, this keeps the keyboard in the list at any width and never
// switches to the detail.
void LibraryRoom::episode_row_play_click(const std::string& episode_id, ui::Window& window) {
    lists_.select_episode(episode_id);
    desktop_.artwork().request_visible_artwork();
    desktop_.notify();
    desktop_.shell_room().give_keyboard_to(Pane::List);
    desktop_.player_room().play_episode(episode_id);
    focus_state().focus_handle().focus(window);
    desktop_.notify();
}

void LibraryRoom::episode_row_queue_click(const std::string& episode_id, ui::Window& window) {
    lists_.select_episode(episode_id);
    desktop_.artwork().request_visible_artwork();
    desktop_.notify();
    desktop_.shell_room().give_keyboard_to(Pane::List);
    // The call takes no episode id, so the clicked row has to be selected before it.
    toggle_queued_or_saved(false);
    focus_state().focus_handle().focus(window);
    desktop_.notify();
}

void LibraryRoom::preview_row_mouse_down(std::size_t index, ui::Window& window) {
    lists_.select_preview_row(index);
    desktop_.shell_room().give_keyboard_to(Pane::List);
    focus_state().focus_handle().focus(window);
    desktop_.notify();
}

// open_view comes after the keyboard and card are set, and it already notifies the window, so no
// further call is needed here.
void LibraryRoom::click_source_card(std::size_t index, const std::string& show_id,
                                    ui::Window& window) {
    desktop_.shell_room().give_keyboard_to(Pane::List);
    lists_.select_source_card(index);
    open_view(View::Sources, show_id);
    focus_state().focus_handle().focus(window);
}

void LibraryRoom::toggle_library_switcher() {
    lists_.open_library_switcher(!lists_.library_switcher_open());
    desktop_.notify();
}

// Only clears the flag; unlike the toggle, it does not notify the window.
void LibraryRoom::close_library_switcher() {
    lists_.open_library_switcher(false);
}

}  // namespace quillora::desktop
