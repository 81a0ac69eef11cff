#pragma once

// Small builders that many views share so that the same pieces look the same everywhere: blocks
// of text, the artwork square of a show or episode, key caps, and a key cap with its label. Each
// returns one element and takes its colours and sizes from the theme; none keeps state.

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace quillora::desktop
