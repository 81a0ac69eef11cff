// The overlays drawn above the window's content, bottom to top: keyboard shortcuts, settings,
// about, command palette, context menu. Each closes from a click on its backdrop; clicks inside
// a modal or menu stop there.

#include "quillora/desktop/overlays.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/elements.hpp"
#include "quillora/desktop/icons.hpp"
#include "search/search_room.hpp"
#include "settings/settings_room.hpp"
#include "shell/shell_room.hpp"
#include "sync/sync_room.hpp"

namespace quillora::desktop {

namespace {

using ui::div;
using ui::px;

// The most the palette's list takes, rounded down to its whole rows.
constexpr float kPaletteListHeight = 380;

// The frame of the shortcuts, palette and context menu panels. It is the theme's own foreground
// made mostly transparent, so it follows a change of theme; a light theme gets a little more of
// it, 0.34 against 0.28.
ui::Rgba modal_border(const Theme& theme) {
    return theme.foreground.opacity(theme.is_dark ? 0.28f : 0.34f);
}

// Fainter than modal_border in both kinds of theme, so that a line inside a panel, such as the one
// under a group's heading or between menu items, reads as weaker than the panel's edge.
ui::Rgba divider(const Theme& theme) {
    return theme.foreground.opacity(theme.is_dark ? 0.10f : 0.13f);
}

// A backdrop over the whole window that keeps the pointer from what lies under it.
ui::Element backdrop(std::string id, ui::Rgba color) {
    // Only the cover itself is made here: each caller adds its own layout, its own way of closing
    // and the panel as a child.
    return div().id(std::move(id)).absolute().inset(px(0)).bg(color).occlude();
}

// Clicks inside a modal end there and never reach its backdrop.
ui::Element&& stop_clicks(ui::Element&& element) {
    // What comes back is a reference to the caller's own element, not a new one. Callers pass a
    // temporary and must move the result into an Element within the same statement, as both modals
    // do; a reference kept longer would dangle.
    return std::move(element).on_click(
        [](const ui::ClickEvent&, ui::EventContext& context) { context.stop_propagation(); });
}

// A backdrop click closes the overlay it names and gives the keyboard to the root.
ui::ClickListener close_on_click(std::weak_ptr<Desktop> weak, Overlay overlay) {
    // The listener holds the desktop weakly, so that an element still on screen does not keep it
    // alive; once the desktop is gone a click does nothing.
    return [weak, overlay](const ui::ClickEvent&, ui::EventContext&) {
        if (const auto desktop = weak.lock()) desktop->shell_room().close_overlay(overlay);
    };
}

// The modal is kept inside the window (less the backdrop's padding); its rows scroll below the
// header when the window is too low to show them all.
ui::Element shortcuts_overlay(const Desktop& d, float viewport_height) {
    // The modal is at most 720 wide and pads 20 on each side, which leaves about 680. Two columns
    // of 260 with a gap of 20 take 540; a third would need 820, so it wraps to the next line. The
    // zero minimum height lets this element shrink below its content, without which it would push
    // the modal taller instead of scrolling.
    const Theme& theme = d.settings_state().theme();
    // The columns are centred: two of them fill the modal but for a margin, shared on both sides.
    ui::Element columns = div()
                              .id("shortcuts-rows")
                              .flex_row()
                              .flex_wrap()
                              .justify_center()
                              .gap(20)
                              .min_h_0()
                              .overflow_y_scroll()
                              .track_scroll(d.focus_state().shortcuts_scroll());
    // "Continue here" is listed only while another device offers its playback.
    const bool offered = d.sync_room().handoff_offer() != nullptr;
    // Declared outside the loop over the groups, so that one row of the whole dialog is marked as
    // current, not one per group. If the first group has no rows, the mark passes on to the next
    // group that has one.
    bool first_row = true;
    for (std::string_view group : kShortcutGroups) {
        // Each group is a list named by its heading; a reader lands on the first row.
        ui::Element column = div()
                                 .flex_col()
                                 .w(px(260))
                                 .gap(6)
                                 .accessible_role(ui::AccessibleRole::List)
                                 .accessible_name(std::string(group))
                                 .child(div()
                                            .pb(2)
                                            .border_b(1)
                                            .border_color(divider(theme))
                                            .text_size(11)
                                            .text_color(theme.dark_foreground)
                                            .accessible_role(ui::AccessibleRole::Heading)
                                            .child(ui::text(std::string(group))));
        // Asked for again on each drawing, so the rows follow the offer as it comes and goes. A
        // group that yields no rows still shows its heading.
        const auto rows = shortcut_rows(group, offered);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const ShortcutRow& row = rows[i];
            ui::Element keys = div().flex_row().flex_none().gap(4);
            for (const auto& key : row.keys)
                keys.child(key_cap(key, theme, false));
            // The keys are alternatives, and a reader hears them as one phrase: two keys "A" and
            // "B" give "A or B", while a single key stands alone because the joining word is added
            // only once the text has something in it.
            std::string spoken_keys;
            for (const auto& key : row.keys)
                spoken_keys += (spoken_keys.empty() ? "" : " or ") + std::string(key);
            // The group is part of the id because the index starts again at 0 in each group. The
            // exchange hands over the flag and clears it in one step, so only the first row built
            // gets true.
            column.child(div()
                             .id(fmt::format("shortcut-{}-{}", group, i))
                             .accessible_role(ui::AccessibleRole::ListItem)
                             .accessible_name(std::string(row.description))
                             .accessible_description(spoken_keys)
                             .accessible_current(std::exchange(first_row, false))
                             .flex_row()
                             .items_center()
                             .justify_between()
                             .gap(12)
                             .child(div()
                                        .flex_1()
                                        .min_w_0()
                                        .text_size(12.5f)
                                        .text_color(theme.light_foreground)
                                        .child(ui::text(row.description)))
                             .child(std::move(keys)));
        }
        columns.child(std::move(column));
    }
    ui::Element header = div()
                             .flex_row()
                             .items_center()
                             .justify_between()
                             .gap(12)
                             .child(div()
                                        .text_size(18)
                                        .text_color(theme.foreground)
                                        .child(ui::text("Keyboard Shortcuts")))
                             .child(div()
                                        .flex_row()
                                        .items_center()
                                        .gap(4)
                                        .text_size(11)
                                        .text_color(theme.dark_foreground)
                                        .child(ui::text("Press"))
                                        .child(key_cap("Esc", theme, false))
                                        .child(ui::text("to close,"))
                                        .child(key_cap("\u2191 \u2193", theme, false))
                                        .child(ui::text("to scroll")));
    // The 48 is the backdrop's padding of 24, above and below, and has to change with it: a window
    // 600 high leaves the modal at most 552. The lower bound of 0 keeps a window under 48 high
    // from giving a negative height.
    ui::Element modal = stop_clicks(div()
                                        .id("shortcuts-modal")
                                        .accessible_role(ui::AccessibleRole::Dialog)
                                        .accessible_name("Keyboard Shortcuts")
                                        .w_full()
                                        .max_w(px(720))
                                        .max_h(px(std::max(viewport_height - 48, 0.0f)))
                                        .p(20)
                                        .flex_col()
                                        .gap(16)
                                        .bg(theme.dark_background)
                                        .border(1)
                                        .border_color(modal_border(theme))
                                        .child(std::move(header))
                                        .child(std::move(columns)));
    return backdrop("shortcuts-backdrop", theme.backdrop)
        .p(24)
        .flex_col()
        .items_center()
        .justify_center()
        .on_click(close_on_click(d.weak_self(), Overlay::Shortcuts))
        .child(std::move(modal));
}

// The entries are fetched once and the same list serves both to bound the highlight and to draw
// the rows, so the highlighted index cannot fall outside what is drawn. With 3 entries and a
// stored selection of 5, the row at index 2 is highlighted; the stored selection is left as it is.
ui::Element palette_overlay(const Desktop& d) {
    const Theme& theme = d.settings_state().theme();
    std::weak_ptr<Desktop> weak = d.weak_self();
    const std::vector<PaletteEntry> entries = d.search_room().palette_entries();
    // The highlight is drawn on the last row when the list has become shorter.
    const std::size_t highlighted =
        entries.empty() ? 0 : std::min(d.search_palette().palette_selected(), entries.size() - 1);
    // Divides the list's height limit below: rows of 30 give floor(380 / 30) = 12 rows, so 360. It
    // must be above zero and at most 380, since a taller row would round down to no rows and a
    // list of no height.
    const float row = d.search_room().palette_row_height();
    // The hint at the end is looked up from the command, not written out here, so it stays in step
    // with the shortcut table and is labelled for the platform.
    ui::Element input_row = div()
                                .flex_row()
                                .items_center()
                                .gap(8)
                                .p_x(12)
                                .p_y(8)
                                .border_b(1)
                                .border_color(divider(theme))
                                .child(icon_svg(Icon::Search, theme.dark_foreground, 14))
                                .child(div().flex_1().min_w_0().child(
                                    d.focus_state().palette_input()->render(d.window())))
                                .child(key_cap(platform_key_label(core::shortcuts::shortcut_hint(
                                                   core::shortcuts::Command::CommandPalette)),
                                               theme, false));
    ui::Element modal = stop_clicks(
        div()
            .id("palette-modal")
            .accessible_role(ui::AccessibleRole::Dialog)
            .accessible_name("Command palette")
            .w_full()
            .max_w(px(580))
            .flex_col()
            .overflow_hidden()
            .bg(theme.dark_background)
            .border(1)
            .border_color(modal_border(theme))
            .child(std::move(input_row))
            .child(div()
                       .id("palette-list")
                       .accessible_role(ui::AccessibleRole::List)
                       .accessible_name("Commands")
                       .flex_col()
                       // Whole rows, so that none is cut at the list's lower edge.
                       .max_h(px(std::floor(kPaletteListHeight / row) * row))
                       .overflow_y_scroll()
                       .track_scroll(d.focus_state().palette_scroll())
                       .children(d.search_room().render_palette_rows(entries, highlighted))));
    // Hung 32 from the top instead of centred, so the input row keeps its place while the list
    // under it grows and shrinks.
    return backdrop("palette-backdrop", theme.backdrop)
        .flex_col()
        .items_center()
        .pt(32)
        .p_x(16)
        .on_click([weak](const ui::ClickEvent&, ui::EventContext&) {
            const auto desktop = weak.lock();
            if (!desktop) return;
            // The palette's open state lives in the search palette, not among the overlays' own
            // flags, so it has its own closing call instead of close_on_click.
            desktop->shell_room().close_palette();
        })
        .child(std::move(modal));
}

// A context menu must be open when this is called: its state is dereferenced here without a test,
// and add_overlays makes that test first.
ui::Element context_menu_overlay(const Desktop& d) {
    const Theme& theme = d.settings_state().theme();
    std::weak_ptr<Desktop> weak = d.weak_self();
    const auto items = d.shell_room().context_menu_items();
    std::size_t separators = 0;
    for (const auto& item : items)
        separators += item.is_separator() ? 1 : 0;
    // The menu is placed before it is laid out, so its height is worked out from counts. It has to
    // agree with the sizes drawn below: 28 for an item, and 9 for a separator, which is a line of
    // 1 with a margin of 4 on each side. Four items and one separator come to 4 * 28 + 9 = 121,
    // before the menu's own padding and border.
    const float height = context_menu_height(items.size() - separators, separators);
    const ui::Point origin = context_menu_origin(d.overlays().context_menu()->anchor,
                                                 d.window().viewport_size(), height);

    // The backdrop closes the menu on the press, not on the click. A press inside the menu has to
    // end here, or the menu would close before the click on the row was complete.
    const auto stop_press = [](const ui::MouseDownEvent&, ui::EventContext& context) {
        context.stop_propagation();
    };
    ui::Element menu = div()
                           .id("context-menu")
                           .absolute()
                           .left(px(origin.x))
                           .top(px(origin.y))
                           .w(px(kContextMenuWidth))
                           .p_y(4)
                           .flex_col()
                           .bg(theme.dark_background)
                           .border(1)
                           .border_color(modal_border(theme))
                           .on_mouse_down(ui::MouseButton::Left, stop_press)
                           .on_mouse_down(ui::MouseButton::Right, stop_press);
    const float highlight_alpha = theme.is_dark ? 0.14f : 0.12f;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ContextMenuItem& item = items[i];
        if (item.is_separator()) {
            menu.child(div().w_full().h(px(1)).m_y(4).bg(divider(theme)));
            continue;
        }
        // The index counts separators too, because it runs over the whole list: in an item, a
        // separator and an item, the last one is 2.
        const bool highlighted = i == d.overlays().context_menu()->highlighted;
        ui::Rgba text_color = highlighted ? theme.foreground : theme.light_foreground;
        // Comes after the highlight's choice and overrides it: a dangerous item stays red when
        // highlighted, and its highlight shows in the background and left edge alone.
        if (item.danger) text_color = theme.red;
        // The click listener takes its own copy of the item, because the list it comes from is
        // local to this function and is gone by the time a click arrives.
        ui::Element row =
            div()
                .id(fmt::format("context-menu-item-{}", i))
                .flex_row()
                .items_center()
                .h(px(28))
                .p_x(8)
                .border_l(2)
                .text_size(12.5f)
                .text_color(text_color)
                .cursor_pointer()
                .on_mouse_down(ui::MouseButton::Left, stop_press)
                .on_click([weak, item](const ui::ClickEvent&, ui::EventContext& context) {
                    context.stop_propagation();
                    if (const auto desktop = weak.lock())
                        desktop->shell_room().run_context_menu_item(item);
                })
                .child(div().flex_1().min_w_0().child(ui::text(item.label).truncate()));
        if (highlighted) {
            row.bg(theme.accent.opacity(highlight_alpha)).border_color(theme.accent);
        } else {
            // The left edge keeps its width of 2 and is only made transparent, so labels do not
            // shift sideways as the highlight moves. The hover tint is given to these rows alone,
            // which leaves the accent of the highlighted one in place under the pointer.
            row.border_color(ui::Rgba{0, 0, 0, 0})
                .hover(ui::StyleRefinement().bg(theme.foreground.opacity(0.05f)));
        }
        // The dot follows a label that takes all the spare width, so it sits at the row's right
        // end; a long label is truncated before the dot is squeezed.
        if (item.current) {
            row.child(div()
                          .id(fmt::format("context-menu-current-{}", i))
                          .flex_none()
                          .size(px(4))
                          .rounded_full()
                          .bg(theme.accent));
        }
        menu.child(std::move(row));
    }

