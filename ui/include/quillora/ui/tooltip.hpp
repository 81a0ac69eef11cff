#pragma once

// Tooltips: a small box with an element's whole text, shown by the pointer once it has rested on
// the element for a moment. An element asks for one with `Element::tooltip` (always) or
// `Element::tooltip_when_cut` (only while a text of it is cut short by an ellipsis or a line
// clamp). The window shows at most one: that of the topmost element under the pointer that has
// one to show. It goes when the pointer leaves the element, and on a press, a key or a wheel
// turn; it comes back only once the pointer has left the element and rested on it again. The box
// lies wholly inside the window, below the pointer where there is room, else above it, and wraps
// its text at its widest rather than cutting it. Assistive technology reads the text as the
// element's description where it differs from the element's name (which reads cut texts whole),
// or as its name where it shows no text.

#include <chrono>
#include <string>

#include "quillora/ui/color.hpp"

namespace quillora::ui {

struct Tooltip {
    std::string text;
    bool only_when_cut = false;
    bool operator==(const Tooltip&) const = default;
};

// How the window draws tooltips and how long the pointer rests before one shows.
struct TooltipStyle {
    Hsla background = rgb(0xfdfdfd);
    Hsla border = rgb(0xc4c4c4);
    Hsla text = rgb(0x1e1e1e);
    std::string font_family{};  // empty: the default sans-serif
    float text_size = 13;
    float max_width = 360;  // the text wraps beyond this
    float padding_x = 8;
    float padding_y = 4;
    float corner_radius = 4;
    // The gap between the pointer and the box: below it (past the arrow's tip), or above it.
    float offset_below = 18;
    float offset_above = 6;
    // The least distance from the window's edges.
    float edge_margin = 4;
    std::chrono::milliseconds delay{600};
};

// The id of the box in `Frame::tooltip()`, and of the text inside it.
inline constexpr const char* kTooltipId = "tooltip";
inline constexpr const char* kTooltipTextId = "tooltip-text";

}  // namespace quillora::ui
