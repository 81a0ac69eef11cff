// The sidebar: the library switcher, the search field, the five views with their counts, the
// shows in their two groups, and the settings button.

#include <fmt/format.h>

#include <cmath>

#include "library/library_room.hpp"
#include "library/library_view.hpp"
#include "quillora/core/artwork/artwork.hpp"
#include "quillora/core/shortcuts/shortcuts.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/elements.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/desktop/overlays.hpp"
#include "settings/settings_room.hpp"
#include "shell/shell_room.hpp"

namespace quillora::desktop {

namespace {

// The strip's bottom margin is 6 minus this height, so strip and margin together take 6 whatever
// the value is, as long as it does not exceed 6.
constexpr float kFocusStripHeight = 3;

using ui::div;
using ui::px;

constexpr float kSidebarWidth = 224;
// Also given to the virtual list as the height of each item, so headings and show rows must both
// be exactly this tall; section_label and sidebar_row set it. A row of another height would put
// the rows after it out of place.
constexpr float kRowHeight = 28;
// Layout units, not pixels: artwork_pixels turns this into the size of the file to look for.
constexpr float kArtworkSize = 18;
constexpr float kIconSize = 14;
constexpr float kSmallIcon = 12;
constexpr float kLabelText = 11;
constexpr float kRowText = 12.5f;

// One navigation row: the view it opens and is marked for, the text and icon it shows, and the
// command whose shortcut appears at its end.
struct ViewEntry {
    View view;
    const char* label;
    Icon icon;
    Command command;
};

// The order here is the order on screen. The label is also used for the element ids, such as
// "nav-Queue" and "nav-badge-Queue", so the labels must stay distinct.
constexpr ViewEntry kViewEntries[] = {
    {View::Continue, "Continue", Icon::Continue, Command::ShowContinue},
    {View::Queue, "Queue", Icon::Queue, Command::ShowQueue},
    {View::Saved, "Saved", Icon::Saved, Command::ShowSaved},
    {View::Sources, "Sources", Icon::Sources, Command::ShowSources},
    {View::Browse, "Browse", Icon::Browse, Command::ShowBrowse},
};

// A count of 0 means that no badge is drawn. Browse has nothing of the library to count, so it
// returns 0 and never has one.
std::uint64_t entry_count(const core::LibraryCounts& counts, View view) {
    switch (view) {
        case View::Continue:
            return counts.in_progress;
        case View::Queue:
            return counts.queue_entries;
        case View::Saved:
            return counts.saved_episodes;
        case View::Sources:
            return counts.subscriptions;
        case View::Browse:
            return 0;
    }
    // Reached only by a value that is none of the enumerators. Leaving out a default case lets the
    // compiler warn when a view is added and not handled above.
    return 0;
}

// The caller adds the accessible role, because the "Shows" label is a plain heading while the
// "Caught up" label acts as a button.
ui::Element section_label(const Theme& theme, std::string label) {
    return div()
        .flex_row()
        .items_center()
        .h(px(kRowHeight))
        .p_x(14)
        .text_size(kLabelText)
        .text_color(theme.dark_foreground)
        .child(ui::text(std::move(label)));
}

// Draws whatever count it is given, zero included; the callers leave the badge out when there is
// nothing to count.
ui::Element badge(const Theme& theme, std::uint64_t count) {
    return div()
        .flex_none()
        .p_x(6)
        .rounded_full()
        .bg(theme.foreground_09)
        .text_size(kLabelText)
        .text_color(theme.light_foreground)
        .child(ui::text(std::to_string(count)));
}

// A row of the sidebar; an active one is tinted and marked on its left edge, in the accent while
// the sidebar has the keyboard.
ui::Element sidebar_row(const Theme& theme, std::string id, bool active, bool sidebar_focused) {
    // The left border has the same width in every state and only its colour changes, so the
    // content does not shift sideways when a row becomes active.
    ui::Element row = div()
                          .id(std::move(id))
                          .flex_row()
                          .items_center()
                          .gap(8)
                          .h(px(kRowHeight))
                          .flex_none()
                          .p_x(12)
                          .border_l(2)
                          .text_size(kRowText)
                          .cursor_pointer()
                          .accessible_role(ui::AccessibleRole::ListItem)
                          .accessible_selected(active)
                          .accessible_current(active && sidebar_focused);
    // An active row gets no hover fill, which would otherwise replace its tint under the pointer.
    // When the focus is in another pane the row stays tinted, but its edge changes from the accent
    // to the ring colour.
    if (active) {
        row.bg(theme.accent_tint).border_color(sidebar_focused ? theme.accent : theme.focus_ring);
    } else {
        row.border_color(theme.foreground_clear)
            .hover(ui::StyleRefinement().bg(theme.foreground_05));
    }
    return row;
}

// The pixel size of an artwork slot at the window's scale; an unusable scale counts as 1.
std::uint32_t artwork_pixels(float points, float scale) {
    // The test is written as a negation so that NaN fails it too, although isfinite has already
    // caught that. Zero, negative and infinite scales all end up as 1.
    if (!std::isfinite(scale) || !(scale > 0)) scale = 1;
    // Rounded up, so the file is not smaller than the slot: 18 at a scale of 1.25 is 22.5 and
    // becomes 23, and at 2 it is 36. The result is kept at 1 or more, even for a slot of size 0.
    const float pixels = std::ceil(points * scale);
    return pixels < 1 ? 1u : static_cast<std::uint32_t>(pixels);
}

std::optional<std::string> artwork_file(const std::optional<std::filesystem::path>& cached,
                                        std::uint32_t pixels) {
    // Turns the path found into the string form that artwork_image takes; no suitable file stays
    // an empty optional.
    const auto best = core::artwork::best_artwork_path(cached, pixels);
    return best ? std::optional<std::string>(best->string()) : std::nullopt;
}

}  // namespace

// The library switcher: the open library's name, and the list of the others while it is open.
ui::Element LibraryView::render_library_switcher() const {
    const Theme& t = settings_.theme();
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    // Remains the name shown when no entry of the list has the current library's id, for example
    // while the list is empty.
    std::string name = "Personal";
    for (const auto& entry : settings_.libraries().libraries) {
        if (entry.id == settings_.current_library_id()) name = entry.name;
    }
    ui::Element switcher = div().flex_col().p_x(8).pb(6).mb(4).border_b(1).border_color(t.border);
    switcher.child(
        div()
            .id("library-switcher")
            .flex_row()
            .items_center()
            .gap(6)
            .h(px(kRowHeight))
            .p_x(6)
            .text_size(kRowText)
            .text_color(t.foreground)
            .cursor_pointer()
            .hover(ui::StyleRefinement().bg(t.foreground_05))
            .child(div().flex_1().min_w_0().child(
                ui::text(fmt::format("Library: {}", name)).truncate()))
            .child(div()
                       .flex_none()
                       .text_color(t.dark_foreground)
                       .child(ui::text(lists_.library_switcher_open() ? "\u25b4" : "\u25be")))
            .on_click([weak](const ui::ClickEvent&, ui::EventContext&) {
                if (const auto d = weak.lock()) d->library_room().toggle_library_switcher();
            }));
    // The entries are part of the column itself and not a floating menu, so opening the switcher
    // pushes the rest of the sidebar down.
    if (lists_.library_switcher_open()) {
        // A click opens the entry's library, or makes a local copy of a server library
        // and opens that.
        const auto item = [&](std::string id, const std::string& library_id, std::string label,
                              std::optional<std::string> tag, Rgba color) {
            // The outer lambda may capture by reference, because it is called only within this
            // function. The click handler runs later and so takes copies: capturing `library_id`
            // by value copies the string, not the reference to it.
            return div()
                .id(std::move(id))
                .flex_row()
                .items_center()
                .gap(6)
                .h(px(kRowHeight))
                .p_x(12)
                .text_size(kRowText)
                .text_color(color)
                .cursor_pointer()
                .hover(ui::StyleRefinement().bg(t.foreground_05))
                .child(div().flex_1().min_w_0().child(ui::text(std::move(label)).truncate()))
                .when(tag.has_value(),
                      [&](ui::Element& e) {
                          e.child(div()
                                      .flex_none()
                                      .text_size(kLabelText)
                                      .text_color(t.dark_foreground)
                                      .child(ui::text(*tag)));
                      })
                .on_click([weak, library_id](const ui::ClickEvent&, ui::EventContext& context) {
                    context.stop_propagation();
                    if (const auto d = weak.lock()) d->settings_room().open_library(library_id);
                });
        };
        // Libraries on this device come first and those only on the server after them. Both use
        // the same element builder and the same open_library call; the id prefixes
        // "library-entry-" and "library-server-" keep the two kinds apart even if an id occurs in
        // both.
        for (const auto& entry : settings_.libraries().libraries) {
            const bool current = entry.id == settings_.current_library_id();
            switcher.child(item(fmt::format("library-entry-{}", entry.id), entry.id, entry.name,
                                current ? std::optional<std::string>("current") : std::nullopt,
                                current ? t.foreground : t.light_foreground));
        }
        for (const auto& server : settings_.libraries().server_only) {
            switcher.child(item(fmt::format("library-server-{}", server.id), server.id, server.name,
                                "not on this device", t.light_foreground));
        }
    }
    return switcher;
}

// The search header: the field, and its clear button or its key.
ui::Element LibraryView::render_sidebar_search() const {
    const Theme& t = settings_.theme();
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    ui::Window& window = desktop_.window();
    // A search can be present while the field is empty, and text can be in the field without a
    // search, so this is kept apart from the field's own text.
    const bool searching = search_.search().has_value();
    ui::Element search_row =
        div()
            .flex_row()
            .items_center()
            .gap(6)
            .h(px(32))
            .flex_none()
            .p_x(12)
            .mb(4)
            .child(icon_svg(Icon::Search, t.dark_foreground, kIconSize))
            .child(div().flex_1().min_w_0().child(focus_.search_input()->render(window)));
    // Either condition is enough for the clear button, so an open search can still be left after
    // its text has been deleted. The key that starts a search is shown only when both are false,
    // and the two never share the row.
    if (!focus_.search_input()->text().empty() || searching) {
        search_row.child(div()
                             .id("sidebar-clear-search")
                             .accessible_name("Clear search")
                             .accessible_shortcut("Esc")
                             .flex_none()
                             .p(2)
                             .cursor_pointer()
                             .child(icon_svg(Icon::Close, t.dark_foreground, kSmallIcon))
                             .on_click([weak](const ui::ClickEvent&, ui::EventContext& context) {
                                 context.stop_propagation();
                                 const auto d = weak.lock();
                                 if (!d) return;
                                 // The position is reset and the focus leaves the search field
                                 // first; the redraw is requested last, so that it covers both
                                 // changes.
                                 d->library_room().reset_list_position();
                                 d->focus_state().focus_handle().focus(context.window());
                                 d->notify();
                             }));
    } else {
        search_row.child(key_cap(core::shortcuts::shortcut_hint(Command::FocusSearch), t, false));
    }
    return search_row;
}

// The shows, in their two groups; only the rows in view are built.
ui::Element LibraryView::render_sidebar_shows(bool searching, bool sidebar_focused) const {
    const Theme& t = settings_.theme();
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    // Takes the height left over by the fixed rows above and the settings button below. The zero
    // minimum lets it become smaller than its content, which is what makes a long list scroll
    // instead of pushing the button out of view.
    ui::Element shows_section = div().flex_col().flex_1().min_h_0().mt(8);
    if (lists_.library_loading()) {
        // The shows are being read: whether there are any is not known yet.
        shows_section.child(section_label(t, "Shows").accessible_role(ui::AccessibleRole::Heading));
    } else if (lists_.subscriptions().empty()) {
        shows_section.child(section_label(t, "Shows").accessible_role(ui::AccessibleRole::Heading))
            .child(div().p_x(14).text_size(kRowText).text_color(t.muted).child(
                ui::text("No subscriptions yet")));
    } else {
        // The groups, and the rows made from them, hold plain pointers into the subscriptions
        // list. They can be used only while that list is neither replaced nor resized, so the rows
        // must be built anew after it changes.
        const ShowGroups groups = desktop_.library_room().show_groups();
        // Repeats the rule sidebar_rows applies, so that the heading's icon agrees with what is
        // listed. With no unplayed shows the group is listed even if the collapsed flag is set,
        // and `expanded` is then true as well.
        const bool expanded = groups.unplayed.empty() || !lists_.caught_up_collapsed();
        // Only the rows in view are built: a library may hold hundreds of shows. Every row has
        // the same height, so a row's index is also its place in the list.
        auto rows = std::make_shared<const std::vector<SidebarRow>>(
            sidebar_rows(groups, lists_.caught_up_collapsed()));
        // The callback shares ownership of the rows, so they remain after this function returns.
        // The flags are captured by value and stay as they were at this drawing; a change of
        // search, focus or folding shows once the sidebar is rendered again.
        ui::Element list =
            ui::uniform_list("sidebar-shows", rows->size(), kRowHeight,
                             [weak, rows, searching, expanded, sidebar_focused](std::size_t first,
                                                                                std::size_t last) {
                                 std::vector<ui::Element> built;
                                 const auto d = weak.lock();
                                 if (!d) return built;
                                 built.reserve(last - first);
                                 // The second bound protects the access if the range asked for
                                 // reaches past the end; fewer elements are then returned than
                                 // requested.
                                 for (std::size_t i = first; i < last && i < rows->size(); ++i) {
                                     built.push_back(d->library_view().render_sidebar_row(
                                         (*rows)[i], searching, expanded, sidebar_focused));
                                 }
                                 return built;
                             })
                .track_scroll(focus_.sidebar_scroll())
                .flex_1()
                .min_h_0();
        shows_section.child(std::move(list));
    }
    return shows_section;
}

// The pieces are added from top to bottom: focus strip, switcher, search, views, shows, settings.
// The shows take the height that is left, which keeps the settings button at the bottom.
ui::Element LibraryView::render_sidebar() const {
    const Theme& t = settings_.theme();
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    ui::Element column =
        div().id("sidebar-content").flex_col().w(px(kSidebarWidth)).h_full().min_h_0();
    // Which pane has the keyboard: the strip the main pane and the detail also carry, so that the
    // sidebar's focus reads at a glance and not only from its active row.
    column.child(div()
                     .id("sidebar-focus-strip")
                     .w_full()
                     .h(px(kFocusStripHeight))
                     .mb(6 - kFocusStripHeight)
                     .flex_none()
                     .bg(focus_.focused_pane() == Pane::Sidebar ? t.accent : t.foreground_clear));

    // Libraries only on the server count too, so one local and one on the server are enough for
    // the switcher to appear. With a single library there is nothing to switch to.
    const std::size_t library_count =
        settings_.libraries().libraries.size() + settings_.libraries().server_only.size();
    // An open switcher stays visible even if the count has dropped below two, since its own header
    // is what closes it here.
    if (library_count >= 2 || lists_.library_switcher_open()) {
        column.child(render_library_switcher());
    }

    // The search header.
    const bool searching = search_.search().has_value();
    column.child(render_sidebar_search());

    // The five views.
    const bool sidebar_focused = focus_.focused_pane() == Pane::Sidebar;
    // At most one row of the sidebar is marked. During a search none is, and when a show is
    // selected under Sources the mark moves to that show's row, so "Sources" gives it up.
    for (const ViewEntry& entry : kViewEntries) {
        // While the library's lists are read no view is open yet: none is marked as if it were.
        const bool active = !searching && !lists_.library_loading() &&
                            lists_.view() == entry.view &&
                            !(entry.view == View::Sources && lists_.selected_show());
        // The count stands right after the label and the key at the row's far end, so that
        // "Sources 5" and the key 4 do not read as one "5 4".
        ui::Element row =
            sidebar_row(t, fmt::format("nav-{}", entry.label), active, sidebar_focused)
                .child(icon_svg(entry.icon, active ? t.accent : t.dark_foreground, kIconSize))
                .child(div()
                           .id(fmt::format("nav-label-{}", entry.label))
                           .min_w_0()
                           .text_color(active ? t.foreground : t.light_foreground)
                           .child(ui::text(entry.label).truncate()));
        // The count is tested before anything is added, so an empty queue shows no "0" and gets no
        // description either.
        if (const std::uint64_t count = entry_count(lists_.counts(), entry.view); count > 0) {
            row.child(badge(t, count).id(fmt::format("nav-badge-{}", entry.label)));
            // A reader hears the view by its label; the count follows as its description.
            row.accessible_description(std::to_string(count));
        }
        row.accessible_name(std::string(entry.label));
        // The empty stretching element takes up the free width between the badge and the key,
        // which pushes the key to the right edge.
        row.child(div().flex_1())
            .child(key_cap(core::shortcuts::shortcut_hint(entry.command), t, false)
                       .id(fmt::format("nav-key-{}", entry.label)));
        // Copied into a local so that the handler captures the view's value and not a reference to
        // the loop's entry.
        const View target = entry.view;
        row.on_click([weak, target](const ui::ClickEvent&, ui::EventContext& context) {
            if (const auto d = weak.lock())
                d->shell_room().click_sidebar_view(target, context.window());
        });
        column.child(std::move(row));
    }

    // The shows.
    column.child(render_sidebar_shows(searching, sidebar_focused));

    // The settings button.
    column.child(
        div()
            .id("open-global-settings")
            .flex_row()
            .items_center()
            .gap(8)
            .h(px(40))
            .flex_none()
            .p_x(14)
            .border_t(1)
            .border_color(t.border)
            .text_size(kRowText)
            .text_color(t.light_foreground)
            .cursor_pointer()
            .hover(ui::StyleRefinement().bg(t.foreground_05))
            .child(icon_svg(Icon::Settings, t.dark_foreground, kIconSize))
            .child(div().flex_1().min_w_0().child(ui::text("Settings")))
            .child(key_cap(platform_key_label(core::shortcuts::shortcut_hint(Command::Settings)), t,
                           false))
            .on_click([weak](const ui::ClickEvent&, ui::EventContext&) {
                // Goes to the settings room directly and leaves the library's view and selection
                // untouched from here.
                if (const auto d = weak.lock()) d->settings_room().open_settings();
            }));
    return column;
}

ui::Element LibraryView::render_sidebar_row(const SidebarRow& row, bool searching,
                                            bool caught_up_expanded, bool sidebar_focused) const {
    const Theme& t = settings_.theme();
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    // Both heading kinds return from inside the switch, because sidebar_rows gives them a null
    // show. Only the Show kind goes on to the dereference below, so a new kind without a show must
    // return here too.
    switch (row.kind) {
        case SidebarRow::Kind::ShowsHeader:
            return section_label(t, "Shows").accessible_role(ui::AccessibleRole::Heading);
        case SidebarRow::Kind::CaughtUpHeader:
            // The look of a plain heading with a button's behaviour on top. Its height stays that
            // of section_label, as the list of equal rows requires.
            return section_label(t, "Caught up")
                .id("sidebar-caught-up")
                .accessible_role(ui::AccessibleRole::Button)
                .accessible_expanded(caught_up_expanded)
                .gap(6)
                .cursor_pointer()
                .child(icon_svg(caught_up_expanded ? Icon::ArrowDown : Icon::Plus,
                                t.dark_foreground, kSmallIcon))
                .on_click(
                    [weak, caught_up_expanded](const ui::ClickEvent&, ui::EventContext& context) {
                        const auto d = weak.lock();
                        if (!d) return;
                        // Passes the state as it was drawn, which amounts to a toggle: a group
                        // shown expanded is collapsed with true, and one shown folded is opened
                        // with false.
                        d->library_room().collapse_caught_up(caught_up_expanded);
                        d->focus_state().focus_handle().focus(context.window());
                        d->notify();
                    });
        case SidebarRow::Kind::Show:
            break;
    }
    // A reference into the subscriptions list, used only while the row is built; what the click
    // handlers need is copied further down.
    const core::SubscriptionSummary& show = *row.show;
    // selected_show is an optional, and an empty one compares unequal to every id, so no row is
    // marked when no show is selected.
    const bool active =
        !searching && lists_.view() == View::Sources && lists_.selected_show() == show.id;
    // Having unplayed episodes decides both the title's colour and the badge. A caught-up show
    // keeps the muted title even when it is the active one; its tint and left edge mark it then.
    const bool unplayed = show.unplayed_count > 0;
    Rgba title_color = t.muted;
    if (unplayed) title_color = active ? t.foreground : t.light_foreground;
    ui::Element element =
        sidebar_row(t, fmt::format("sidebar-show-{}", show.id), active, sidebar_focused)
            // The column is narrow: a cut name reads whole on hover.
            .tooltip_when_cut(show.title)
            .child(artwork_image(artwork_file(show.artwork_path,
                                              artwork_pixels(kArtworkSize, lists_.scale_factor())),
                                 t, kArtworkSize, kSmallIcon))
            .child(div()
                       .flex_1()
                       .min_w_0()
                       .text_color(title_color)
                       .child(ui::text(show.title).truncate()));
    // The errors are keyed by subscription id. The icon is added before the badge, so a show with
    // both has its count at the far end of the row.
    if (lists_.refresh_errors().contains(show.id)) {
        element.child(icon_svg(Icon::Alert, t.red, kSmallIcon)
                          .id(fmt::format("sidebar-show-error-{}", show.id)));
    }
    if (unplayed) {
        element.child(
            badge(t, show.unplayed_count).id(fmt::format("sidebar-show-badge-{}", show.id)));
    }
    // Both handlers run after this function has returned, so they hold the id and not a reference
    // to the show. They pass it on to the shell room, which works from the id alone.
    const std::string id = show.id;
    // The left button acts on a full click, the right one as soon as it is pressed. The right
    // press also passes the pointer's position, which a click does not need.
    element
        .on_click([weak, id](const ui::ClickEvent&, ui::EventContext& context) {
            if (const auto d = weak.lock())
                d->shell_room().click_sidebar_show(id, context.window());
        })
        .on_mouse_down(ui::MouseButton::Right, [weak, id](const ui::MouseDownEvent& event,
                                                          ui::EventContext& context) {
            if (const auto d = weak.lock())
                d->shell_room().right_click_sidebar_show(id, event.position, context.window());
        });
    return element;
}

}  // namespace quillora::desktop
