// The main pane: the focus strip, the toolbar, the add-feed row, the header of the show open in
// Sources, and one content view below them (a preview, search results, the directory, an
// episode list or its empty state, or the sources grid with its own empty state).

#include <fmt/format.h>

#include <cmath>

#include "library/library_room.hpp"
#include "library/library_view.hpp"
#include "quillora/core/artwork/artwork.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/elements.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/desktop/settings_widgets.hpp"
#include "quillora/desktop/text_input.hpp"
#include "search/browse_room.hpp"
#include "search/search_room.hpp"
#include "settings/settings_room.hpp"
#include "shell/shell_room.hpp"

namespace quillora::desktop {

namespace {

using ui::div;
using ui::px;

constexpr float kFocusStripHeight = 3;
constexpr float kHeaderArtwork = 76;
constexpr float kPaneMinWidth = 280;
constexpr float kIconSize = 14;

// A small bordered button with an optional icon and a label.
ui::Element pane_button(const Theme& t, std::string id, std::optional<Icon> icon, std::string label,
                        bool primary) {
    ButtonStyle style;
    style.height = 28;
    style.border_width = 1;
    style.border_color = primary ? t.accent : t.border;
    style.fill = primary ? t.accent : t.dark_background;
    style.text_size = 12.5f;
    style.text_color = primary ? t.on_accent : t.light_foreground;
    style.icon_color = primary ? t.on_accent : t.dark_foreground;
    if (!primary) style.hover = ui::StyleRefinement().bg(t.foreground_05);
    return button(t, style, std::move(id), icon, std::move(label));
}

// The pixel size of an artwork slot at the window's scale, truncated; an unusable scale counts
// as 1.
std::uint32_t artwork_pixels(float points, float scale) {
    if (!std::isfinite(scale) || !(scale > 0)) scale = 1;
    const float pixels = std::trunc(points * scale);
    return pixels < 1 ? 1u : static_cast<std::uint32_t>(pixels);
}

}  // namespace

ui::Element LibraryView::render_add_feed_row() const {
    const Theme& t = settings_.theme();
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    ui::Window& window = desktop_.window();
    ui::Element row =
        div()
            .id("add-feed-row")
            .flex_row()
            .items_center()
            .gap(8)
            .p_x(16)
            .p_y(10)
            .flex_none()
            .border_b(1)
            .border_color(t.border)
            .child(div().flex_1().min_w_0().child(focus_.add_feed_input()->render(window)));
    // The field's Enter and this button submit the same way.
    row.child(pane_button(t, "submit-add-feed", Icon::Plus,
                          workers_.feed_fetches_in_flight() != 0 ? "Adding\u2026" : "Subscribe",
                          true)
                  .on_click([weak](const ui::ClickEvent&, ui::EventContext& context) {
                      context.stop_propagation();
                      if (const auto d = weak.lock()) {
                          d->focus_state().add_feed_input()->run_action(
                              text_input::Submit, context.window().platform().clipboard());
                      }
                  }));
    if (!lists_.subscriptions().empty()) {
        row.child(pane_button(t, "close-add-feed", Icon::Close, "", false)
                      .on_click([weak](const ui::ClickEvent&, ui::EventContext& context) {
                          context.stop_propagation();
                          const auto d = weak.lock();
                          if (!d) return;
                          d->focus_state().focus_handle().focus(context.window());
                          d->shell_room().close_add_show();
                      }));
    }
    return row;
}

ui::Element LibraryView::render_show_header(const core::SubscriptionSummary& show) const {
    const Theme& t = settings_.theme();
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    const auto artwork = core::artwork::best_artwork_path(
        show.artwork_path, artwork_pixels(kHeaderArtwork, lists_.scale_factor()));
    ui::Element details = div().flex_col().flex_1().min_w_0().gap(4).child(
        div()
            .id("show-header-title")
            .min_w_0()
            .text_size(15)
            .text_color(t.foreground)
            // A long name wraps to a second line before it is cut; cut, it reads whole on hover.
            .tooltip_when_cut(show.title)
            .child(ui::text(show.title).line_clamp_ellipsis(2)));
    if (!show.author.empty()) {
        details.child(div()
                          .id("show-header-author")
                          .min_w_0()
                          .text_size(12.5f)
                          .text_color(t.light_foreground)
                          .child(ui::text(show.author).truncate()));
    }
    if (!show.description.empty()) {
        details.child(styled_text_shared(2, t.dark_foreground, show.description, 12.5f)
                          .id("show-header-description"));
    }
    details.child(div()
                      .id("show-header-unplayed")
                      .font_family(t.mono_font_family)
                      .text_size(11)
                      .text_color(t.muted)
                      .child(ui::text(show.unplayed_count == 0
                                          ? std::string("All played")
                                          : fmt::format("{} unplayed", show.unplayed_count))
                                 .truncate()));
    const std::string id = show.id;
    ui::Element buttons =
        div()
            .flex_row()
            .flex_wrap()
            .items_center()
            .gap(6)
            .mt(4)
            .child(pane_button(t, "toggle-show-settings", std::nullopt,
                               lists_.show_settings_open() ? "Hide settings" : "Settings", false)
                       .child(key_cap("o", t, false))
                       .on_click([weak](const ui::ClickEvent&, ui::EventContext& context) {
                           context.stop_propagation();
                           const auto d = weak.lock();
                           if (!d) return;
                           d->library_room().toggle_show_settings();
                           d->focus_state().focus_handle().focus(context.window());
                       }))
            .child(pane_button(t, "unsubscribe-active-source", Icon::Trash, "Unsubscribe", false)
                       .on_click([weak, id](const ui::ClickEvent&, ui::EventContext& context) {
                           context.stop_propagation();
                           const auto d = weak.lock();
                           if (!d) return;
                           d->library_room().unsubscribe(id);
                           d->focus_state().focus_handle().focus(context.window());
                       }));
    return div()
        .id("show-header")
        .flex_row()
        .items_start()
        .gap(12)
        .p(16)
        .flex_none()
        .border_b(1)
        .border_color(t.border)
        .child(artwork_image(artwork ? std::optional(artwork->string()) : std::nullopt, t,
                             kHeaderArtwork, 24))
        .child(std::move(details).child(std::move(buttons)));
}

ui::Element LibraryView::render_show_settings_panel(
    const core::SubscriptionSummary& selected) const {
    const Theme& t = settings_.theme();
    // The stored copy belongs to the open show only after its load; until then every row
    // shows its default.
    const core::ShowSettings settings =
        lists_.show_settings() && lists_.show_settings()->first == selected.id
            ? lists_.show_settings()->second
            : core::ShowSettings{};
    const auto rows = desktop_.settings_room().render_show_settings(selected.id, settings,
                                                                    settings_.level_speech());
    ui::Element panel = div()
                            .id("show-settings-panel")
                            .flex_col()
                            .flex_none()
                            .gap(settings_style::row_gap)
                            .p(16)
                            .border_b(1)
                            .border_color(t.border);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        panel.child(render_setting_row(rows[i], i == lists_.show_settings_row(), t, desktop_,
                                       settings_style::show_label_width));
    }
    panel.child(render_key_hints("o", t));
    return panel;
}

