/*
 * Overlays partial text styles, where unset fields keep their current value, and turns line
 * heights into pixels.
 */
#include "quillora/ui/style.hpp"

namespace quillora::ui {

void TextStyle::refine(const TextStyleRefinement& r) {
    if (r.family) family = *r.family;
    if (r.size) size = *r.size;
    if (r.weight) weight = *r.weight;
    if (r.color) color = *r.color;
    if (r.line_height) line_height = *r.line_height;
    if (r.white_space) white_space = *r.white_space;
    if (r.overflow) overflow = *r.overflow;
    if (r.line_clamp) line_clamp = *r.line_clamp;
}

// At size 10, a fraction of 1.5 gives 15, auto gives 16.18, and a pixel value ignores the size.
float TextStyle::line_height_px() const {
    switch (line_height.kind) {
        case Length::Kind::Px:
            return line_height.value;
        case Length::Kind::Fraction:
            return line_height.value * size;
        case Length::Kind::Auto:
            break;
    }
    return 1.618f * size;
}

}  // namespace quillora::ui
