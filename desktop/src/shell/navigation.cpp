// Navigation state of the root view: which view and show are open, the rows and the selected
// episode, which pane has the keyboard, and the small popups that navigation opens and closes.

#include <algorithm>

#include "quillora/desktop/desktop.hpp"
#include "search/browse_room.hpp"
#include "search/search_room.hpp"
#include "shell/overlays_room.hpp"

namespace quillora::desktop {

namespace {

// Listed on a show page filtered to Current: current and unplayed, or partly played.
bool counts_as_current(const core::EpisodeListing& episode) {
    return (episode.current && !episode.played) || episode.position_ms > 0;
}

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

void Desktop::open_view(View next, std::optional<std::string> show) {
    overlays_room().forget_unsubscribe();
    library_lists_.show_detail_in_narrow(false);
    if (!(next == View::Sources && show == library_lists_.selected_show()))
        library_lists_.open_show_settings(false);
    if (next == View::Sources && show) {
        const auto& listed = library_lists_.episodes().of_show(*show);
        const bool listed_current = std::any_of(listed.begin(), listed.end(), counts_as_current);
        const bool counted_current = std::any_of(
            library_lists_.subscriptions().begin(), library_lists_.subscriptions().end(),
            [&](const auto& s) { return s.id == *show && s.unplayed_count > 0; });
        library_lists_.show_current_only(listed_current || counted_current);
    }
    library_lists_.show_view(next);
    library_lists_.select_show(std::move(show));
    if (library_lists_.view() == View::Sources) {
        if (library_lists_.caught_up_collapsed() && library_lists_.selected_show()) {
            const bool caught_up = std::any_of(
                library_lists_.subscriptions().begin(), library_lists_.subscriptions().end(),
                [&](const auto& s) {
                    return s.id == *library_lists_.selected_show() && s.unplayed_count == 0;
                });
            if (caught_up) set_caught_up_collapsed(false);
        }
        reveal_active_show();
    } else {
        overlays_room().close(Overlay::AddShow);
    }
    // Browse keeps the chart it shows; it loads one when it has none and none is loading.
    if (library_lists_.view() == View::Browse) browse_room().load_chart_if_none();
    library_lists_.forget_show_settings();
    if (library_lists_.selected_show()) {
        // A show page without its stored settings still opens.
        if (auto settings = store().show_settings(*library_lists_.selected_show())) {
            library_lists_.keep_show_settings(*library_lists_.selected_show(),
                                              std::move(*settings));
        }
    }
    rebuild_rows();
    library_lists_.select_episode(
        library_lists_.rows().empty()
            ? std::nullopt
            : std::optional<std::string>(library_lists_.rows().front().id));
    focus_state_.episode_list_scroll().scroll_to_item(0, ui::ScrollStrategy::Top);
    // A view without a detail (the sources grid, Browse) hands the detail's keys to its list.
    keep_keys_on_shown_pane();
    request_visible_artwork();
    notify();
}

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
                library_lists_.select_episode(library_lists_.rows().front().id);
            }
            break;
        case Pane::List:
            if (search_palette().search()) {
                // The search results keep their own selection.
            } else if (sources_grid) {
                if (!library_lists_.list_selection() && !library_lists_.subscriptions().empty())
                    library_lists_.select_source_card(0);
            } else if (library_lists_.view() != View::Browse && !library_lists_.rows().empty()) {
                auto row =
                    library_lists_.selected_episode()
                        ? position_by_id(library_lists_.rows(), *library_lists_.selected_episode())
                        : std::nullopt;
                if (!row) {
                    row = 0;
                    library_lists_.select_episode(library_lists_.rows().front().id);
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
                set_caught_up_collapsed(false);
            }
            reveal_active_show();
            break;
    }
}

void Desktop::reveal_episode(const core::EpisodeListing& episode) {
    reset_list_position();
    open_view(View::Sources, episode.subscription_id);
    if (!counts_as_current(episode) && library_lists_.current_filter()) {
        library_lists_.show_current_only(false);
        rebuild_rows();
    }
    library_lists_.select_episode(episode.id);
    if (const auto row = position_by_id(library_lists_.rows(), episode.id)) {
        focus_state_.episode_list_scroll().scroll_to_item(*row, ui::ScrollStrategy::Nearest);
    }
    focus_state_.focus_pane(Pane::Detail);
    if (library_lists_.narrow_layout()) library_lists_.show_detail_in_narrow(true);
    request_visible_artwork();
    notify();
}

void Desktop::reset_list_position() {
    search_room().leave();
    library_lists_.close_preview();
    focus_state_.preview_scroll().set_offset({0, 0});
    // The field tells its subscribers of the change, so the search is dropped a second time.
    focus_state_.search_input()->set_text("");
    notify();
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

void Desktop::open_add_show() {
    reset_list_position();
    focus_state_.sources_grid_scroll().set_offset({0, 0});
    library_lists_.show_view(View::Sources);
    library_lists_.select_show(std::nullopt);
    overlays_room().open(Overlay::AddShow);
    overlays_room().keep_keyboard_in_field();
    rebuild_rows();
    focus_state_.add_feed_input()->focus_handle().focus(*window_);
    notify();
}

}  // namespace quillora::desktop
