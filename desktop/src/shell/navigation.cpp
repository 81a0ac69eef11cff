// Navigation state of the root view: which view and show are open, the rows and the selected
// episode, which pane has the keyboard, and the small popups that navigation opens and closes.

#include <algorithm>

#include "library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "search/browse_room.hpp"
#include "search/search_room.hpp"
#include "shell/overlays_room.hpp"

namespace quillora::desktop {

namespace {

std::optional<std::size_t> position_by_id(const std::vector<core::EpisodeListing>& episodes,
                                          std::string_view id) {
    for (std::size_t i = 0; i < episodes.size(); ++i) {
        if (episodes[i].id == id) return i;
    }
    return std::nullopt;
}

// The context menu of the fourth show sits at 216 px, 273 px: beside the sidebar, at the
// height of the show's row.
constexpr float kContextMenuX = 224 - 8;
constexpr float kContextMenuFirstY = 4.5f * 42;
constexpr float kSidebarRowHeight = 28;

}  // namespace

bool Desktop::detail_pane_shown() const {
    const bool no_detail =
        search_palette().search() || library_lists_.view() == View::Browse ||
        (library_lists_.view() == View::Sources && !library_lists_.selected_show());
    return !no_detail && (!library_lists_.narrow_layout() || library_lists_.detail_in_narrow());
}

void Desktop::move_pane_focus(bool forward, bool cycle) {
    const bool no_detail =
        search_palette().search() || library_lists_.view() == View::Browse ||
        (library_lists_.view() == View::Sources && !library_lists_.selected_show());
    const bool compact = library_lists_.narrow_layout();
    const bool open = library_lists_.detail_in_narrow();
    Pane next = focus_state_.focused_pane();
    switch (focus_state_.focused_pane()) {
        case Pane::Sidebar:
            if (forward) {
                next = compact && open && !no_detail ? Pane::Detail : Pane::List;
            } else if (cycle) {
                next = !no_detail && (!compact || open) ? Pane::Detail : Pane::List;
            }
            break;
        case Pane::List:
            if (forward) {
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
    if (next != focus_state_.focused_pane()) enter_pane(next);
    notify();
}

void Desktop::keep_keys_on_shown_pane() {
    if (focus_state_.focused_pane() == Pane::Detail && !detail_pane_shown()) enter_pane(Pane::List);
}

void Desktop::enter_pane(Pane next) {
    focus_state_.focus_pane(next);
    const bool sources_grid =
        library_lists_.view() == View::Sources && !library_lists_.selected_show();
    switch (next) {
        case Pane::Detail:
            if (!search_palette().search() && library_lists_.view() != View::Browse &&
                !sources_grid && !library_lists_.selected_episode() &&
                !library_lists_.rows().empty()) {
                library_room_->select_episode(library_lists_.rows().front().id);
            }
            break;
        case Pane::List:
            if (search_palette().search()) {
                // The search results keep their own selection.
            } else if (sources_grid) {
                if (!library_lists_.list_selection() && !library_lists_.subscriptions().empty())
                    library_room_->select_source_card(0);
            } else if (library_lists_.view() != View::Browse && !library_lists_.rows().empty()) {
                auto row =
                    library_lists_.selected_episode()
                        ? position_by_id(library_lists_.rows(), *library_lists_.selected_episode())
                        : std::nullopt;
                if (!row) {
                    row = 0;
                    library_room_->select_episode(library_lists_.rows().front().id);
                }
                focus_state_.episode_list_scroll().scroll_to_item(*row,
                                                                  ui::ScrollStrategy::Nearest);
            }
            break;
        case Pane::Sidebar:
            if (library_lists_.caught_up_collapsed() && library_lists_.selected_show() &&
                std::any_of(library_lists_.subscriptions().begin(),
                            library_lists_.subscriptions().end(), [&](const auto& s) {
                                return s.id == *library_lists_.selected_show() &&
                                       s.unplayed_count == 0;
                            })) {
                library_room_->collapse_caught_up(false);
            }
            reveal_active_show();
            break;
    }
}

void Desktop::open_context_menu() {
    std::optional<std::string> target;
    if (library_lists_.view() == View::Sources && !library_lists_.selected_show()) {
        if (library_lists_.list_selection() &&
            *library_lists_.list_selection() < library_lists_.subscriptions().size()) {
            target = library_lists_.subscriptions()[*library_lists_.list_selection()].id;
        }
    } else {
        target = library_lists_.selected_show();
    }
    if (!target) return;
    std::size_t index = 0;
    for (std::size_t i = 0; i < library_lists_.subscriptions().size(); ++i) {
        if (library_lists_.subscriptions()[i].id == *target) {
            index = i;
            break;
        }
    }
    open_context_menu_at(
        std::move(*target),
        {kContextMenuX, kContextMenuFirstY + kSidebarRowHeight * static_cast<float>(index)});
}

void Desktop::open_context_menu_at(std::string show_id, ui::Point anchor) {
    overlays_room().open_menu(
        ContextMenu{.target = std::move(show_id), .anchor = anchor, .highlighted = 0});
    notify();
}

void Desktop::close_popup() {
    if (!overlays_.context_menu()) return;
    overlays_room().close_menu();
    notify();
}

void Desktop::return_keyboard_to_root() {
    overlays_room().return_keyboard_to_root();
}

void Desktop::close_palette() {
    search_room().close_palette();
    overlays_room().return_keyboard_to_root();
    notify();
}

void Desktop::open_palette() {
    close_popup();
    overlays_room().close(Overlay::Shortcuts);
    overlays_room().close(Overlay::Settings);
    search_room().open_palette();
    focus_state_.palette_input()->set_text("");
    focus_state_.palette_input()->focus_handle().focus(*window_);
    notify();
}

void Desktop::close_add_show() {
    overlays_room().close(Overlay::AddShow);
    // The grid grows into the row's place; an offset kept from before would cut its first row.
    focus_state_.sources_grid_scroll().set_offset({0, 0});
    notify();
}

}  // namespace quillora::desktop