    // The menu is closed first, and the keyboard then goes to the desktop's own focus handle in
    // the window where the press happened.
    const auto close = [weak](const ui::MouseDownEvent&, ui::EventContext& context) {
        const auto desktop = weak.lock();
        if (!desktop) return;
        desktop->shell_room().close_popup();
        desktop->focus_state().focus_handle().focus(context.window());
    };
    // Fully transparent, so the window is not dimmed, yet it still covers everything: the press
    // that closes the menu does not also act on what lies beneath.
    return backdrop("context-menu-backdrop", ui::Rgba{0, 0, 0, 0})
        .on_mouse_down(ui::MouseButton::Left, close)
        .on_mouse_down(ui::MouseButton::Right, close)
        .child(std::move(menu));
}

}  // namespace

// The order of these lines is the stacking order, since a later child is drawn over an earlier
// one. The tests are independent, so several overlays can be open together, with the context menu
// above them all. Nothing is changed here; each overlay is built afresh from the current state.
void Desktop::add_overlays(ui::Element& root) const {
    const float viewport_height = window_->viewport_size().height;
    if (overlays_.shortcuts_open()) root.child(shortcuts_overlay(*this, viewport_height));
    if (overlays_.settings_open()) root.child(settings_room_->render_settings(viewport_height));
    if (overlays_.about_open()) root.child(settings_room_->render_about(viewport_height));
    if (search_palette().palette_open()) root.child(palette_overlay(*this));
    if (overlays_.context_menu()) root.child(context_menu_overlay(*this));
}

}  // namespace quillora::desktop
