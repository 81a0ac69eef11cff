/*
 * Converts colours between RGB and HSL, with hue as a fraction of a full turn, and unpacks hex
 * numbers into channels from 0 to 1.
 */
#include "quillora/ui/color.hpp"

#include <algorithm>
#include <cmath>

namespace quillora::ui {

Hsla Rgba::to_hsla() const {
    const float max = std::max({r, g, b});
    const float min = std::min({r, g, b});
    const float delta = max - min;
    const float l = (max + min) / 2;
    // Greys leave here, since the divisions by delta below would fail for them.
    if (delta == 0) return {0, 0, l, a};

    const float s = l < 0.5f ? delta / (max + min) : delta / (2 - max - min);
    float h;
    if (max == r) {
        // Adding 6 keeps the hue from going negative: (1, 0, 0.5) gives -0.5 + 6 = 5.5, stored as
        // about 0.917.
        h = (g - b) / delta + (g < b ? 6.0f : 0.0f);
    } else if (max == g) {
        h = (b - r) / delta + 2;
    } else {
        h = (r - g) / delta + 4;
    }
    return {h / 6, s, l, a};
}

namespace {

float hue_to_channel(float p, float q, float t) {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1.0f / 6) return p + (q - p) * 6 * t;
    if (t < 1.0f / 2) return q;
    if (t < 2.0f / 3) return p + (q - p) * (2.0f / 3 - t) * 6;
    return p;
}

}  // namespace

Rgba Hsla::to_rgba() const {
    if (s == 0) return {l, l, l, a};
    const float q = l < 0.5f ? l * (1 + s) : l + s - l * s;
    const float p = 2 * l - q;
    // Wraps the hue into one turn, -0.25 to 0.75, so hue_to_channel needs at most one correction
    // after a third is added or taken.
    const float hue = h - std::floor(h);
    return {hue_to_channel(p, q, hue + 1.0f / 3), hue_to_channel(p, q, hue),
            hue_to_channel(p, q, hue - 1.0f / 3), a};
}

Rgba rgb(std::uint32_t hex) {
    return {((hex >> 16) & 0xff) / 255.0f, ((hex >> 8) & 0xff) / 255.0f, (hex & 0xff) / 255.0f,
            1.0f};
}

Rgba rgba(std::uint32_t hex) {
    return {((hex >> 24) & 0xff) / 255.0f, ((hex >> 16) & 0xff) / 255.0f,
            ((hex >> 8) & 0xff) / 255.0f, (hex & 0xff) / 255.0f};
}

}  // namespace quillora::ui