ui::Element LibraryView::render_main_content(
    const std::optional<core::SubscriptionSummary>& selected) const {
    const Theme& t = settings_.theme();
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    if (lists_.show_preview()) {
        return (render_show_preview(*lists_.show_preview()));
    } else if (search_.search()) {
        return (desktop_.search_room().render_results());
    } else if (lists_.view() == View::Browse) {
        return (desktop_.browse_room().render());
    } else if (lists_.view() != View::Sources || selected) {
        if (lists_.rows().empty()) {
            return (render_empty_state());
        } else {
            ui::Element list =
                ui::uniform_list(
                    "episode-list", lists_.rows().size(), episode_row_height(episode_list_form()),
                    [weak](std::size_t first, std::size_t last) {
                        const auto d = weak.lock();
                        return d ? d->library_view().render_episode_list_items(first, last)
                                 : std::vector<ui::Element>();
                    })
                    .track_scroll(focus_.episode_list_scroll())
                    // At rest the top of the list is a row's edge: no slice of a row shows
                    // under the toolbar.
                    .scroll_by_rows()
                    .flex_1()
                    .min_h_0();
            // A show's header, and its settings while they are open, scroll away with its
            // episodes, so that a long show lists as many of them as the window can hold.
            if (selected && !search_.search()) {
                ui::Element header = div()
                                         .id("show-page-top")
                                         .flex_col()
                                         .accessible_role(ui::AccessibleRole::Group)
                                         .child(render_show_header(*selected));
                if (lists_.show_settings_open())
                    header.child(render_show_settings_panel(*selected));
                list.list_header(std::move(header));
            }
            return list;
        }
    } else if (lists_.subscriptions().empty()) {
        return (
            div()
                .id("sources-empty")
                .flex_col()
                .flex_1()
                .min_h_0()
                .items_center()
                .justify_center()
                .gap(8)
                .p(24)
                .child(icon_svg(Icon::Sources, t.muted, 24))
                .child(div()
                           .text_size(15)
                           .text_color(t.foreground)
                           .child(ui::text("No podcast sources yet")))
                .child(div()
                           .max_w(px(360))
                           .text_size(12.5f)
                           .text_color(t.dark_foreground)
                           .child(ui::text("Paste an RSS feed URL above, search the directory, or "
                                           "import an OPML file.")))
                .child(
                    div()
                        .flex_row()
                        .gap(8)
                        .mt(8)
                        .child(
                            pane_button(t, "sources-empty-add", Icon::Plus, "Add a podcast", true)
                                .on_click([weak](const ui::ClickEvent&, ui::EventContext& context) {
                                    context.stop_propagation();
                                    if (const auto d = weak.lock())
                                        d->library_room().open_add_show();
                                }))
                        .child(
                            pane_button(t, "sources-empty-import", Icon::Import, "Import OPML",
                                        false)
                                .on_click([weak](const ui::ClickEvent&, ui::EventContext& context) {
                                    context.stop_propagation();
                                    if (const auto d = weak.lock()) {
                                        d->run_command(Command::ImportOpml);
                                    }
                                }))));
    } else {
        // Only the rows of cards in view are built: a library of hundreds of shows costs each
        // frame what a few rows do.
        ui::Element cards = ui::lazy_grid(
            "sources-cards", lists_.subscriptions().size(), kSourceCardWidth, 20,
            lists_.subscriptions().size(), [weak](std::size_t first, std::size_t last) {
                const auto d = weak.lock();
                return d ? d->library_view().render_source_cards(first, last)
                         : std::vector<ui::Element>();
            });
        return (div()
                    .id("sources-grid")
                    .flex_1()
                    .min_h_0()
                    .p(24)
                    .overflow_y_scroll()
                    .track_scroll(focus_.sources_grid_scroll())
                    .child(std::move(cards)));
    }
}

