// Navigation state of the root view: which view and show are open, the rows and the selected
// episode, which pane has the keyboard, and the small popups that navigation opens and closes.

#include <algorithm>

#include "quillora/desktop/desktop.hpp"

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
    overlays.pending_unsubscribe.reset();
    library_lists.detail_in_narrow = false;
    if (!(next == View::Sources && show == library_lists.selected_show))
        library_lists.show_settings_open = false;
    if (next == View::Sources && show) {
        const bool listed_current =
            std::any_of(library_lists.episodes.begin(), library_lists.episodes.end(),
                        [&](const core::EpisodeListing& e) {
                            return e.subscription_id == *show && counts_as_current(e);
                        });
        const bool counted_current =
            std::any_of(library_lists.subscriptions.begin(), library_lists.subscriptions.end(),
                        [&](const auto& s) { return s.id == *show && s.unplayed_count > 0; });
        library_lists.current_filter = listed_current || counted_current;
    }
    library_lists.view = next;
    library_lists.selected_show = std::move(show);
    if (library_lists.view == View::Sources) {
        if (library_lists.caught_up_collapsed && library_lists.selected_show) {
            const bool caught_up = std::any_of(
                library_lists.subscriptions.begin(), library_lists.subscriptions.end(),
                [&](const auto& s) {
                    return s.id == *library_lists.selected_show && s.unplayed_count == 0;
                });
            if (caught_up) set_caught_up_collapsed(false);
        }
        reveal_active_show();
    } else {
        overlays.add_show_open = false;
    }
    // Browse keeps the chart it shows; it loads one when it has none and none is loading.
    if (library_lists.view == View::Browse && !browse.loading && browse.shows.empty()) load_chart();
    library_lists.show_settings.reset();
    if (library_lists.selected_show) {
        // A show page without its stored settings still opens.
        if (auto settings = settings_state.store.show_settings(*library_lists.selected_show)) {
            library_lists.show_settings.emplace(*library_lists.selected_show, std::move(*settings));
        }
    }
    rebuild_rows();
    library_lists.selected_episode =
        library_lists.rows.empty() ? std::nullopt
                                   : std::optional<std::string>(library_lists.rows.front().id);
    focus_state.episode_list_scroll.scroll_to_item(0, ui::ScrollStrategy::Top);
    request_visible_artwork();
    notify();
}

void Desktop::move_pane_focus(bool forward, bool cycle) {
    const bool no_detail = search_palette.search || library_lists.view == View::Browse ||
                           (library_lists.view == View::Sources && !library_lists.selected_show);
    const bool compact = library_lists.narrow_layout;
    const bool open = library_lists.detail_in_narrow;
    Pane next = library_lists.focused_pane;
    switch (library_lists.focused_pane) {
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
    if (next != library_lists.focused_pane) {
        library_lists.focused_pane = next;
        const bool sources_grid =
            library_lists.view == View::Sources && !library_lists.selected_show;
        switch (next) {
            case Pane::Detail:
                if (!search_palette.search && library_lists.view != View::Browse && !sources_grid &&
                    !library_lists.selected_episode && !library_lists.rows.empty()) {
                    library_lists.selected_episode = library_lists.rows.front().id;
                }
                break;
            case Pane::List:
                if (search_palette.search) {
                    // The search results keep their own selection.
                } else if (sources_grid) {
                    if (!library_lists.list_selection && !library_lists.subscriptions.empty())
                        library_lists.list_selection = 0;
                } else if (library_lists.view != View::Browse && !library_lists.rows.empty()) {
                    auto row =
                        library_lists.selected_episode
                            ? position_by_id(library_lists.rows, *library_lists.selected_episode)
                            : std::nullopt;
                    if (!row) {
                        row = 0;
                        library_lists.selected_episode = library_lists.rows.front().id;
                    }
                    focus_state.episode_list_scroll.scroll_to_item(*row,
                                                                   ui::ScrollStrategy::Nearest);
                }
                break;
            case Pane::Sidebar:
                if (library_lists.caught_up_collapsed && library_lists.selected_show &&
                    std::any_of(library_lists.subscriptions.begin(),
                                library_lists.subscriptions.end(), [&](const auto& s) {
                                    return s.id == *library_lists.selected_show &&
                                           s.unplayed_count == 0;
                                })) {
                    set_caught_up_collapsed(false);
                }
                reveal_active_show();
                break;
        }
    }
    notify();
}

void Desktop::reveal_episode(const core::EpisodeListing& episode) {
    reset_list_position();
    open_view(View::Sources, episode.subscription_id);
    if (!counts_as_current(episode) && library_lists.current_filter) {
        library_lists.current_filter = false;
        rebuild_rows();
    }
    library_lists.selected_episode = episode.id;
    if (const auto row = position_by_id(library_lists.rows, episode.id)) {
        focus_state.episode_list_scroll.scroll_to_item(*row, ui::ScrollStrategy::Nearest);
    }
    library_lists.focused_pane = Pane::Detail;
    if (library_lists.narrow_layout) library_lists.detail_in_narrow = true;
    request_visible_artwork();
    notify();
}

void Desktop::reset_list_position() {
    search_palette.search_generation += 1;
    search_palette.search_debounce_generation += 1;
    search_palette.search.reset();
    search_palette.search_selected = 0;
    search_palette.search_rows_present = false;
    search_palette.search_scope = SearchScope::All;
    library_lists.show_preview.reset();
    library_lists.preview_description_expanded = false;
    focus_state.preview_scroll.set_offset({0, 0});
    // The field tells its subscribers of the change, so the search is dropped a second time.
    focus_state.search_input->set_text("");
    notify();
}

void Desktop::open_context_menu() {
    std::optional<std::string> target;
    if (library_lists.view == View::Sources && !library_lists.selected_show) {
        if (library_lists.list_selection &&
            *library_lists.list_selection < library_lists.subscriptions.size()) {
            target = library_lists.subscriptions[*library_lists.list_selection].id;
        }
    } else {
        target = library_lists.selected_show;
    }
    if (!target) return;
    std::size_t index = 0;
    for (std::size_t i = 0; i < library_lists.subscriptions.size(); ++i) {
        if (library_lists.subscriptions[i].id == *target) {
            index = i;
            break;
        }
    }
    overlays.pending_unsubscribe.reset();
    overlays.context_menu = ContextMenu{
        .target = std::move(*target),
        .anchor = {kContextMenuX,
                   kContextMenuFirstY + kSidebarRowHeight * static_cast<float>(index)},
        .highlighted = 0,
    };
    notify();
}

void Desktop::close_popup() {
    if (!overlays.context_menu) return;
    overlays.context_menu.reset();
    overlays.pending_unsubscribe.reset();
    notify();
}

void Desktop::open_palette() {
    close_popup();
    overlays.shortcuts_open = false;
    overlays.settings_open = false;
    search_palette.palette_open = true;
    search_palette.palette_selected = 0;
    search_palette.palette_query.clear();
    search_palette.palette_hits.clear();
    focus_state.palette_input->set_text("");
    focus_state.palette_input->focus_handle().focus(*window_);
    notify();
}

void Desktop::open_add_show() {
    reset_list_position();
    library_lists.view = View::Sources;
    library_lists.selected_show.reset();
    overlays.add_show_open = true;
    overlays.focus_root_pending = false;
    rebuild_rows();
    focus_state.add_feed_input->focus_handle().focus(*window_);
    notify();
}

}  // namespace quillora::desktop
