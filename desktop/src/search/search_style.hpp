#pragma once

// The pieces the search results, the palette and the browse view draw alike.

#include <cstdint>
#include <string>

#include "quillora/desktop/icons.hpp"
#include "quillora/desktop/theme.hpp"
#include "quillora/ui/element.hpp"

namespace quillora::desktop {

// `points` at the window's `scale` in whole pixels, at least 1 (a scale that is not a positive
// finite number counts as 1).
std::uint32_t search_artwork_pixels(float points, float scale);

// A clickable row in the selected-row colours, or the list colours with a hover tint.
ui::Element search_row_frame(const Theme& theme, std::string id, bool selected);

// A small bordered button with an icon and a label.
ui::Element search_button(const Theme& theme, std::string id, Icon icon, std::string label);

}  // namespace quillora::desktop