ui::Element LibraryView::render_main_pane(const std::optional<core::SubscriptionSummary>& selected,
                                          bool narrow) const {
    const Theme& t = settings_.theme();
    const bool full_width = narrow || search_.search() || lists_.view() == View::Browse ||
                            (lists_.view() == View::Sources && !lists_.selected_show());

    ui::Element pane = div()
                           .id("main-pane-content")
                           .flex_col()
                           .size_full()
                           .min_h_0()
                           .bg(t.background)
                           .when(!full_width, [](ui::Element& e) { e.min_w(px(kPaneMinWidth)); });

    // 1. Which pane has the keyboard.
    pane.child(div()
                   .id("main-focus-strip")
                   .w_full()
                   .h(px(kFocusStripHeight))
                   .flex_none()
                   .bg(focus_.focused_pane() == Pane::List ? t.accent : t.foreground_clear));
    // Until the library's lists are read, the pane keeps its place and shows nothing: the view
    // to open, and whether the library is empty, are not known yet.
    // A show's own list waits, as well, while only the first lists are in.
    if (lists_.library_loading() ||
        (lists_.episodes_partial() && lists_.view() == View::Sources && lists_.selected_show()))
        return pane.child(div().id("main-pane-loading").flex_1().min_h_0());

    // 2. The toolbar.
    pane.child(render_toolbar(selected, search_.search().has_value()));

    // 3. The add-feed row.
    if (!search_.search() && lists_.view() == View::Sources && !lists_.selected_show() &&
        (overlays_.add_show_open() || lists_.subscriptions().empty())) {
        pane.child(render_add_feed_row());
    }

    // 4. The header of the open show and 5. its own settings, while the panel is open. Above
    // its episodes they are the list's first lines (they scroll with it); above a preview or
    // the empty state they stay here.
    const bool header_in_list = !lists_.show_preview() && !lists_.rows().empty();
    if (!search_.search() && lists_.view() == View::Sources && selected && !header_in_list) {
        pane.child(render_show_header(*selected));
        if (lists_.show_settings_open()) pane.child(render_show_settings_panel(*selected));
    }

    // 6. The content view.
    pane.child(render_main_content(selected));
    return pane;
}

}  // namespace quillora::desktop
