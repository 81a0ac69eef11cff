// The shared pieces of the settings views: rows, option chips, headings, key hints and the frame
// of the settings and about overlays.

#include <fmt/format.h>

#include <algorithm>

#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/elements.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/desktop/settings_record.hpp"
#include "quillora/desktop/settings_widgets.hpp"
#include "shell/shell_room.hpp"

namespace quillora::desktop {

using ui::div;
using ui::px;
namespace style = settings_style;

// Turns settings data into elements: a SettingRow becomes a framed row of option chips, and a
// ModalParts becomes a dialog centred on a backdrop. render_setting_row draws the chips with
// option_chip_element, wraps them in setting_row_frame and then picks the row's accessible role
// from its options. A click on a drawn chip runs the chip's own handler, then gives the focus back
// to the desktop and asks for a redraw. The modal's close button and backdrop both go to the shell
// room's close_overlay. Handlers that need the desktop hold it weakly and do nothing once it is
// gone.
std::vector<OptionChip> toggle_option_chips(std::string_view id, bool value,
                                            std::function<void(bool)> setter) {
    std::vector<OptionChip> chips;
    for (const bool on : {true, false}) {
        // render_setting_row knows a switch by exactly these two labels in this order; changing
        // either here would turn its check box into a combo box.
        const std::string_view label = on ? "On" : "Off";
        chips.push_back(OptionChip{
            .id = fmt::format("{}-{}", id, label),
            .label = std::string(label),
            .selected = value == on,
            .on_click = [setter, on] { setter(on); },
        });
    }
    return chips;
}

// Focus changes only colours and the accessible current state, so moving between rows does not
// shift the layout. The marker is placed absolutely and takes no room of its own, which is why the
// left padding adds the marker's width to the usual padding.
ui::Element setting_row_frame(std::optional<std::string_view> label, bool focused,
                              ui::Element content, const Theme& theme, float label_width) {
    // The marker is one length on every row, however many lines the row's options take.
    ui::Element row =
        div()
            .flex_row()
            .items_start()
            .gap(style::row_gap)
            .p(style::small_padding)
            .pl(style::row_edge + style::small_padding)
            .child(div()
                       .id("setting-row-marker")
                       .absolute()
                       .left(px(0))
                       .top(px(style::small_padding))
                       .w(px(style::row_edge))
                       .h(px(style::row_marker_length))
                       .bg(focused ? style::focus_color(theme) : style::subtle_row_border(theme)))
            // The row the settings keys are on has the accessible focus.
            .accessible_role(ui::AccessibleRole::Group)
            .accessible_current(focused);
    // Without a label the options start at the row's left padding, and the row gets no accessible
    // name here.
    if (label) {
        row.accessible_name(std::string(*label));
        // The label keeps its fixed width, so the options of rows given the same width line up.
        row.child(div()
                      .flex_none()
                      .w(px(label_width))
                      .text_size(style::text_size)
                      .text_color(focused ? theme.foreground : theme.dark_foreground)
                      .child(ui::text(std::string(*label))));
    }
    // The options take the remaining width; the zero minimum lets them shrink below their natural
    // width, so chips wrap onto more lines instead of pushing past the row.
    row.child(std::move(content).flex_1().min_w_0().flex_row().flex_wrap().items_center().gap(
        style::chip_gap));
    return row;
}

// `focused` speaks of the row, not of this chip, and shows only in the border of a selected chip.
// `choice` decides whether a reader hears a radio button with its checked state or a plain button.
ui::Element option_chip_element(const OptionChip& chip, bool focused, const Theme& theme,
                                const Desktop& context, bool choice) {
    std::weak_ptr<Desktop> weak = context.weak_self();
    // The handler is copied because the element outlives this call and must not refer to `chip`;
    // it may be empty, which the click checks.
    const auto handler = chip.on_click;
    ui::Element element =
        div()
            .id(chip.id)
            .flex_none()
            .p_x(style::chip_padding_x)
            .p_y(style::chip_padding_y)
            .rounded(style::corner_radius)
            .border(style::border_width)
            .text_size(style::text_size)
            .cursor_pointer()
            .on_click([weak, handler](const ui::ClickEvent&, ui::EventContext& event) {
                // Keeps the click from also running the handlers of the elements around the chip.
                event.stop_propagation();
                // The desktop is locked before the handler runs and held to the end, so it stays
                // alive for the focus and redraw below whatever the handler does.
                const auto desktop = weak.lock();
                if (!desktop) return;
                if (handler) handler();
                // Set after the handler, so the focus ends on the desktop's own handle even if the
                // handler moved it.
                desktop->focus_state().focus_handle().focus(event.window());
                desktop->notify();
            })
            .child(ui::text(chip.label));
    if (choice) {
        // One choice of a row's several: a reader hears which is taken.
        element.accessible_role(ui::AccessibleRole::RadioButton).accessible_checked(chip.selected);
    } else {
        element.accessible_role(ui::AccessibleRole::Button);
    }
    if (chip.selected) {
        element.bg(style::selection_fill(theme))
            .text_color(theme.foreground)
            .border_color(focused ? style::focus_color(theme) : style::strong_border(theme));
    } else {
        // Only a chip that is not selected has a hover fill.
        element.bg(style::raised_surface(theme))
            .text_color(theme.dark_foreground)
            .border_color(theme.border)
            .hover(ui::StyleRefinement().bg(style::hover_fill(theme)));
    }
    return element;
}

ui::Element render_setting_row(const SettingRow& row, bool focused, const Theme& theme,
                               const Desktop& context, float label_width) {
    ui::Element options = div();
    for (const OptionChip& chip : row.options)
        options.child(option_chip_element(chip, focused, theme, context));
    ui::Element framed =
        setting_row_frame(row.label, focused, std::move(options), theme, label_width);
    // To a reader the row is one control: a check box for an On and Off row, else a combo box
    // whose value is the choice taken, which Left and Right change in place; its help text is
    // its description.
    const auto taken = std::find_if(row.options.begin(), row.options.end(),
                                    [](const OptionChip& chip) { return chip.selected; });
    // The size is tested first, so both indexes exist. A show's switch row has three chips,
    // "Default", "On" and "Off", and so counts as a combo box.
    const bool toggle =
        row.options.size() == 2 && row.options[0].label == "On" && row.options[1].label == "Off";
    if (toggle) {
        // This replaces the Group role the frame was given; a row without options keeps it. A
        // switch with neither chip selected reads as unchecked.
        framed.accessible_role(ui::AccessibleRole::CheckBox)
            .accessible_checked(taken != row.options.end() && taken->label == "On");
    } else if (!row.options.empty()) {
        // No chip is selected when the stored value is not among the options, such as a show speed
        // of 1.75, and the value read out is then empty.
        framed.accessible_role(ui::AccessibleRole::ComboBox)
            .accessible_text(taken != row.options.end() ? taken->label : std::string());
    }
    if (row.description) framed.accessible_description(*row.description);
    if (!row.description) return framed;
    // The description starts under the options: past the edge, the padding, the label column
    // and the gap after it.
    const float indent = style::row_edge + style::small_padding + label_width + style::row_gap;
    // The description is already on the framed row for readers, so the drawn text is hidden from
    // them and not read twice.
    return div()
        .flex_col()
        .child(std::move(framed))
        .child(div()
                   .pl(indent)
                   .pr(style::small_padding)
                   .text_size(style::text_size)
                   .text_color(theme.dark_foreground)
                   .accessible_role(ui::AccessibleRole::Hidden)
                   .child(ui::text(*row.description)));
}

ui::Element section_heading(std::string_view text, const Theme& theme) {
    return div()
        .m_y(style::heading_margin)
        .text_size(style::heading_size)
        .text_color(theme.foreground)
        .child(ui::text(std::string(text)));
}

// The hints only show keys and bind none, so the caller must pass the close key that its own view
// answers to.
ui::Element render_key_hints(std::string_view close_key, const Theme& theme) {
    return div()
        .flex_row()
        .flex_wrap()
        .items_center()
        .gap(style::small_gap * 3)
        .child(key_hint_row(theme, "\u2191 \u2193", "Choose"))
        .child(key_hint_row(theme, "\u2190 \u2192", "Change"))
        .child(key_hint_row(theme, close_key, "Close"));
}

float modal_body_max_height(float window_height) {
    // The floor keeps some of the body visible in a low window: at a height of 200 the subtraction
    // leaves at most 116, so the result is 120. The scrolling body takes up what does not fit.
    return std::max(window_height - (2 * style::modal_gap + 84), 120.0f);
}

ui::Element modal_frame(ModalParts parts, const Desktop& desktop) {
    const Theme& theme = desktop.settings_state().theme();
    std::weak_ptr<Desktop> weak = desktop.weak_self();
    // Copied out because both close handlers outlive `parts`, whose members are moved into the
    // elements below.
    const Overlay overlay = parts.overlay;
    const auto close = [weak, overlay](const ui::ClickEvent&, ui::EventContext& event) {
        // Ends the click at the button, so it does not climb on to the dialog and the backdrop,
        // which have handlers of their own.
        event.stop_propagation();
        const auto d = weak.lock();
        if (!d) return;
        d->shell_room().close_overlay(overlay);
    };
    ui::Element close_button = div()
                                   .id(std::move(parts.close_id))
                                   .flex_none()
                                   .flex_row()
                                   .items_center()
                                   .gap(style::small_gap)
                                   .p_x(style::chip_padding_x)
                                   .p_y(style::chip_padding_y)
                                   .rounded(style::corner_radius)
                                   .border(style::border_width)
                                   .border_color(theme.border)
                                   .bg(style::raised_surface(theme))
                                   .cursor_pointer()
                                   .hover(ui::StyleRefinement().bg(style::hover_fill(theme)))
                                   .on_click(close)
                                   .child(icon_svg(Icon::Close, theme.dark_foreground, 12))
                                   .child(div()
                                              .text_size(style::text_size)
                                              .text_color(theme.light_foreground)
                                              .child(ui::text("Close")))
                                   .child(key_cap("Esc", theme, false));
    // Must be read before the title is moved into the header. The text is gathered only while
    // accessibility is active; otherwise the dialog's name is empty.
    std::string title = ui::accessibility_active() ? parts.title.text_content() : std::string();
    ui::Element header = div()
                             .flex_none()
                             .flex_row()
                             .items_center()
                             .justify_between()
                             .gap(style::small_gap)
                             .child(std::move(parts.title))
                             .child(std::move(close_button));
    const float body_height = modal_body_max_height(parts.window_height);
    // The dialog is 600 px wide but never larger than the space inside the backdrop's padding.
    // Header and hints keep their size, and the body between them may shrink and scrolls.
    ui::Element modal = div()
                            .id(std::move(parts.modal_id))
                            .w(px(600))
                            .max_w(ui::full())
                            .max_h(ui::full())
                            .flex_col()
                            .gap(style::modal_gap)
                            .p(style::modal_padding)
                            .border(style::border_width)
                            .border_color(style::strong_border(theme))
                            .rounded(style::corner_radius)
                            .bg(style::window_surface(theme))
                            .on_click([](const ui::ClickEvent&, ui::EventContext& event) {
                                // Without this a click on an empty part of the dialog would reach
                                // the backdrop and close the overlay.
                                event.stop_propagation();
                            })
                            .accessible_role(ui::AccessibleRole::Dialog)
                            .accessible_name(std::move(title))
                            .child(std::move(header))
                            .child(std::move(parts.body)
                                       .flex_col()
                                       .min_h_0()
                                       .max_h(px(body_height))
                                       .overflow_y_scroll()
                                       .show_whole_lines())
                            .child(std::move(parts.hints).flex_none());
    // The backdrop fills its container and occludes what lies beneath it, so the views behind the
    // dialog do not take the mouse.
    return div()
        .id(std::move(parts.backdrop_id))
        .absolute()
        .inset(px(0))
        .bg(theme.backdrop)
        .occlude()
        .flex_col()
        .items_center()
        .justify_center()
        .p(style::large_gap)
        .on_click([weak, overlay](const ui::ClickEvent&, ui::EventContext&) {
            // Clicks inside the dialog are stopped there, so this runs for clicks beside it.
            const auto d = weak.lock();
            if (!d) return;
            d->shell_room().close_overlay(overlay);
        })
        .child(std::move(modal));
}

}  // namespace quillora::desktop
