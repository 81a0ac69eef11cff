#pragma once

// The library room's drawing: the sidebar, the main pane with its toolbar, the open show's header
// and settings panel, the sources grid, the episode list and its rows, the empty state and the
// show preview page. It only reads: the lists and the other records it is given when made, and
// the search, Browse, settings and player rooms through the window's const accessors for
// the parts of the main pane they draw (results, Browse, the show settings rows, progress). Its
// listeners reach the window through a weak reference and change the state only through the rooms'
// public calls.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "quillora/core/episodes/episode.hpp"
#include "quillora/desktop/background.hpp"
#include "quillora/desktop/episode_row.hpp"
#include "quillora/desktop/focus_record.hpp"
#include "quillora/desktop/library_lists_record.hpp"
#include "quillora/desktop/overlays_record.hpp"
#include "quillora/desktop/search_record.hpp"
#include "quillora/desktop/settings_record.hpp"
#include "quillora/desktop/sidebar_rows.hpp"
#include "quillora/desktop/workers_record.hpp"
#include "quillora/ui/element.hpp"

namespace quillora::desktop {

class Desktop;

class LibraryView {
  public:
    // `desktop` hands out the weak reference the listeners keep, the window and the other rooms'
    // views; the records are the ones the drawing reads: the lists, the theme and the libraries,
    // the inputs with the keyboard's pane and the scroll handles, the add-show row, the feeds
    // being fetched, the search under way and the Browse view's category and chart.
    LibraryView(const Desktop& desktop, const LibraryListsRecord& lists,
                const SettingsRecord& settings, const FocusRecord& focus,
                const OverlaysRecord& overlays, const WorkersRecord& workers,
                const SearchRecord& search, const BrowseState& browse);
    LibraryView(const LibraryView&) = delete;
    LibraryView& operator=(const LibraryView&) = delete;

    // ---- the sidebar ----
    ui::Element render_sidebar() const;
    // The sections of the sidebar: the library switcher, the search header and the shows.
    ui::Element render_library_switcher() const;
    ui::Element render_sidebar_search() const;
    ui::Element render_sidebar_shows(bool searching, bool sidebar_focused) const;
    // One row of the show list's show list: a group header or a show.
    ui::Element render_sidebar_row(const SidebarRow& row, bool searching, bool caught_up_expanded,
                                   bool sidebar_focused) const;

    // ---- the main pane ----
    ui::Element render_main_pane(const std::optional<core::SubscriptionSummary>& selected,
                                 bool narrow) const;
    // The sections of the main pane below its toolbar: the add-feed row, the open show's header
    // and settings panel, and the content view (episodes, search, browse, sources or preview).
    ui::Element render_add_feed_row() const;
    ui::Element render_show_header(const core::SubscriptionSummary& show) const;
    ui::Element render_show_settings_panel(const core::SubscriptionSummary& selected) const;
    ui::Element render_main_content(const std::optional<core::SubscriptionSummary>& selected) const;

    // ---- the toolbar ----
    // The bar above the list: the view's title and count, and its tabs and filters.
    ui::Element render_toolbar(const std::optional<core::SubscriptionSummary>& selected,
                               bool searching) const;
    // The toolbar's two groups: the title with its back button and count, and the view's tabs,
    // filters and buttons. When the pane is too narrow for both, both give way.
    ui::Element render_toolbar_left(const std::optional<core::SubscriptionSummary>& selected,
                                    bool shown_search, bool previewing) const;
    ui::Element render_toolbar_right(const std::optional<core::SubscriptionSummary>& selected,
                                     bool shown_search, bool previewing) const;

    // ---- the sources grid ----
    // The width of a card of the sources grid.
    static constexpr float kSourceCardWidth = 168;
    // The cards [first, last) of the sources grid, in `subscriptions` order.
    std::vector<ui::Element> render_source_cards(std::size_t first, std::size_t last) const;

    // ---- the episode list and its rows ----
    // The rows `first` to `last` (exclusive) of the episode list, the ones in view.
    std::vector<ui::Element> render_episode_list_items(std::size_t first, std::size_t last) const;
    // The form of the episode list's rows, from the width the main pane has.
    EpisodeRowForm episode_list_form() const;
    // Whether the lists hold any episode of the open show, current or not.
    bool show_has_listed_episodes() const;
    // What the main pane shows when the open view has no episodes.
    ui::Element render_empty_state() const;
    // One episode row (of a list, or of the show preview page with `options.preview`).
    ui::Element render_episode_row(const core::EpisodeListing& episode,
                                   const EpisodeRowOptions& options,
                                   const EpisodeRowListeners& listeners) const;

    // ---- the show preview page ----
    ui::Element render_show_preview(const ShowPreview& preview) const;
    // The parts of the preview page: while it loads, after a failed load, its header (artwork,
    // title, description, subscribe row) and the line above its list of episodes.
    ui::Element render_preview_loading(const ShowPreview& preview) const;
    ui::Element render_preview_error(const ShowPreview& preview) const;
    ui::Element render_preview_header(const ShowPreview& preview,
                                      const core::SubscriptionSummary* subscribed) const;
    ui::Element render_preview_section(const ShowPreview& preview) const;
    std::optional<std::string> preview_artwork(const ShowPreview& preview,
                                               const core::SubscriptionSummary* subscribed) const;
    // The items `first` to `last` (exclusive) of the preview's episode list: episode rows, and
    // the row that lists every episode at the end of a shortened list.
    std::vector<ui::Element> render_preview_rows(std::size_t first, std::size_t last) const;

  private:
    const Desktop& desktop_;
    const LibraryListsRecord& lists_;
    const SettingsRecord& settings_;
    const FocusRecord& focus_;
    const OverlaysRecord& overlays_;
    const WorkersRecord& workers_;
    const SearchRecord& search_;
    const BrowseState& browse_;
};

}  // namespace quillora::desktop
