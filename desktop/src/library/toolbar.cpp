// The toolbar above the main pane. Its left half says where the user is (the view, the open show,
// the search with its count, the browse path with its chart, or the open preview with the way
// back); its right half offers the actions of that place. It keeps no state: everything is read
// from the root view, and each control calls one operation of it.

#include <fmt/format.h>

#include <array>
#include <functional>

#include "library/library_room.hpp"
#include "library/library_view.hpp"
#include "quillora/core/directory/genres.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/elements.hpp"
#include "quillora/desktop/icons.hpp"
#include "root/artwork_service.hpp"
#include "search/browse_room.hpp"
#include "search/search_room.hpp"
#include "settings/settings_room.hpp"

namespace quillora::desktop {

namespace {

using ui::div;

constexpr float kToolbarHeight = 42;
constexpr float kIconSize = 14;
// Also the left margin of the key cap after the Current / All chips, so changing it moves both.
constexpr float kChipPaddingX = 10;
// A show's toolbar holds "Sources", the Current / All filter and "Refresh feeds" from this
// pane width on.
constexpr float kShowToolbarFullWidth = 420;
// Indexed by the numeric value of View with no bounds check, so the order here has to follow the
// order of that enum.
constexpr std::array<std::string_view, 5> kViewTitles = {"Continue", "Queue", "Saved", "Sources",
                                                         "Browse"};
// The order in which the scope chips stand from left to right.
constexpr std::array<SearchScope, 3> kScopes = {SearchScope::All, SearchScope::Library,
                                                SearchScope::Directory};

// The label is both the chip's text and the end of its element id, as in "search-scope-Library",
// so rewording one changes the other. The views point at literals and stay valid.
std::string_view scope_label(SearchScope scope) {
    switch (scope) {
        case SearchScope::Library:
            return "Library";
        case SearchScope::Directory:
            return "Directory";
        case SearchScope::All:
            // All leaves the switch and shares the final return with a value outside the enum.
            // Having no default case lets a compiler warn when a scope is added and not handled.
            break;
    }
    return "All";
}

// Looks the id up in the genre table and falls back to "Category" for an id that is not there, so
// a caller gets a label without having to check for null.
std::string_view genre_name(std::uint32_t id) {
    const auto* genre = core::directory::find_genre(core::directory::GENRES, id);
    return genre ? genre->name : std::string_view("Category");
}

// The foreground colour at low opacity, 10% on a dark theme and 13% on a light one, so the line
// follows the theme. It draws the toolbar's lower edge and the separators between the scope chips.
Rgba subtle_border(const Theme& theme) {
    return theme.foreground.opacity(theme.is_dark ? 0.10f : 0.13f);
}

// A toolbar button: an icon, a label and, when given, the key cap of its key.
ui::Element toolbar_button(const Theme& theme, std::string id, Icon icon, std::string label,
                           std::optional<std::string_view> key, std::function<void()> on_click) {
    // The look is the same for each toolbar button; callers vary only the icon, the label, the key
    // and the action.
    ButtonStyle style;
    style.height = 28;
    style.radius = 6;
    style.fill = theme.foreground_04;
    style.text_size = theme.metric(metric::text_small);
    style.text_color = theme.light_foreground;
    style.hover = ui::StyleRefinement().bg(theme.foreground_09).text_color(theme.foreground);
    style.icon_color = theme.dark_foreground;
    style.icon_size = kIconSize;
    style.label = ButtonLabel::TruncateBox;
    return button(theme, style, std::move(id), icon, std::move(label), key.value_or(""))
        .on_click([on_click = std::move(on_click)](const ui::ClickEvent&, ui::EventContext& cx) {
            // Stopped before the action runs, so that elements around the button do not also
            // handle the click.
            cx.stop_propagation();
            on_click();
        });
}

// A chip of the scope tabs or of the Current / All filter.
ui::Element chip(const Theme& theme, std::string id, std::string label, bool selected,
                 std::function<void()> on_click) {
    // The selected chip is tinted with the accent colour, a little stronger on a dark theme; the
    // other chips get the plain faint fill of the toolbar buttons.
    const Rgba fill =
        selected ? theme.accent.opacity(theme.is_dark ? 0.14f : 0.12f) : theme.foreground_04;
    // The chip does not shrink when room is short, and its radius of 12 is half its height of 24,
    // which rounds the ends fully.
    return div()
        .id(std::move(id))
        .flex_row()
        .flex_shrink_0()
        .items_center()
        .h(ui::px(24))
        .p_x(kChipPaddingX)
        .rounded(12)
        .bg(fill)
        .text_color(selected ? theme.foreground : theme.dark_foreground)
        .text_size(theme.metric(metric::text_small))
        .cursor_pointer()
        .on_click([on_click = std::move(on_click)](const ui::ClickEvent&, ui::EventContext& cx) {
            cx.stop_propagation();
            on_click();
        })
        .child(ui::text(std::move(label)).truncate());
}

// A title of the left group; cut, it reads whole on hover.
ui::Element label_text(const Theme& theme, std::string text, Rgba color) {
    // The zero minimum width lets the title shrink below its text, which is what makes cutting
    // possible. The tooltip has to be given `text` before the child moves it away; the chain runs
    // left to right, so swapping the two calls would hand the tooltip a moved-from string.
    return div()
        .min_w_0()
        .flex_shrink()
        .text_color(color)
        .text_size(theme.metric(metric::text_body))
        .tooltip_when_cut(text)
        .child(ui::text(std::move(text)).truncate());
}

// A click's action that runs `change` on the root view, if it is still there.
template <typename Change>
auto with(std::weak_ptr<Desktop> weak, Change change) {
    // The element holds only a weak pointer and so does not keep the root view alive. On a click
    // the locked pointer lasts until `change` returns, so the view cannot go away halfway through;
    // if it is already gone, the click does nothing.
    return [weak = std::move(weak), change] {
        if (const auto desktop = weak.lock()) change(*desktop);
    };
}

}  // namespace

// The cases are tested from the most specific to the least: an open preview, then a shown search,
// then the list views, then Browse. A preview therefore hides the title of whatever it was opened
// from, and only its back button still names that place.
ui::Element LibraryView::render_toolbar_left(
    const std::optional<core::SubscriptionSummary>& selected, bool shown_search,
    bool previewing) const {
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    // The left group takes what the actions on the right leave: its title gives way, never a
    // control.
    ui::Element left = div().id("toolbar-left").flex_row().items_center().gap(8).flex_1().min_w_0();
    if (previewing) {
        // The way back is named after what lies under the preview: "Results" over a search,
        // otherwise the current title of the browse room.
        const std::string back_label = shown_search ? "Results" : desktop_.browse_room().title();
        left.child(toolbar_button(settings_.theme(), "back-to-search-results", Icon::ArrowLeft,
                                  back_label, "Esc", with(weak, [](Desktop& d) {
                                      // Closes the preview first, then returns the keyboard focus
                                      // to the root view, which the click may have taken away, and
                                      // finally notifies it of the change.
                                      d.library_room().close_preview();
                                      d.focus_state().focus_handle().focus(d.window());
                                      d.notify();
                                  })));
        // Reading the preview without a check relies on `previewing`, which render_toolbar sets
        // only when there is one.
        left.child(label_text(settings_.theme(), lists_.show_preview()->title,
                              settings_.theme().foreground));
    } else if (shown_search) {
        // The search may be dereferenced here and below because `shown_search` includes the check
        // that it has a value.
        left.child(label_text(settings_.theme(),
                              fmt::format("Search \u00b7 {}", search_.search()->query),
                              settings_.theme().foreground));
        const std::size_t total = desktop_.search_room().rows().total;
        // The directory counts as settled once its request is neither running nor failed.
        const bool directory_settled =
            !search_.search()->directory_search_running && !search_.search()->error;
        // A library search does not wait for the directory. With 12 rows and the directory request
        // still running, the Library scope shows "12 found" while All and Directory show no count;
        // a total of 0 is left out in each scope.
        if (total != 0 && (search_.search_scope() == SearchScope::Library || directory_settled)) {
            ui::Element count = label_text(settings_.theme(), fmt::format("{} found", total),
                                           settings_.theme().dark_foreground)
                                    .id("toolbar-count");
            // Read out once the results are whole, and again when their number changes; not
            // while the query is being typed or the directory is still to be asked, which
            // would say a count and soon another.
            if (!search_.search()->settling) count.accessible_role(ui::AccessibleRole::Status);
            left.child(std::move(count));
        }
    } else if (lists_.view() != View::Browse) {
        // With a show open its title replaces the view's own, and a back button goes in front of
        // it.
        if (selected) {
            // In the narrowest list column the way back is its arrow alone, so that the filter
            // and the refresh button keep their room beside it.
            const bool narrow_column = desktop_.main_pane_width() < kShowToolbarFullWidth;
            // At a width of 419 the label is empty, at 420 it is "Sources". The accessible name is
            // set in both cases, so that the bare arrow still has a name for a screen reader.
            left.child(toolbar_button(settings_.theme(), "back-to-sources", Icon::ArrowLeft,
                                      narrow_column ? "" : "Sources", std::nullopt,
                                      with(weak,
                                           [](Desktop& d) {
                                               // Leads to Sources from whichever list view the show
                                               // was opened in, with no show selected.
                                               d.library_room().open_view(View::Sources,
                                                                          std::nullopt);
                                               d.focus_state().focus_handle().focus(d.window());
                                           }))
                           .accessible_name("Sources"));
            left.child(label_text(settings_.theme(), selected->title, settings_.theme().foreground)
                           .id("toolbar-show-title"));
        } else {
            // The cast value picks the title, so a new view needs its entry in kViewTitles at the
            // matching place.
            left.child(label_text(settings_.theme(),
                                  std::string(kViewTitles[static_cast<std::size_t>(lists_.view())]),
                                  settings_.theme().foreground));
        }
    } else {
        // The length of the genre path is how deep the user has gone. At 0 there is nothing above
        // and the back button is left out.
        const std::size_t depth = browse_.genre_path().size();
        if (depth >= 1) {
            // The button names the level above: at depth 1 that is "Top podcasts", at depth 2 the
            // genre at index 0 of the path, at depth 3 the one at index 1. Depth 1 needs its own
            // case, since 1 - 2 would wrap in an unsigned index.
            const std::string above =
                depth == 1 ? std::string("Top podcasts")
                           : std::string(genre_name(browse_.genre_path()[depth - 2]));
            left.child(toolbar_button(settings_.theme(), "browse-up", Icon::ArrowLeft, above, "Esc",
                                      with(weak, [](Desktop& d) {
                                          // Goes up one level per click, not to the top, in line
                                          // with the label, and then returns the focus to the root
                                          // view.
                                          d.browse_room().browse_up();
                                          d.focus_state().focus_handle().focus(d.window());
                                      })));
        }
        left.child(label_text(settings_.theme(), desktop_.browse_room().title(),
                              settings_.theme().foreground));
        // The number is how many shows are held now, so it is left out while there are none. It
        // shares the id "toolbar-count" with the search count; the two sit in branches that
        // exclude each other, so the id stays unique.
        if (!browse_.shows().empty()) {
            left.child(label_text(settings_.theme(), fmt::format("Top {}", browse_.shows().size()),
                                  settings_.theme().dark_foreground)
                           .id("toolbar-count"));
        }
    }
    return left;
}

// Unlike the left half, this tests the search first and the preview inside each branch, because
// some actions stay while a preview is open: "Clear" over a search, and the refresh button in the
// list views. Over Browse a preview leaves this half empty.
ui::Element LibraryView::render_toolbar_right(
    const std::optional<core::SubscriptionSummary>& selected, bool shown_search,
    bool previewing) const {
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    // Does not grow or shrink, so the left half has to give up the width these controls need.
    ui::Element right = div().id("toolbar-right").flex_row().flex_none().items_center().gap(8);
    // Captures the locals by reference, so it may only be called within this function. It is
    // called at the place where the button should stand, since the order of the calls is the order
    // on screen.
    auto add_by_url = [&] {
        right.child(toolbar_button(
            settings_.theme(), "toolbar-add-feed", Icon::Plus, "Add by URL", std::nullopt,
            with(weak, [](Desktop& d) { d.library_room().open_add_show(); })));
    };
    if (shown_search) {
        if (!previewing) {
            ui::Element tabs = div().id("search-scopes").flex_row().items_center().gap(4);
            for (std::size_t i = 0; i < kScopes.size(); ++i) {
                const SearchScope scope = kScopes[i];
                // A separator goes before each chip but the first, so three scopes get two lines.
                if (i > 0)
                    tabs.child(
                        div().w(ui::px(1)).h(ui::px(14)).bg(subtle_border(settings_.theme())));
                // The scope is captured by value, since the loop variable is gone by the time of a
                // click. The chip that matches the current scope is drawn selected.
                tabs.child(
                    chip(settings_.theme(), fmt::format("search-scope-{}", scope_label(scope)),
                         std::string(scope_label(scope)), scope == search_.search_scope(),
                         with(weak, [scope](Desktop& d) { d.search_room().choose_scope(scope); })));
            }
            tabs.child(key_cap("Tab", settings_.theme(), false));
            right.child(std::move(tabs));
        }
        // Outside the preview check, so a search can be cleared from a previewed result as well.
        right.child(toolbar_button(settings_.theme(), "toolbar-clear-search", Icon::Close, "Clear",
                                   std::nullopt, with(weak, [](Desktop& d) {
                                       d.library_room().reset_list_position();
                                       d.focus_state().focus_handle().focus(d.window());
                                   })));
    } else if (lists_.view() == View::Browse) {
        if (!previewing) {
            // The label shows the country in use; a click opens the settings instead of changing
            // it in place.
            right.child(
                toolbar_button(settings_.theme(), "browse-country", Icon::Settings,
                               country_label(settings_.directory_country()), std::nullopt,
                               with(weak, [](Desktop& d) { d.settings_room().open_settings(); })));
            // Moves the focus into the search field, where the other handlers here that set a
            // focus give it to the root view.
            right.child(toolbar_button(settings_.theme(), "browse-search", Icon::Search, "Search",
                                       "/", with(weak, [](Desktop& d) {
                                           d.focus_state().search_input()->focus_handle().focus(
                                               d.window());
                                       })));
            add_by_url();
        }
    } else {
        if (selected) {
            // Makes the action for one chip. `current` is copied into the inner function, because
            // the outer call has long returned when the click comes.
            auto set_filter = [](bool current) {
                return [current](Desktop& d) {
                    // A click on the chip that is already active skips the work and keeps the
                    // scroll position; it still returns the focus.
                    if (d.library_lists().current_filter() != current) {
                        // The order counts: the filter is switched before the rows are rebuilt,
                        // the scroll to item 0 then applies to the new rows, and the artwork is
                        // requested last, once the rows and the position that decide what is
                        // visible are set.
                        d.library_room().show_current_episodes(current);
                        d.library_room().rebuild_rows();
                        d.focus_state().episode_list_scroll().scroll_to_item(
                            0, ui::ScrollStrategy::Top);
                        d.artwork().request_visible_artwork();
                        d.notify();
                    }
                    d.focus_state().focus_handle().focus(d.window());
                };
            };
            right.child(chip(settings_.theme(), "filter-show-current", "Current",
                             lists_.current_filter(), with(weak, set_filter(true))));
            // Selected by the negation of the same flag as "Current", so exactly one of the two
            // chips is lit.
            right.child(chip(settings_.theme(), "filter-show-all", "All", !lists_.current_filter(),
                             with(weak, set_filter(false))));
            // The chips' fills are faint, so the eye measures from their labels: the cap keeps
            // the chips' padding beside them, as far from them as it is from the next label.
            right.child(
                key_cap("c", settings_.theme(), false).id("filter-show-key").ml(kChipPaddingX));
        }
        right.child(toolbar_button(
            settings_.theme(), "refresh-feeds", Icon::Refresh,
            workers_.feed_fetches_in_flight() != 0 ? "Refreshing\u2026" : "Refresh feeds",
            std::nullopt, with(weak, [](Desktop& d) { d.library_room().refresh_all_feeds(); })));
        // Adding by URL is offered on the grid of sources, not while one show is open or
        // previewed.
        if (!previewing && lists_.view() == View::Sources && !lists_.selected_show()) add_by_url();
    }
    // Stands after the branches above, so it has to rule out a shown search itself. It puts Import
    // and Export behind "Add by URL", at the end of the row.
    if (lists_.view() == View::Sources && !shown_search && !previewing && !lists_.selected_show()) {
        right.child(toolbar_button(settings_.theme(), "import-opml", Icon::Import, "Import",
                                   std::nullopt,
                                   with(weak, [](Desktop& d) { d.library_room().import_opml(); })));
        right.child(toolbar_button(settings_.theme(), "export-opml", Icon::Export, "Export",
                                   std::nullopt, with(weak, [](Desktop& d) {
                                       // The database path is read at the time of the click, not
                                       // when the toolbar was drawn.
                                       d.library_room().export_opml(
                                           d.settings_state().database_path());
                                   })));
    }
    return right;
}

// Works out the two flags once and hands the same values to both halves, so that they agree on
// which place is shown.
ui::Element LibraryView::render_toolbar(const std::optional<core::SubscriptionSummary>& selected,
                                        bool searching) const {
    const bool previewing = lists_.show_preview().has_value();
    // Being in search mode is not enough: without a search held, the toolbar shows the view
    // underneath. The halves rely on this when they read the search unchecked.
    const bool shown_search = searching && search_.search().has_value();

    // The height is fixed and exempt from shrinking, so the bar stays 42 high when the pane runs
    // short of room.
    return div()
        .id("toolbar")
        .flex_row()
        .flex_shrink_0()
        .items_center()
        .justify_between()
        .gap(8)
        .h(ui::px(kToolbarHeight))
        .p_x(12)
        .bg(settings_.theme().background)
        .border_b(1)
        .border_color(subtle_border(settings_.theme()))
        .text_color(settings_.theme().foreground)
        .child(render_toolbar_left(selected, shown_search, previewing))
        .child(render_toolbar_right(selected, shown_search, previewing));
}

}  // namespace quillora::desktop
