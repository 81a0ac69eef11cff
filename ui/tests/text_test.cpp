/*
 * Lays out small views and checks what their text elements report: the style they end up with,
 * where they are cut, how wide they are and which byte lies under a point. Elements are looked up
 * by the id given in the view, so an id and its lookups must change together. The last test also
 * paints, since the colour of a run and its underline show only in the pixels.
 */
#include <gtest/gtest.h>

#include <set>

#include "view_fixture.hpp"

namespace quillora::ui {
namespace {

using testing::Layout;

TEST(Text, InheritsStyleFromAncestorsUnlessSet) {
    Layout l([] {
        return div()
            .font_family(font_family::monospace)
            .text_size(20)
            .text_color(rgb(0xff0000))
            .child(div()
                       .id("section")
                       .font_weight(font_weight::bold)
                       .child(text("inherits").id("inherits"))
                       .child(text("own").id("own").text_size(11).text_color(rgb(0x0000ff))));
    });
    const Element& inherits = l.at("inherits");
    EXPECT_EQ(inherits.text_style().family, font_family::monospace);
    EXPECT_FLOAT_EQ(inherits.text_style().size, 20);
    EXPECT_FLOAT_EQ(inherits.text_style().weight, font_weight::bold);
    EXPECT_EQ(inherits.effective_text_color(), Hsla(rgb(0xff0000)));
    // The default line height is the golden ratio of the font size.
    EXPECT_NEAR(inherits.bounds().height, 20 * 1.618f, 1e-3);

    const Element& own = l.at("own");
    EXPECT_FLOAT_EQ(own.text_style().size, 11);
    EXPECT_EQ(own.effective_text_color(), Hsla(rgb(0x0000ff)));
    // The content of an element is that of its children, joined here by a space.
    EXPECT_EQ(l.at("section").text_content(), "inherits own");
}

TEST(Text, AClampWithAnEllipsisEndsItsLastLineInOne) {
    const std::string long_text =
        "Field Notes from the Edge of the Map: Conversations with the People Who Walk the Last "
        "Unmapped Places on Earth";
    // The same long text is clamped with and without an ellipsis, so the second serves as the
    // measure for the first; the short one shows that a clamp leaves fitting text alone.
    Layout l([&] {
        return div()
            .w(px(220))
            .text_size(14)
            .child(text(long_text).id("ellipsis").line_clamp_ellipsis(2))
            .child(text(long_text).id("clipped").line_clamp(2))
            .child(text("Daily Brief").id("short").line_clamp_ellipsis(2));
    });
    const Element& ellipsis = l.at("ellipsis");
    EXPECT_EQ(ellipsis.line_count(), 2u);
    EXPECT_TRUE(ellipsis.is_truncated());
    EXPECT_TRUE(ellipsis.shown_text().ends_with("\u2026")) << ellipsis.shown_text();
    // Only the first 20 bytes, "Field Notes from the", are compared: the end of the shown text is
    // the ellipsis, which the full text does not have there.
    EXPECT_TRUE(long_text.starts_with(ellipsis.shown_text().substr(0, 20)));
    // The ellipsis has to fit into the second line, not add to the height.
    EXPECT_FLOAT_EQ(ellipsis.bounds().height, l.at("clipped").bounds().height);
    EXPECT_FALSE(l.at("clipped").shown_text().ends_with("\u2026"));
    EXPECT_FALSE(l.at("short").is_truncated());
    EXPECT_EQ(l.at("short").shown_text(), "Daily Brief");
}

TEST(Text, MonospaceGivesEveryCharacterTheSameAdvance) {
    Layout l([] {
        auto pair = [](const char* family, const char* prefix) {
            // In a row each text's box is as wide as its own letters, and that width is what gets
            // compared.
            return div()
                .flex_row()
                .font_family(family)
                .child(text("iiii").id(std::string(prefix) + "-narrow"))
                .child(text("MMMM").id(std::string(prefix) + "-wide"));
        };
        return div()
            .text_size(14)
            .child(pair(font_family::monospace, "mono"))
            .child(pair(font_family::sans_serif, "sans"));
    });
    EXPECT_NEAR(l.bounds("mono-narrow").width, l.bounds("mono-wide").width, 0.01);
    // The counter-check: in a proportional family four "i" take less than half the width of four
    // "M", so the equal widths above come from the family and not from the measuring.
    EXPECT_LT(l.bounds("sans-narrow").width * 2, l.bounds("sans-wide").width);
}

TEST(Text, CharacterIndexUnderAPoint) {
    const std::string content = "h\xc3\xa9llo w\xc3\xb6rld";  // "héllo wörld": 13 bytes
    Layout l([&] {
        return div().p(10).child(
            div().w(400).child(text(content).id("t").text_size(14).line_height(px(20))));
    });
    const Element& t = l.at("t");
    const Bounds b = t.bounds();
    std::set<std::size_t> seen;
    std::size_t previous = 0;
    // Steps of a quarter pixel are finer than any letter here, so none is skipped. The loop may
    // stop at the first point without an index, which is where the text ends, and the index must
    // not go back on the way.
    for (float x = b.x; x < b.right(); x += 0.25f) {
        const auto index = t.text_index_at({x, b.y + 10});
        if (!index) break;
        EXPECT_GE(*index, previous);
        previous = *index;
        seen.insert(*index);
    }
    // Every character start and nothing inside the two-byte characters.
    EXPECT_EQ(seen, (std::set<std::size_t>{0, 1, 3, 4, 5, 6, 7, 8, 10, 11, 12}));

    // Three points off the text: left of it, below its single 20 px line, and far right of the
    // last letter within the 400 px box.
    EXPECT_FALSE(t.text_index_at({b.x - 1, b.y + 10}));
    EXPECT_FALSE(t.text_index_at({b.x + 5, b.y + 25}));
    EXPECT_FALSE(t.text_index_at({b.x + 395, b.y + 10}));
}

TEST(Text, CharacterIndexOnAWrappedLine) {
    Layout l([] {
        // At 60 px the words cannot share one line. Lines are 20 px high, so y = 5 is in the first
        // and y = 25 in the second; "alpha " takes bytes 0 to 5, which puts "beta" at 6.
        return div().child(
            div().w(60).child(text("alpha beta gamma").id("t").text_size(14).line_height(px(20))));
    });
    const Element& t = l.at("t");
    ASSERT_GE(t.line_count(), 2u);
    const Bounds b = t.bounds();
    EXPECT_EQ(t.text_index_at({b.x + 1, b.y + 5}), 0u);
    EXPECT_EQ(t.text_index_at({b.x + 1, b.y + 25}), 6u);  // "beta" starts the second line
}

TEST(Text, StyledRunsChangeWeightAndDrawUnderlines) {
    const Hsla blue = rgb(0x0000ff);
    // The ranges leave out their end: 0 to 6 is "Listen" and 7 to 11 is "here". Each text sits in
    // a row of its own so that its width follows its letters, which lets the bold one be compared
    // with the plain one.
    Layout l([&] {
        return div()
            .text_size(16)
            .line_height(px(24))
            .text_color(rgb(0x000000))
            .child(div().flex_row().child(text("Listen here").id("plain")))
            .child(div().flex_row().child(
                styled_text("Listen here", {highlight(0, 6).with_weight(font_weight::bold)})
                    .id("bold")))
            .child(div().flex_row().child(
                styled_text("Listen here",
                            {highlight(7, 11).with_color(rgb(0xff0000)).with_underline({2, blue})})
                    .id("linked")));
    });
    EXPECT_GT(l.bounds("bold").width, l.bounds("plain").width);

    const Bounds linked = l.bounds("linked");
    Snapshot shot = l.window.paint();
    int blue_pixels = 0, red_pixels = 0;
    for (float y = linked.y; y < linked.bottom(); y += 1) {
        for (float x = linked.x; x < linked.right(); x += 1) {
            const Rgba p = shot.pixel({x, y});
            // Black letters and a white ground fail both tests. The red one is looser because the
            // edges of letters are blended with the ground, while the underline is a solid bar.
            if (p.b > 0.9f && p.r < 0.1f && p.g < 0.1f) ++blue_pixels;
            if (p.r > 0.8f && p.g < 0.3f && p.b < 0.3f) ++red_pixels;
        }
    }
    EXPECT_GT(blue_pixels, 20);  // a 2 px line under "here"
    EXPECT_GT(red_pixels, 5);    // the run's own colour
}

}  // namespace
}  // namespace quillora::ui
