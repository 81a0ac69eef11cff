/*
 * Moves the pointer over a shared sample view, advances the executor's clock by hand and looks at
 * the tooltip in the window's frame. A tooltip waits for its delay, so a test that expects one
 * must hover first and then advance; checks that none shows advance as well, so that one still
 * waiting would be caught. Further tests cover its place, what dismisses it, its style and pixels,
 * and what assistive technology is told.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <chrono>
#include <string>

#include "view_fixture.hpp"

namespace quillora::ui {
namespace {

using namespace std::chrono_literals;
using testing::Layout;

// Long enough to be cut in a 160 px row and to need several lines in a tooltip; the tests rely on
// both.
const std::string kLong =
    "Field Notes from the Edge of the Map: Conversations with the People Who Walk the Last "
    "Unmapped Places on Earth, Season Two";

// A row holding a name that a narrow column cuts, a short name that fits, a button with a
// tooltip of its own over a row with another, and a box in the window's bottom right corner.
Layout sample(Size viewport = {400, 300}) {
    return Layout(
        [] {
            // Only the cut row takes clicks. That makes it something to press in one test and the
            // first accessible child, a button, in another. The short row uses the same kind of
            // tooltip, so the two differ in whether their text fits.
            return div()
                .size_full()
                .child(div()
                           .id("cut-row")
                           .w(px(160))
                           .h(px(24))
                           .tooltip_when_cut(kLong)
                           .on_click([](const ClickEvent&, EventContext&) {})
                           .child(text(kLong).id("cut-name").truncate()))
                .child(div()
                           .id("whole-row")
                           .w(px(160))
                           .h(px(24))
                           .tooltip_when_cut("Daily")
                           .child(text("Daily").truncate()))
                .child(div().id("outer").flex_row().h(px(24)).tooltip("Row").child(
                    div().id("inner").w(px(40)).h_full().tooltip("Button")))
                .child(
                    div().id("corner").absolute().right(px(0)).bottom(px(0)).size(px(20)).tooltip(
                        kLong));
        },
        viewport);
}

const Element* shown_tooltip(TestWindow& window) {
    // Null while none shows. The element belongs to the frame, so ask again after moving the
    // pointer, advancing the clock or pressing a key.
    return window.frame().tooltip();
}

TEST(Tooltip, ShowsTheWholeTextOnceThePointerRests) {
    Layout l = sample();
    // The row's tooltip depends on its name being cut, so without this the rest would prove
    // nothing.
    ASSERT_TRUE(l.at("cut-name").is_truncated());
    const Point on_row = l.bounds("cut-row").center();
    l.window.hover(on_row);
    EXPECT_EQ(shown_tooltip(l.window), nullptr) << "not before the delay";
    // The first 300 ms are too few and 700 ms in all are enough, so the default delay has to lie
    // between them.
    l.window.executor().advance(300ms);
    EXPECT_EQ(shown_tooltip(l.window), nullptr);
    l.window.executor().advance(400ms);
    const Element* tip = shown_tooltip(l.window);
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->id(), kTooltipId);
    EXPECT_EQ(tip->text_content(), kLong);
    // Wrapped at its widest, never cut.
    const Element* text = &tip->children().front();
    EXPECT_FALSE(text->is_truncated());
    EXPECT_GT(text->line_count(), 1u);
    EXPECT_LE(tip->bounds().width, l.window.window().tooltip_style().max_width);
    // Below the pointer.
    EXPECT_GT(tip->bounds().y, l.bounds("cut-row").center().y);

    // Moving within the element keeps it; leaving takes it away at once.
    l.window.hover(Point{on_row.x + 20, on_row.y});
    EXPECT_NE(shown_tooltip(l.window), nullptr);
    // An empty spot: it is below the rows and 80 px left of the corner box.
    l.window.hover(Point{300, 280});
    EXPECT_EQ(shown_tooltip(l.window), nullptr);
    // Longer than the delay, so a tooltip still waiting would have come up by now.
    l.window.executor().advance(1s);
    EXPECT_EQ(shown_tooltip(l.window), nullptr) << "leaving cancels the one waiting too";
}

TEST(Tooltip, WhenCutOnlyWhereTheTextIsCut) {
    Layout l = sample();
    l.window.hover(l.bounds("whole-row").center());
    l.window.executor().advance(1s);
    EXPECT_EQ(shown_tooltip(l.window), nullptr) << "a name that fits needs none";
}

TEST(Tooltip, TheTopmostElementUnderThePointerShowsItsOwn) {
    Layout l = sample();
    struct Case {
        const char* id;
        const char* text;
    };
    for (const Case c : {Case{"inner", "Button"}, Case{"outer", "Row"}}) {
        SCOPED_TRACE(c.id);
        const Bounds b = l.bounds(c.id);
        // Near the right edge, the point for the row lies past the 40 px button and so hits the
        // row alone, while the one for the button is still inside both.
        l.window.hover(Point{b.right() - 4, b.center().y});
        l.window.executor().advance(1s);
        const Element* tip = shown_tooltip(l.window);
        ASSERT_NE(tip, nullptr);
        EXPECT_EQ(tip->text_content(), c.text);
    }
}

TEST(Tooltip, StaysInsideTheWindow) {
    // The corner box presses the tooltip against the right and bottom edges at once; the narrower
    // window also leaves its long text less room to wrap in.
    for (const Size viewport : {Size{400, 300}, Size{220, 300}}) {
        SCOPED_TRACE(viewport.width);
        Layout l = sample(viewport);
        const Point corner = l.bounds("corner").center();
        l.window.hover(corner);
        l.window.executor().advance(1s);
        const Element* tip = shown_tooltip(l.window);
        ASSERT_NE(tip, nullptr);
        const Bounds b = tip->bounds();
        // Taken from the style in force, so the bounds follow a change of the default margin.
        const float margin = l.window.window().tooltip_style().edge_margin;
        EXPECT_GE(b.x, margin);
        EXPECT_GE(b.y, margin);
        EXPECT_LE(b.right(), viewport.width - margin);
        EXPECT_LE(b.bottom(), viewport.height - margin);
        EXPECT_LT(b.bottom(), corner.y) << "no room below: above the pointer";
        EXPECT_FALSE(tip->children().front().is_truncated());
    }
}

TEST(Tooltip, APressPutsItAwayUntilThePointerComesBack) {
    Layout l = sample();
    const Point on_row = l.bounds("cut-row").center();
    l.window.hover(on_row);
    l.window.executor().advance(1s);
    ASSERT_NE(shown_tooltip(l.window), nullptr);
    ASSERT_TRUE(l.window.click("cut-row"));
    EXPECT_EQ(shown_tooltip(l.window), nullptr);
    // 10 px from the centre of a 160 px row is still the same element, so this does not count as
    // coming back.
    l.window.hover(Point{on_row.x + 10, on_row.y});
    l.window.executor().advance(1s);
    EXPECT_EQ(shown_tooltip(l.window), nullptr) << "still on the element pressed";

    // Leaving first is what makes the next hover a new one and lifts the effect of the press.
    l.window.hover(Point{300, 280});
    l.window.hover(on_row);
    l.window.executor().advance(1s);
    EXPECT_NE(shown_tooltip(l.window), nullptr);
    ASSERT_TRUE(l.window.press("a"));
    EXPECT_EQ(shown_tooltip(l.window), nullptr) << "a key puts it away too";
}

TEST(Tooltip, FollowsTheAppearanceUntilTheViewSetsAStyle) {
    Layout l = sample();
    // No style has been set yet, so the window's own follows the appearance: a dark ground with
    // light text.
    l.window.window().set_appearance(Appearance::Dark);
    const TooltipStyle dark = l.window.window().tooltip_style();
    EXPECT_LT(dark.background.to_rgba().r, 0.5f);
    EXPECT_GT(dark.text.to_rgba().r, 0.5f);

    TooltipStyle mine;
    mine.background = rgb(0x204060);
    mine.delay = 100ms;
    l.window.window().set_tooltip_style(mine);
    l.window.hover(l.bounds("cut-row").center());
    // Enough for the 100 ms set above but not for the default delay, which is over 300 ms. That
    // the tooltip shows proves the new delay is used.
    l.window.executor().advance(150ms);
    const Element* tip = shown_tooltip(l.window);
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->effective_background(), mine.background);
    // Painted over the frame, in the whole window's paint and in a repaint of its area.
    const Bounds b = tip->bounds();
    // 3 px in from the left edge, to meet the background and not a letter.
    testing::expect_color(l.window.paint().pixel({b.x + 3, b.center().y}), rgb(0x204060));
    const Snapshot before_hiding = l.window.paint();
    l.window.hover(Point{300, 280});
    // No damage rectangle here stands for the whole window, not for nothing to paint.
    EXPECT_FALSE(l.window.window().damage()) << "its going paints the whole window again";
    Snapshot after = l.window.paint();
    // The bounds were copied while the tooltip showed, so the same spot can be looked at once it
    // has gone; tip must not be used any more.
    testing::expect_color(after.pixel({b.x + 3, b.center().y}), rgb(0xffffff));
    EXPECT_FALSE(after.same_pixels(before_hiding));
}

TEST(Tooltip, AScreenReaderHearsTheWholeText) {
    // Declared first, so it is in place before the view is built and outlives the layout.
    AccessibilityListener listening;
    Layout l = sample();
    QAccessibleInterface* root = l.window.window().accessible();
    ASSERT_NE(root, nullptr);
    // The cut row is a button named by its whole text; the others are no controls.
    ASSERT_GE(root->childCount(), 1);
    QAccessibleInterface* row = root->child(0);
    EXPECT_EQ(row->role(), QAccessible::Button);
    EXPECT_EQ(row->text(QAccessible::Name).toStdString(), kLong);
    EXPECT_EQ(row->text(QAccessible::Description), "") << "the name says it already";

    // A control showing only an icon takes its tooltip as its name; a named one as description.
    auto view = std::make_shared<testing::LambdaView>([] {
        return div()
            .size_full()
            .child(div()
                       .id("icon")
                       .size(px(16))
                       .tooltip("Mark as played")
                       .on_click([](const ClickEvent&, EventContext&) {}))
            .child(div()
                       .id("named")
                       .size(px(16))
                       .accessible_name("Queue")
                       .tooltip("Add to the end of the queue")
                       .on_click([](const ClickEvent&, EventContext&) {}));
    });
    // Made without Layout, so the test draws the first frame itself before it asks for the
    // accessible tree.
    TestWindow window(view, {200, 100});
    window.draw();
    QAccessibleInterface* content = window.window().accessible();
    ASSERT_EQ(content->childCount(), 2);
    // The icon has neither text nor a name of its own, so the tooltip steps in; the other control
    // keeps "Queue" and its tooltip becomes the extra description.
    EXPECT_EQ(content->child(0)->text(QAccessible::Name), "Mark as played");
    EXPECT_EQ(content->child(1)->text(QAccessible::Name), "Queue");
    EXPECT_EQ(content->child(1)->text(QAccessible::Description), "Add to the end of the queue");
}

}  // namespace
}  // namespace quillora::ui
