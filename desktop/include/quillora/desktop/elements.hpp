#pragma once

// Small builders that many views share so that the same pieces look the same everywhere: blocks
// of text, the artwork square of a show or episode, key caps, a key cap with its label, and the
// rounded button of every view. Each
// returns one element and takes its colours and sizes from the theme; none keeps state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillora/desktop/icons.hpp"
#include "quillora/desktop/theme.hpp"
#include "quillora/ui/element.hpp"

namespace quillora::desktop {

// A text block as wide as the space it is given (and free to shrink in a row), in `color` at
// `text_size` pixels; at most `max_width` pixels wide when `limit_width` is set.
ui::Element styled_text(Rgba color, bool limit_width, std::string_view text, float text_size,
                        float max_width);
// The same, always at most `max_width` pixels wide.
ui::Element styled_text_owned(Rgba color, std::string text, float text_size, float max_width);
// A text block showing at most `line_limit` lines; what does not fit is clipped.
ui::Element styled_text_shared(int line_limit, Rgba color, std::string text, float text_size);

// A bordered square of `box_size` pixels showing the image file at `image_path` (scaled to cover
// it). Without a path, and while the image loads or when it cannot be shown, it shows the artwork
// icon at `icon_size` in the theme's muted colour instead.
ui::Element artwork_image(const std::optional<std::string>& image_path, const Theme& theme,
                          float box_size, float icon_size);

// A small bordered chip showing a keystroke in the monospace family. `on_accent` picks the
// colours meant for an accent-coloured surface.
ui::Element key_cap(std::string_view key, const Theme& theme, bool on_accent);

// A key cap followed by its label.
ui::Element key_hint_row(const Theme& theme, std::string_view key, std::string_view label);

// What a button's label does when its row runs short of space.
enum class ButtonLabel : std::uint8_t {
    Plain,        // wraps like any text
    NoWrap,       // stays on one line
    Truncate,     // one line, cut with an ellipsis
    TruncateBox,  // one line cut with an ellipsis, in a box that may shrink to nothing
};

// How a button looks. The views keep one style each for their buttons; the builder below is the
// same for all of them.
struct ButtonStyle {
    std::optional<float> height;     // none: as tall as its padding and content
    std::optional<float> padding_y;  // none: no padding above and below
    float padding_x = 10;
    float gap = 6;  // between icon, label and key cap
    float radius = 0;
    std::optional<float> border_width;  // none: no border
    Rgba border_color;
    std::optional<Rgba> fill;  // none: transparent
    float text_size = 12;
    Rgba text_color;
    std::optional<ui::StyleRefinement> hover;  // none: no change under the pointer
    Rgba icon_color;
    float icon_size = 12;
    ButtonLabel label = ButtonLabel::Plain;
    bool key_on_accent = false;  // the key cap's colours for an accent fill
    bool shrinks = false;        // may shrink in a row short of space
};

// A button in a row: the icon, when given, then the label (left out when empty) and the key cap
// of `key`, when given, in the colours of `theme`. It does not grow; its listeners are the
// caller's.
ui::Element button(const Theme& theme, const ButtonStyle& style, std::string id,
                   std::optional<Icon> icon, std::string label, std::string_view key = {});

}  // namespace quillora::desktop
