#include "quillora/ui/text_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "view_fixture.hpp"

namespace quillora::ui {
namespace {

using testing::Layout;

TEST(ShapedLine, OneGlyphPerClusterAtGrowingPositions) {
    ensure_application();
    TextStyle style;
    style.size = 14;
    // "a", "e" with a combining accent, a surrogate pair, a line feed shown as a space, "b".
    const ShapedLine line = ShapedLine::shape(style, "ae\u0301\U0001D11E\nb");
    const std::vector<ShapedLine::Glyph> glyphs = line.glyphs();
    ASSERT_EQ(glyphs.size(), 5u);
    const std::size_t starts[] = {0, 1, 4, 8, 9};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(glyphs[i].index, starts[i]);
        EXPECT_EQ(line.x_for_index(starts[i]), glyphs[i].x);
        if (i > 0) {
            EXPECT_GT(glyphs[i].x, glyphs[i - 1].x);
        }
    }
    EXPECT_EQ(glyphs[0].x, 0);
    EXPECT_GT(line.width(), glyphs[4].x);
    // An offset inside a cluster measures at the next cluster; past the last one, the width.
    EXPECT_EQ(line.x_for_index(2), glyphs[2].x);
    EXPECT_EQ(line.x_for_index(10), line.width());
    EXPECT_EQ(line.len(), 10u);

    // Positions: the nearest boundary, and the cluster under a point.
    const float accent_mid = (glyphs[1].x + glyphs[2].x) / 2;
    EXPECT_EQ(line.nearest_index(accent_mid - 1), 1u);
    EXPECT_EQ(line.nearest_index(accent_mid + 1), 4u);
    EXPECT_EQ(line.nearest_index(line.width() - 0.5f), 10u);
    EXPECT_EQ(line.nearest_index(-5), 0u);
    EXPECT_EQ(line.index_at(accent_mid + 1), 1u);
    EXPECT_EQ(line.index_at(line.width() + 5), 9u);

    const ShapedLine empty = ShapedLine::shape(style, "");
    EXPECT_TRUE(empty.glyphs().empty());
    EXPECT_EQ(empty.x_for_index(0), 0);
}

TEST(ShapedLine, CanvasPaintersCarryTheInheritedTextStyle) {
    std::optional<TextStyle> seen;
    Layout layout([&] {
        return div()
            .size_full()
            .font_family("monospace")
            .text_size(21)
            .text_color(rgb(0x336699))
            .child(div().child(
                canvas([&](const Bounds&, Painter& p) { seen = p.text_style(); }).size(px(10))));
    });
    layout.window.paint();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->family, "monospace");
    EXPECT_EQ(seen->size, 21);
    EXPECT_EQ(seen->color, Hsla(rgb(0x336699)));
}

}  // namespace
}  // namespace quillora::ui
