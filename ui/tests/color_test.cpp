/*
 * Checks colour conversion from RGBA to HSLA and back against a table of known values, and the
 * reading of hex colours and opacity.
 */
#include "quillora/ui/color.hpp"

#include <gtest/gtest.h>

namespace quillora::ui {
namespace {

TEST(Color, RgbToHslaTable) {
    struct Case {
        Rgba rgba;
        Hsla hsla;
    };
    // Hue is a fraction of a turn. For 0.2, 0.4, 0.6 the spread is 0.4 and the lightness 0.4, so
    // saturation is 0.4 / 0.8 = 0.5 and hue (4 - 0.5) / 6 = 7/12. Greys have no hue and expect 0.
    const Case cases[] = {
        {{1, 0, 0, 1}, {0, 1, 0.5f, 1}},
        {{0, 1, 0, 1}, {1.0f / 3, 1, 0.5f, 1}},
        {{0, 0, 1, 0.25f}, {2.0f / 3, 1, 0.5f, 0.25f}},
        {{1, 0, 1, 1}, {5.0f / 6, 1, 0.5f, 1}},  // magenta: hue wraps below one turn
        {{0.5f, 0.5f, 0.5f, 1}, {0, 0, 0.5f, 1}},
        {{1, 1, 1, 0}, {0, 0, 1, 0}},
        {{0, 0, 0, 1}, {0, 0, 0, 1}},
        {{0.2f, 0.4f, 0.6f, 1}, {7.0f / 12, 0.5f, 0.4f, 1}},
        {{0.9f, 0.8f, 0.7f, 1}, {1.0f / 12, 0.5f, 0.8f, 1}},  // light: the other saturation formula
    };
    for (const Case& c : cases) {
        const Hsla h = c.rgba.to_hsla();
        EXPECT_NEAR(h.h, c.hsla.h, 1e-5);
        EXPECT_NEAR(h.s, c.hsla.s, 1e-5);
        EXPECT_NEAR(h.l, c.hsla.l, 1e-5);
        EXPECT_FLOAT_EQ(h.a, c.hsla.a);

        // The way back must restore the input as well, within float rounding.
        const Rgba back = h.to_rgba();
        EXPECT_NEAR(back.r, c.rgba.r, 1e-5);
        EXPECT_NEAR(back.g, c.rgba.g, 1e-5);
        EXPECT_NEAR(back.b, c.rgba.b, 1e-5);
        EXPECT_FLOAT_EQ(back.a, c.rgba.a);
    }
}

TEST(Color, HexAndOpacity) {
    EXPECT_EQ(rgb(0x336699), (Rgba{0x33 / 255.0f, 0x66 / 255.0f, 0x99 / 255.0f, 1}));
    // With eight digits the lowest byte is the alpha.
    EXPECT_EQ(rgba(0x33669980), (Rgba{0x33 / 255.0f, 0x66 / 255.0f, 0x99 / 255.0f, 0x80 / 255.0f}));
    EXPECT_FLOAT_EQ(rgb(0xffffff).opacity(0.14f).a, 0.14f);
    const Hsla tint = Hsla(rgb(0x336699)).opacity(0.5f);
    EXPECT_FLOAT_EQ(tint.a, 0.5f);
}

}  // namespace
}  // namespace quillora::ui
