/*
 * Checks how hover styles, group reveals and the cursor follow the pointer over two rows, with and
 * without an overlay on top. The layout is built once per test; moving the pointer changes what
 * the existing frame reports, without another draw. Ids such as "row-play" occur in both rows, so
 * lookups name the row they search in.
 */
#include <gtest/gtest.h>

#include "view_fixture.hpp"

namespace quillora::ui {
namespace {

using testing::Layout;

const Hsla tint = rgb(0x336699);
const Hsla accent = rgb(0xff8800);

// Two rows with a hover background, a hover-revealed button (group "row") and a pointer cursor,
// and optionally an overlay backdrop over the second row.
Layout rows(bool overlay) {
    // The flag is captured by value, because the view runs after this function has returned.
    return Layout([overlay] {
        auto row = [](int i) {
            return div()
                .id("row-" + std::to_string(i))
                .group("row")
                .flex_row()
                .h(40)
                .hover(hovered().bg(tint))
                .text_color(rgb(0x000000))
                .child(text("Episode").id("title").flex_1().hover(hovered().text_color(accent)))
                .child(div()
                           .id("row-play")
                           .w(60)
                           .cursor_pointer()
                           .invisible()
                           .group_hover("row", hovered().visible()));
        };
        return div().size_full().child(row(0)).child(row(1)).when(overlay, [](Element& e) {
            e.child(div()
                        .id("backdrop")
                        .absolute()
                        .left(0)
                        .top(40)
                        .w(full())
                        .h(100)
                        .occlude()
                        .child(div().id("modal").m(10).h(20).hover(hovered().bg(accent))));
        });
    });
}

// Rows are 40 px high, so y 10 is in the first and y 50 in the second.
TEST(Hover, StylesFollowThePointer) {
    Layout l = rows(false);
    const Frame& frame = l.window.frame();
    EXPECT_FALSE(frame.find("row-0")->effective_background());
    EXPECT_FALSE(frame.find("row-play", "row-0")->is_visible());

    l.window.hover(Point{10, 10});
    EXPECT_EQ(frame.find("row-0")->effective_background(), tint);
    EXPECT_EQ(frame.find("title", "row-0")->effective_text_color(), accent);
    // The group reveals only the button of the hovered row; hidden, it still takes its place.
    EXPECT_TRUE(frame.find("row-play", "row-0")->is_visible());
    // Both rows use the group name "row", so a reveal has to stop at the nearest group and not
    // reach the other row.
    EXPECT_FALSE(frame.find("row-play", "row-1")->is_visible());
    EXPECT_EQ(frame.find("row-play", "row-1")->bounds().width, 60);
    EXPECT_FALSE(frame.find("row-1")->effective_background());
    EXPECT_EQ(frame.cursor(), CursorStyle::Arrow);

    // The title takes up the free width, which puts the 60 px button at the right end, under x
    // 380.
    l.window.hover(Point{380, 50});
    EXPECT_FALSE(frame.find("row-0")->effective_background());
    EXPECT_TRUE(frame.find("row-play", "row-1")->is_visible());
    EXPECT_EQ(frame.cursor(), CursorStyle::PointingHand);

    // No position means that the pointer has left the window.
    l.window.hover(std::nullopt);
    EXPECT_FALSE(frame.find("row-1")->effective_background());
    EXPECT_EQ(frame.cursor(), CursorStyle::Arrow);
}

TEST(Hover, HoverPaintsTheRefinedColours) {
    Layout l = rows(false);
    l.window.hover(Point{10, 10});
    // Low in the first row, which ends at y 40, and near its left edge, so the background is read
    // and not the title.
    const Rgba background = l.window.paint().pixel({5, 38});
    EXPECT_NEAR(background.r, tint.to_rgba().r, 0.02);
    EXPECT_NEAR(background.b, tint.to_rgba().b, 0.02);
}

TEST(Hover, AnOccludingOverlayKeepsThePointerFromWhatIsBelow) {
    Layout l = rows(true);
    const Frame& frame = l.window.frame();
    // The backdrop starts at y 40 and the modal lies 10 px inside it, from y 50 to 70. The point
    // is therefore over the modal and also over the second row's button.
    l.window.hover(Point{380, 60});
    EXPECT_FALSE(frame.find("row-1")->is_hovered());
    EXPECT_FALSE(frame.find("row-play", "row-1")->is_visible());
    EXPECT_EQ(frame.cursor(), CursorStyle::Arrow);
    EXPECT_TRUE(frame.find("modal")->is_hovered());
    EXPECT_EQ(frame.find("modal")->effective_background(), accent);

    // Above the overlay the rows behave as before.
    l.window.hover(Point{10, 10});
    EXPECT_TRUE(frame.find("row-0")->is_hovered());
}

TEST(Hover, SurvivesANewFrame) {
    Layout l = rows(false);
    l.window.hover(Point{10, 10});
    // The view is built anew here, so the hover must be found again from the pointer's kept
    // position.
    const Frame& next = l.window.draw();
    EXPECT_EQ(next.find("row-0")->effective_background(), tint);
}

}  // namespace
}  // namespace quillora::ui
