/*
 * Builds small pieces of the window's look: text blocks, the artwork box, key caps, key hints and
 * buttons. Nothing here keeps state; colours and sizes come in as arguments, from the theme or
 * from a button style, and each function returns a new element that its caller can go on styling.
 * The text styles share one full-width block and add a width or line limit to it. Hints and
 * buttons both draw their keys through key_cap, so a key looks alike in either place.
 */
#include "quillora/desktop/elements.hpp"

#include <fmt/format.h>

#include "quillora/desktop/icons.hpp"

namespace quillora::desktop {

namespace {

using ui::div;
using ui::px;

// The zero minimum width lets the block become narrower than its longest line inside a flex row;
// without it long text would push its neighbours aside.
ui::Element text_block(Rgba color, std::string text, float text_size) {
    return div().w_full().min_w_0().text_color(color).text_size(text_size).child(
        ui::text(std::move(text)));
}

// Keys written only with arrows (and the spaces between them): "↓", "↑ ↓".
bool arrow_keys(std::string_view key) {
    // Stays false for an empty key or one of spaces alone, so neither counts as arrows.
    bool arrow = false;
    // Walks the UTF-8 bytes: a space advances by one, an arrow from U+2190 to U+2193 by three, and
    // anything else ends the test. "↑ ↓" is seven bytes, so i goes 0, 3, 4, 7 and the answer is
    // true; "Shift ↑" fails at its first byte. The third byte is compared as unsigned because a
    // plain char may be signed, which would make 0x90 negative.
    for (std::size_t i = 0; i < key.size();) {
        if (key[i] == ' ') {
            ++i;
        } else if (key.substr(i, 2) == "\xE2\x86" && i + 2 < key.size() &&
                   static_cast<unsigned char>(key[i + 2]) >= 0x90 &&
                   static_cast<unsigned char>(key[i + 2]) <= 0x93) {
            arrow = true;
            i += 3;
        } else {
            return false;
        }
    }
    return arrow;
}

ui::Element artwork_placeholder(const Theme& theme, float icon_size) {
    return icon_svg(Icon::Artwork, theme.muted, icon_size);
}

}  // namespace

// max_width counts only when limit_width is set; otherwise the text takes the full width of its
// parent.
ui::Element styled_text(Rgba color, bool limit_width, std::string_view text, float text_size,
                        float max_width) {
    return text_block(color, std::string(text), text_size).when(limit_width, [&](ui::Element& e) {
        e.max_w(px(max_width));
    });
}

ui::Element styled_text_owned(Rgba color, std::string text, float text_size, float max_width) {
    return text_block(color, std::move(text), text_size).max_w(px(max_width));
}

ui::Element styled_text_shared(int line_limit, Rgba color, std::string text, float text_size) {
    return text_block(color, std::move(text), text_size).line_clamp(line_limit).overflow_hidden();
}

ui::Element artwork_image(const std::optional<std::string>& image_path, const Theme& theme,
                          float box_size, float icon_size) {
    // The box has the same size with a picture or without, so a missing one does not shift the
    // layout, and clipping keeps the picture inside the rounded corners.
    ui::Element box = div()
                          .size(px(box_size))
                          .items_center()
                          .justify_center()
                          .rounded(theme.metric(metric::artwork_radius))
                          .bg(theme.darker_background_alt)
                          .border(1)
                          .border_color(theme.border)
                          .overflow_hidden();
    if (!image_path) return std::move(box).child(artwork_placeholder(theme, icon_size));
    // The fallback centres its icon itself: it fills the whole box, so the box's own centring no
    // longer has any effect on what is inside.
    return std::move(box).child(
        ui::img(*image_path)
            .size_full()
            .with_fallback(div().size_full().items_center().justify_center().child(
                artwork_placeholder(theme, icon_size))));
}

ui::Element key_cap(std::string_view key, const Theme& theme, bool on_accent) {
    const Rgba fill = on_accent ? theme.on_accent_14 : theme.darker_background_alt;
    const Rgba edge = on_accent ? theme.on_accent_28 : theme.border;
    const Rgba ink = on_accent ? theme.on_accent : theme.muted;
    const float size = theme.metric(metric::key_cap_text_size);
    ui::Element cap = div()
                          .border(1)
                          .border_color(edge)
                          .bg(fill)
                          .rounded(theme.metric(metric::key_cap_radius))
                          .p_y(theme.metric(metric::key_cap_padding_y))
                          .p_x(theme.metric(metric::key_cap_padding_x))
                          .font_family(theme.mono_font_family)
                          .font_weight(ui::font_weight::semibold)
                          .text_size(size)
                          // Every cap keeps the height its text size gives, whatever it shows.
                          .line_height(px(size * 1.618f))
                          .text_color(ink);
    // Both branches enlarge the text after the line height was fixed from the base size. At 11 px
    // the line stays about 17.8 px while arrows grow to 15.4 px and a single character to 13.2 px,
    // so caps side by side keep one height. Sizes are in bytes: a lone arrow has three and needs
    // its own test, and a single character outside ASCII keeps the base size.
    if (arrow_keys(key)) {
        // The arrows of the monospaced face are small marks at this size; the larger arrows of
        // the normal face read as the keys they stand for.
        cap.font_family(theme.font_family)
            .font_weight(ui::font_weight::bold)
            .text_size(size * 1.4f);
    } else if (key.size() == 1) {
        // One letter or digit: at 11 px "l" and "1" are one shape; a size up the tail of the "l"
        // and the flag and foot of the "1" stand apart.
        cap.text_size(size * 1.2f);
    }
    return std::move(cap)
        .child(ui::text(std::string(key)))
        // A reader hears the label of the control the cap stands in, and the key as its
        // shortcut.
        .accessible_role(ui::AccessibleRole::Shortcut);
}

// The row carries one spoken name with the label first, such as "Search: /", although the cap is
// drawn before the label.
ui::Element key_hint_row(const Theme& theme, std::string_view key, std::string_view label) {
    return div()
        .flex_row()
        .items_center()
        .gap(theme.metric(metric::key_cap_padding_x))
        .accessible_role(ui::AccessibleRole::Text)
        .accessible_name(fmt::format("{}: {}", label, key))
        .child(key_cap(key, theme, false))
        .child(ui::text(std::string(label)));
}

// Children go in as icon, label, key, which is their order on screen. An absent icon, an empty
// label or an empty key adds no child, so no stray gap appears. No click handler is set here; the
// caller adds it to the returned element.
ui::Element button(const Theme& theme, const ButtonStyle& style, std::string id,
                   std::optional<Icon> icon, std::string label, std::string_view key) {
    ui::Element element = ui::div()
                              .id(std::move(id))
                              .flex_row()
                              .items_center()
                              .gap(style.gap)
                              .p_x(style.padding_x)
                              .rounded(style.radius)
                              .text_size(style.text_size)
                              .text_color(style.text_color)
                              .cursor_pointer();
    // Keeps the button at its natural width in a crowded row instead of letting it be squeezed.
    if (!style.shrinks) element.flex_none();
    if (style.height) element.h(ui::px(*style.height));
    if (style.padding_y) element.p_y(*style.padding_y);
    if (style.border_width) element.border(*style.border_width).border_color(style.border_color);
    if (style.fill) element.bg(*style.fill);
    if (style.hover) element.hover(*style.hover);
    if (icon) element.child(icon_svg(*icon, style.icon_color, style.icon_size));
    if (!label.empty()) {
        ui::Element text = ui::text(std::move(label));
        switch (style.label) {
            case ButtonLabel::Plain:
                element.child(std::move(text));
                break;
            case ButtonLabel::NoWrap:
                element.child(std::move(text).whitespace_nowrap());
                break;
            case ButtonLabel::Truncate:
                element.child(std::move(text).truncate());
                break;
            case ButtonLabel::TruncateBox:
                // The wrapper is the flex item here, and its zero minimum width lets it shrink
                // below the text's width, which leaves the text inside a narrower box to be cut
                // to.
                element.child(ui::div().min_w_0().child(std::move(text).truncate()));
                break;
        }
    }
    if (!key.empty()) element.child(key_cap(key, theme, style.key_on_accent));
    return element;
}

}  // namespace quillora::desktop
