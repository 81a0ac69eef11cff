// The shell's moves between the panes: which pane has the keyboard, the selection a pane takes
// when it gets it, and the sidebar's clicks.

#include <algorithm>

#include "library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "search/browse_room.hpp"
#include "search/search_room.hpp"
#include "shell/overlays_room.hpp"
#include "shell/shell_room.hpp"

namespace quillora::desktop {

namespace {

// Moves the keyboard between the sidebar, the list and the detail pane and keeps the selection in
// step with it. Key moves work out the next pane from the current view and layout, then go through
// enter_pane, which sets the focused pane and fills in a missing selection or scrolls to the
// existing one. Presses and sidebar clicks set the pane directly and also give the window's focus
// to the shell's handle. The lists are only read here; changes to them go through the library
// room, and a notify tells the desktop that something changed.
std::optional<std::size_t> position_by_id(const std::vector<core::EpisodeListing>& episodes,
                                          std::string_view id) {
    for (std::size_t i = 0; i < episodes.size(); ++i) {
        if (episodes[i].id == id) return i;
    }
    return std::nullopt;
}

}  // namespace

ShellRoom::ShellRoom(Desktop& desktop, UrlOpener url_opener, const LibraryListsRecord& lists,
                     const OverlaysRecord& overlays)
    : desktop_(desktop), lists_(lists), overlays_(overlays), focus_(std::move(url_opener)) {}

// Keeps the addresses, not copies, so the three records must outlive this room, and nothing may
// read through these pointers before this call.
void ShellRoom::read_records(const SearchRecord& search, const PlaybackRecord& playback,
                             const DetailState& detail) {
    search_ = &search;
    playback_ = &playback;
    detail_ = &detail;
}

// A change of pane is announced only when there is one, but the window focus is taken each time,
// since a text field may hold it while the pane stays the same. The selection is left alone,
// unlike in enter_pane.
void ShellRoom::press_in_pane(Pane pane, ui::Window& window) {
    if (focus_.focused_pane() != pane) {
        focus_.focus_pane(pane);
        desktop_.notify();
    }
    focus_.focus_handle().focus(window);
}

bool ShellRoom::detail_pane_shown() const {
    // A search, the Browse view and the Sources view without a chosen show have no detail pane,
    // whatever the layout.
    const bool no_detail = search_palette().search() || lists_.view() == View::Browse ||
                           (lists_.view() == View::Sources && !lists_.selected_show());
    return !no_detail && (!lists_.narrow_layout() || lists_.detail_in_narrow());
}

// Without cycle the move stops at either end; with it, the move wraps around. The panes run from
// sidebar to list to detail, and those not shown are passed over.
void ShellRoom::move_pane_focus(bool forward, bool cycle) {
    // The same condition as in detail_pane_shown; the two have to change together, or the keyboard
    // could enter a hidden pane.
    const bool no_detail = search_palette().search() || lists_.view() == View::Browse ||
                           (lists_.view() == View::Sources && !lists_.selected_show());
    const bool compact = lists_.narrow_layout();
    const bool open = lists_.detail_in_narrow();
    Pane next = focus_.focused_pane();
    switch (focus_.focused_pane()) {
        case Pane::Sidebar:
            if (forward) {
                // In the narrow layout an open detail takes the list's place, so forward skips the
                // list.
                next = compact && open && !no_detail ? Pane::Detail : Pane::List;
            } else if (cycle) {
                // Wrapping backward lands on the last pane shown: the detail if it is visible,
                // otherwise the list.
                next = !no_detail && (!compact || open) ? Pane::Detail : Pane::List;
            }
            break;
        case Pane::List:
            if (forward) {
                // In the narrow layout the list is the last pane here, so forward either wraps to
                // the sidebar or stays.
                next = !no_detail && !compact ? Pane::Detail : (cycle ? Pane::Sidebar : Pane::List);
            } else {
                next = Pane::Sidebar;
            }
            break;
        case Pane::Detail:
            if (forward) {
                if (cycle) next = Pane::Sidebar;
            } else {
                next = !no_detail && !compact ? Pane::List : Pane::Sidebar;
            }
            break;
    }
    // Entering a pane can select an episode, so it is skipped when the move ends where it began.
    if (next != focus_.focused_pane()) enter_pane(next);
    desktop_.notify();
}

// A change of view or layout can hide the detail pane while it has the keyboard; the list then
// takes over, with a selection of its own.
void ShellRoom::keep_keys_on_shown_pane() {
    if (focus_.focused_pane() == Pane::Detail && !detail_pane_shown()) enter_pane(Pane::List);
}

// Sets the focused pane, then prepares its selection. It does not call notify itself;
// move_pane_focus does so afterwards.
void ShellRoom::enter_pane(Pane next) {
    focus_.focus_pane(next);
    const bool sources_grid = lists_.view() == View::Sources && !lists_.selected_show();
    switch (next) {
        case Pane::Detail:
            // Only a missing selection is filled in, and the check for empty rows keeps front()
            // valid.
            if (!search_palette().search() && lists_.view() != View::Browse && !sources_grid &&
                !lists_.selected_episode() && !lists_.rows().empty()) {
                desktop_.library_room().select_episode(lists_.rows().front().id);
            }
            break;
        case Pane::List:
            if (search_palette().search()) {
                // The search results keep their own selection.
            } else if (sources_grid) {
                if (!lists_.list_selection() && !lists_.subscriptions().empty())
                    desktop_.library_room().select_source_card(0);
            } else if (lists_.view() != View::Browse && !lists_.rows().empty()) {
                // The selected episode may be absent from the rows; it then counts as no selection
                // and the first row is taken.
                auto row = lists_.selected_episode()
                               ? position_by_id(lists_.rows(), *lists_.selected_episode())
                               : std::nullopt;
                if (!row) {
                    row = 0;
                    desktop_.library_room().select_episode(lists_.rows().front().id);
                }
                focus_.episode_list_scroll().scroll_to_item(*row, ui::ScrollStrategy::Nearest);
            }
            break;
        case Pane::Sidebar:
            // A selected show with nothing unplayed belongs to the collapsed group, so the group
            // is opened before the show is revealed.
            if (lists_.caught_up_collapsed() && lists_.selected_show() &&
                std::any_of(lists_.subscriptions().begin(), lists_.subscriptions().end(),
                            [&](const auto& s) {
                                return s.id == *lists_.selected_show() && s.unplayed_count == 0;
                            })) {
                desktop_.library_room().collapse_caught_up(false);
            }
            reveal_active_show();
            break;
    }
}

void ShellRoom::close_add_show() {
    desktop_.overlays_room().close(Overlay::AddShow);
    // The grid grows into the row's place; an offset kept from before would cut its first row.
    focus_.sources_grid_scroll().set_offset({0, 0});
    desktop_.notify();
}

// The list position is reset before the view opens. Passing no show opens the view as a whole,
// while click_sidebar_show opens Sources at one show.
void ShellRoom::click_sidebar_view(View view, ui::Window& window) {
    focus_.focus_pane(Pane::Sidebar);
    desktop_.library_room().reset_list_position();
    desktop_.library_room().open_view(view, std::nullopt);
    focus_.focus_handle().focus(window);
}

void ShellRoom::click_sidebar_show(const std::string& show_id, ui::Window& window) {
    focus_.focus_pane(Pane::Sidebar);
    desktop_.library_room().reset_list_position();
    desktop_.library_room().open_view(View::Sources, show_id);
    focus_.focus_handle().focus(window);
}

// Opens the menu for the pressed show without opening the show, so the current view and selection
// stay.
void ShellRoom::right_click_sidebar_show(std::string show_id, ui::Point anchor,
                                         ui::Window& window) {
    focus_.focus_pane(Pane::Sidebar);
    open_context_menu_at(std::move(show_id), anchor);
    focus_.focus_handle().focus(window);
}

void ShellRoom::close_narrow_detail() {
    desktop_.library_room().show_detail_in_narrow(false);
    give_keyboard_to(Pane::List);
    desktop_.notify();
}

// Does nothing if the pane already has the keyboard, which avoids a needless notify.
void ShellRoom::focus_detail_pane() {
    if (focus_.focused_pane() == Pane::Detail) return;
    give_keyboard_to(Pane::Detail);
    desktop_.notify();
}

}  // namespace quillora::desktop
