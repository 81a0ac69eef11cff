/*
 * Sends presses, releases, moves and wheel turns into small laid-out element trees and checks
 * which listeners hear them, and in what order. Listeners append to vectors that are compared
 * whole, so a surplus call fails a test just as a missing or misplaced one does; the wheel test
 * compares scroll offsets instead. Render callbacks and listeners hold references or `this` to the
 * state of their test, so that state is declared before the Layout and must stay in place while
 * the Layout lives.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "view_fixture.hpp"

namespace quillora::ui {
namespace {

using testing::Layout;

// root > outer > middle > inner, and an overlay: a later sibling of outer (painted above it)
// that covers part of middle but not inner.
//
//   outer   0,0   200x200      inner    40,40  40x40
//   middle  20,20 160x160      overlay 120,0  100x60
struct Nested {
    // The cases below fill this by position, stops first: {true, false} ends the bubbling at that
    // element, {false, true} lets it go on with the default prevented.
    struct Behaviour {
        bool stops = false;
        bool prevents = false;
    };
    // Keyed by the names given to box(). A name without an entry neither stops nor prevents.
    std::map<std::string, Behaviour> behaviour;
    bool overlay_occludes = false;
    std::vector<std::string> seen;  // names in call order, "!" when the default was prevented

    // The listener takes its own copy of the name but reaches the log and the behaviours through
    // `this`, so a Nested must not be moved or destroyed while a Layout made from it is in use.
    Element box(std::string name) {
        return div().id(name).on_mouse_down(
            MouseButton::Left, [this, name](const MouseDownEvent&, EventContext& cx) {
                // Read before this element applies its own behaviour, so the mark tells what
                // earlier listeners did. When inner prevents the default, the log is "inner",
                // "middle!", "outer!", "root!", with no mark on inner itself.
                seen.push_back(cx.default_prevented() ? name + "!" : name);
                // operator[] adds a default entry for a name that has none, which is why a case
                // needs to list only the elements that do something special.
                const Behaviour b = behaviour[name];
                if (b.prevents) cx.prevent_default();
                if (b.stops) cx.stop_propagation();
            });
    }

    Layout make() {
        return Layout(
            [this] {
                // The padding of 20 on outer and on middle gives the offsets in the drawing above:
                // middle starts at 20,20 and inner at 40,40. The overlay spans x 120 to 220, so it
                // also sticks out 20 past outer's right edge.
                return box("root")
                    .size_full()
                    .child(box("outer").w(200).h(200).p(20).child(
                        box("middle").p(20).flex_grow().child(box("inner").size(40))))
                    .child(box("overlay").absolute().left(120).top(0).w(100).h(60).when(
                        overlay_occludes, [](Element& e) { e.occlude(); }));
            },
            {400, 300});
    }
};

TEST(MouseInput, PressesBubbleFromTheTopmostElementInPaintOrder) {
    // The first point is the centre of inner, clear of the overlay. The second lies in the overlay
    // and in middle (y 20 to 180) but above inner, which starts at y 40.
    const Point on_inner{60, 60}, on_overlay{150, 30};
    struct Case {
        const char* name;
        Point at;
        std::map<std::string, Nested::Behaviour> behaviour;
        bool occludes;
        std::vector<std::string> seen;
    };
    // Without occlusion, a press on the overlay goes on to middle and outer, which are not its
    // ancestors but lie under the same point. With occlusion even root, the overlay's own parent,
    // hears nothing, because root is painted before it.
    const Case cases[] = {
        {"innermost first, then outwards",
         on_inner,
         {},
         false,
         {"inner", "middle", "outer", "root"}},
        {"a middle element stops",
         on_inner,
         {{"middle", {true, false}}},
         false,
         {"inner", "middle"}},
        {"the innermost stops", on_inner, {{"inner", {true, false}}}, false, {"inner"}},
        {"an overlay comes before what it covers",
         on_overlay,
         {},
         false,
         {"overlay", "middle", "outer", "root"}},
        {"the overlay stops", on_overlay, {{"overlay", {true, false}}}, false, {"overlay"}},
        {"outer elements read the default prevented",
         on_inner,
         {{"inner", {false, true}}},
         false,
         {"inner", "middle!", "outer!", "root!"}},
        {"an occluding overlay hides everything painted before it",
         on_overlay,
         {},
         true,
         {"overlay"}},
        {"outside every element but the root", {300, 250}, {}, false, {"root"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each case keeps the log and the behaviours of one case out of the
        // next. Both settings are made before make(), since the render callback reads the
        // occlusion flag while it builds the tree.
        Nested n;
        n.behaviour = c.behaviour;
        n.overlay_occludes = c.occludes;
        Layout l = n.make();
        l.window.mouse_down(c.at);
        // Ends the press. Only press listeners write to the log, so the release adds no entry.
        l.window.mouse_up(c.at);
        EXPECT_EQ(n.seen, c.seen);
    }
}

// A row that the user can click, holding a button that handles its own press and click.
struct Row {
    std::vector<std::string> clicks;
    // Filled by the row's click listener alone, so a click that the button keeps to itself leaves
    // no count here.
    std::vector<int> counts;
    // Read when the press arrives, not when the tree is built, so a test can flip it between two
    // presses without drawing a new frame.
    bool button_stops_press = true;
    int renders = 0;

    Layout make() {
        return Layout(
            [this] {
                ++renders;
                return div().size_full().child(
                    div()
                        .id("row")
                        .flex_row()
                        .h(40)
                        .w(300)
                        .on_click([this](const ClickEvent& e, EventContext&) {
                            clicks.push_back("row");
                            // The count belongs to the press that began the click and is carried
                            // along in the click event.
                            counts.push_back(e.down.click_count);
                        })
                        .child(div().id("label").w(100).h(40))
                        .child(div()
                                   .id("button")
                                   .size(40)
                                   .on_mouse_down(MouseButton::Left,
                                                  [this](const MouseDownEvent&, EventContext& cx) {
                                                      if (button_stops_press) cx.stop_propagation();
                                                  })
                                   .on_click([this](const ClickEvent&, EventContext& cx) {
                                       clicks.push_back("button");
                                       // Keeps the button's click from bubbling on to the row,
                                       // which would otherwise add "row" after "button".
                                       cx.stop_propagation();
                                   })));
            },
            {400, 300});
    }
};

TEST(MouseInput, ClicksNeedThePressAndTheReleaseOnTheElement) {
    Row r;
    Layout l = r.make();
    ASSERT_TRUE(l.window.click("label"));
    ASSERT_TRUE(l.window.click("button"));
    EXPECT_EQ(r.clicks, (std::vector<std::string>{"row", "button"}));

    // Pressed on the row, released away from it: no click.
    r.clicks.clear();
    l.window.advance_clock(std::chrono::seconds(1));
    // Label and row both cover this point. The release at y 200 is well below the row, which is 40
    // tall.
    l.window.mouse_down({50, 20});
    l.window.mouse_up({50, 200});
    EXPECT_TRUE(r.clicks.empty());

    // Pressed on the button and released beside it on the row: the button had the press but not
    // the release, and the row never saw the press.
    l.window.mouse_down({120, 20});
    l.window.mouse_up({50, 20});
    EXPECT_TRUE(r.clicks.empty());

    // Once the button lets the press through, the row clicks around it.
    r.button_stops_press = false;
    // The button spans x 100 to 140, so it gets this press, and the release at x 50 falls on the
    // label. Only the row contains both points, so only "row" is logged.
    l.window.mouse_down({120, 20});
    l.window.mouse_up({50, 20});
    EXPECT_EQ(r.clicks, std::vector<std::string>{"row"});
}

TEST(MouseInput, AClickSurvivesAFrameDrawnBetweenPressAndRelease) {
    Row r;
    Layout l = r.make();
    auto view = l.view;
    l.window.window().frame();
    // Taken just before the press, so that a higher count at the end proves the tree was rebuilt
    // in between. The render callback makes new elements each time, so the click must be matched
    // across two different trees.
    const int before = r.renders;
    l.window.mouse_down({50, 20});
    view->notify();  // what a press listener does when it changes the view
    l.window.mouse_up({50, 20});
    EXPECT_GT(r.renders, before);
    EXPECT_EQ(r.clicks, std::vector<std::string>{"row"});
}

TEST(MouseInput, PressesCloseTogetherCountAsDoubleAndTripleClicks) {
    Row r;
    Layout l = r.make();
    // The clock is not moved between these clicks, so they form one series and count 1, 2, 3. The
    // two seconds that follow end the series, and the fourth click counts as 1 again.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(l.window.click("label"));
    l.window.advance_clock(std::chrono::seconds(2));
    ASSERT_TRUE(l.window.click("label"));
    EXPECT_EQ(r.counts, (std::vector<int>{1, 2, 3, 1}));
}

TEST(MouseInput, RightPressesReachOnlyRightButtonListeners) {
    std::vector<std::string> seen;
    Layout l(
        [&] {
            return div().size_full().child(
                div()
                    .id("show")
                    .size(50)
                    .on_mouse_down(MouseButton::Right,
                                   [&](const MouseDownEvent& e, EventContext&) {
                                       // The cast drops the decimals that std::to_string would
                                       // write for a floating-point value. The expected 25 is the
                                       // middle of the 50 wide box, where right_press() puts the
                                       // pointer.
                                       seen.push_back("right at " +
                                                      std::to_string(int(e.position.x)));
                                   })
                    .on_mouse_down(
                        MouseButton::Left,
                        [&](const MouseDownEvent&, EventContext&) { seen.push_back("left"); })
                    .on_click([&](const ClickEvent&, EventContext&) { seen.push_back("click"); }));
        },
        {200, 200});
    ASSERT_TRUE(l.window.right_press("show"));
    // Comparing the whole log also shows that the right press set off neither the left listener
    // nor the click listener.
    EXPECT_EQ(seen, std::vector<std::string>{"right at 25"});
    EXPECT_FALSE(l.window.right_press("missing"));
}

// The seek bar starts a drag on press; the root follows the pointer and ends the drag on the
// release, wherever it happens.
TEST(MouseInput, ADragThatEndsOutsideTheWindowStillReachesTheRoot) {
    std::vector<std::string> seen;
    bool dragging = false;
    Layout l(
        [&] {
            return div()
                .id("root")
                .size_full()
                .on_mouse_move([&](const MouseMoveEvent& e, EventContext&) {
                    // Moves count only between a press on the bar and the release, so the flag,
                    // not the pointer's position, decides whether a drag is going on.
                    if (!dragging) return;
                    seen.push_back(
                        fmt::format("move {} {}", e.position.x,
                                    e.pressed_button == MouseButton::Left ? "held" : "free"));
                })
                .on_mouse_up(MouseButton::Left,
                             [&](const MouseUpEvent& e, EventContext&) {
                                 seen.push_back(fmt::format("up {}", e.position.x));
                                 // The flag is cleared here and in the outside listener as well,
                                 // because a release reaches only one of the two. If either left
                                 // it set, later moves would still be logged as part of the drag.
                                 dragging = false;
                             })
                .on_mouse_up_outside(MouseButton::Left,
                                     [&](const MouseUpEvent& e, EventContext&) {
                                         seen.push_back(fmt::format("up outside {}", e.position.x));
                                         dragging = false;
                                     })
                .child(div()
                           .id("seek-bar")
                           .absolute()
                           .left(100)
                           .top(100)
                           .w(200)
                           .h(10)
                           .on_mouse_down(MouseButton::Left,
                                          [&](const MouseDownEvent&, EventContext& cx) {
                                              cx.stop_propagation();
                                              dragging = true;
                                          }));
        },
        {400, 300});
    l.window.mouse_down({150, 105});
    l.window.mouse_move({350, 105});  // past the bar's end, still in the window
    l.window.mouse_move({500, 105});  // out of the window: nothing is under the pointer
    l.window.mouse_up({520, 105});
    // The bar ends at x 300, so the move to 350 is heard by the root, not because the pointer is
    // on the bar. The move to 500 lies beyond the 400 wide window and leaves no entry, yet the
    // release at 520 still arrives.
    EXPECT_EQ(seen, (std::vector<std::string>{"move 350 held", "up outside 520"}));
    EXPECT_FALSE(dragging);

    // A release inside the window reaches the root's own release listener.
    seen.clear();
    l.window.mouse_down({150, 105});
    l.window.mouse_up({390, 105});
    EXPECT_EQ(seen, std::vector<std::string>{"up 390"});
}

TEST(MouseInput, HoverListenersHearTheEnterAndTheLeave) {
    std::vector<std::string> seen;
    // Each listener copies its id, since the parameter is gone once box() returns. The boxes span
    // x 0 to 50 and 100 to 150, so the pointer is never in both.
    auto box = [&](std::string id, float left) {
        return div().id(id).absolute().left(left).top(0).size(50).on_hover(
            [&seen, id](bool hovered) { seen.push_back(id + (hovered ? " in" : " out")); });
    };
    Layout l([&] { return div().size_full().child(box("a", 0)).child(box("b", 100)); }, {200, 100});
    ASSERT_TRUE(l.window.hover("a"));
    l.window.hover(Point{30, 30});  // moving within it changes nothing
    ASSERT_TRUE(l.window.hover("b"));
    // No position means that the pointer is over nothing, which gives b its leave. The log also
    // fixes the order of a direct change: "a out" comes before "b in".
    l.window.hover(std::nullopt);
    EXPECT_EQ(seen, (std::vector<std::string>{"a in", "a out", "b in", "b out"}));
}

TEST(MouseInput, ClickableRangesOfATextNeedPressAndReleaseInOneRange) {
    std::vector<std::size_t> clicked;
    Layout l(
        [&] {
            // Without wrapping, the text is one line, and as an item of a row its box is as wide
            // as that line. Points 2 inside the left and right edges therefore fall on the first
            // and the last letter.
            return div().flex_row().items_start().child(
                text("aaaa bbbb")
                    .id("notes")
                    .whitespace_nowrap()
                    .on_click_ranges({{0, 4}, {5, 9}}, [&](std::size_t range, EventContext&) {
                        // The listener gets the index of the range in the list, not a position in
                        // the text. The ranges leave out their end, so the space at 4 belongs to
                        // neither {0, 4} nor {5, 9}.
                        clicked.push_back(range);
                    }));
        },
        {400, 100});
    const Bounds b = l.bounds("notes");
    const Point first{b.x + 2, b.center().y}, second{b.right() - 2, b.center().y};
    l.window.mouse_down(second);
    l.window.mouse_up(second);
    l.window.mouse_down(first);
    l.window.mouse_up(second);  // pressed in one range, released in the other
    l.window.mouse_down(first);
    l.window.mouse_up(first);
    // The second range was clicked first, hence 1 before 0. The mixed press and release adds
    // nothing between them.
    EXPECT_EQ(clicked, (std::vector<std::size_t>{1, 0}));
}

// An outer scrolling box (no handle) holds an inner one (with a handle) and five rows.
TEST(MouseInput, TheWheelScrollsTheInnermostContainerThatCanStillMove) {
    // The inner content is 10 rows of 20, 200 in a box of 50, so it can scroll by 150. The outer
    // content is the inner box plus 5 rows of 40, 250 in a box of 100, which also gives 150. The
    // items do not shrink, and these ranges depend on their full heights.
    ScrollHandle inner;
    bool prevent = false;
    Layout l(
        [&] {
            auto rows = [](std::string prefix, int count, float height) {
                std::vector<Element> out;
                for (int i = 0; i < count; ++i)
                    out.push_back(div().id(prefix + std::to_string(i)).h(height).flex_shrink_0());
                return out;
            };
            return div().size_full().child(
                div()
                    .id("outer")
                    .h(100)
                    .overflow_y_scroll()
                    .on_scroll_wheel([&](const ScrollWheelEvent&, EventContext& cx) {
                        if (prevent) cx.prevent_default();
                    })
                    .child(div()
                               .id("inner")
                               .h(50)
                               .flex_shrink_0()
                               .overflow_y_scroll()
                               .track_scroll(inner)
                               .children(rows("inner-", 10, 20)))
                    .children(rows("outer-", 5, 40)));
        },
        {200, 200});
    const Point over_inner{50, 25};
    // With no handle on the outer box, its offset is read from the inner box, which starts at y 0
    // and moves up as the outer one scrolls. The element is looked up anew on each call, so the
    // value comes from the current frame.
    auto outer_offset = [&] { return l.window.frame().find("inner")->bounds().y; };

    l.window.scroll_wheel(over_inner, -100);
    EXPECT_FLOAT_EQ(inner.offset().y, -100);
    // Only 50 of these 100 can be used. The rest is dropped and not handed to the outer box, which
    // stays at 0 until a turn finds the inner box already at its end.
    l.window.scroll_wheel(over_inner, -100);  // stops at the inner end
    EXPECT_FLOAT_EQ(inner.offset().y, -150);
    EXPECT_FLOAT_EQ(outer_offset(), 0);
    l.window.scroll_wheel(over_inner, -100);  // the inner cannot move: the outer takes it
    EXPECT_FLOAT_EQ(outer_offset(), -100);
    // The inner box has moved up out of view, so this point is over one of the outer rows. From
    // -100 only 50 are left to scroll, and the offset stops at -150.
    l.window.scroll_wheel({50, 90}, -500);  // the outer stops at its end, and keeps its place
    EXPECT_FLOAT_EQ(outer_offset(), -150);
    l.window.draw();
    EXPECT_FLOAT_EQ(outer_offset(), -150);

    prevent = true;  // a listener that prevents the default keeps everything in place
    // Upwards there is room, so without the listener this turn would bring the offset from -150 to
    // -50.
    l.window.scroll_wheel({50, 90}, 100);
    EXPECT_FLOAT_EQ(outer_offset(), -150);
}

}  // namespace
}  // namespace quillora::ui
