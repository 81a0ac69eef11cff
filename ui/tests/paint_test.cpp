#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "view_fixture.hpp"

namespace quillora::ui {
namespace {

using testing::expect_color;
using testing::Layout;

TEST(Paint, BordersCornersOpacityAndClipping) {
    Layout l([] {
        return div()
            .flex_row()
            .gap(10)
            .p(10)
            .child(div().size(40).bg(rgb(0x0000ff)).border(4).border_color(rgb(0xff0000)))
            .child(div().size(40).bg(rgb(0x0000ff)).border_l(6).border_color(rgb(0xff0000)))
            .child(div().size(40).rounded_full().bg(rgb(0x00ff00)))
            .child(div().size(40).bg(rgb(0x000000)).opacity(0.5f))
            .child(div().size(40).overflow_hidden().child(
                div().absolute().left(20).top(0).size(100).bg(rgb(0xff00ff))));
    });
    Snapshot shot = l.window.paint();
    expect_color(shot.pixel({11, 30}), rgb(0xff0000));   // border
    expect_color(shot.pixel({30, 30}), rgb(0x0000ff));   // inside it
    expect_color(shot.pixel({62, 30}), rgb(0xff0000));   // 6 px left border only
    expect_color(shot.pixel({98, 11}), rgb(0x0000ff));   // no top border there
    expect_color(shot.pixel({111, 11}), rgb(0xffffff));  // outside the circle's corner
    expect_color(shot.pixel({130, 30}), rgb(0x00ff00));
    expect_color(shot.pixel({170, 30}), {0.5f, 0.5f, 0.5f, 1});  // black at half opacity
    expect_color(shot.pixel({225, 30}), rgb(0xffffff));
    expect_color(shot.pixel({245, 30}), rgb(0xff00ff));
    expect_color(shot.pixel({255, 30}), rgb(0xffffff));  // clipped at the box's edge
}

TEST(Paint, CanvasGetsItsBoundsAfterLayoutAndPaints) {
    auto measured = std::make_shared<Bounds>();
    Layout l([measured] {
        return div()
            .flex_row()
            .p(20)
            .child(div().w(100))
            .child(canvas(
                       [](const Bounds& b, Painter& p) {
                           p.paint_quad(
                               Quad::filled({b.x, b.y, b.width / 2, b.height}, 0, rgb(0x00ff00)));
                       },
                       [measured](const Bounds& b) { *measured = b; })
                       .id("seek-bar")
                       .flex_1()
                       .h(20));
    });
    EXPECT_EQ(*measured, (Bounds{120, 20, 260, 20}));
    EXPECT_EQ(l.bounds("seek-bar"), *measured);
    Snapshot shot = l.window.paint();
    expect_color(shot.pixel({200, 30}), rgb(0x00ff00));
    expect_color(shot.pixel({300, 30}), rgb(0xffffff));
}

TEST(Paint, AKeptSnapshotIsPaintedOverFromWhiteAndFollowsTheWindowSize) {
    auto boxed = std::make_shared<bool>(true);
    Layout l([boxed] {
        return div().p(10).child(div().size(40).bg(rgb(*boxed ? 0x0000ff : 0xffffff)));
    });
    Snapshot kept = l.window.paint();
    expect_color(kept.pixel({20, 20}), rgb(0x0000ff));
    // The box goes: nothing of the earlier frame stays.
    *boxed = false;
    l.window.draw();
    l.window.paint(kept);
    expect_color(kept.pixel({20, 20}), rgb(0xffffff));
    // A larger window paints a larger picture.
    *boxed = true;
    l.window.resize({600, 400});
    l.window.draw();
    l.window.paint(kept);
    expect_color(kept.pixel({20, 20}), rgb(0x0000ff));
    expect_color(kept.pixel({590, 390}), rgb(0xffffff));
    EXPECT_EQ(kept.pixel({600, 400}).a, 0.0f) << "outside the picture";
}

// A view that asks for a frame of one part paints that part's area again and nothing else, and the
// picture it keeps comes out as a whole paint of the new frame would.
TEST(Paint, APartAskedForIsAllThatIsPaintedAgain) {
    struct Shown {
        std::uint32_t box = 0x0000ff;
        float filled = 0.25f;
        std::string clock = "0:01";
        float bar_height = 40;
    };
    auto shown = std::make_shared<Shown>();
    Layout l(
        [shown] {
            return div()
                .flex_col()
                .size_full()
                .child(div().id("box").m(10).size(60).bg(rgb(shown->box)))
                .child(div().flex_1())
                .child(div()
                           .id("bar")
                           .flex_row()
                           .items_center()
                           .gap(8)
                           .h(shown->bar_height)
                           .p_x(8)
                           .bg(rgb(0x202020))
                           .border_t(1)
                           .border_color(rgb(0x808080))
                           .text_color(rgb(0xffffff))
                           .child(text(shown->clock).id("clock"))
                           .child(canvas([filled = shown->filled](const Bounds& b, Painter& p) {
                                      p.paint_quad(
                                          Quad::filled({b.x, b.y, b.width * filled, b.height}, 2,
                                                       rgb(0x00ff00)));
                                  })
                                      .flex_1()
                                      .h(10)));
        },
        {400, 300});
    Snapshot kept = l.window.paint();
    const Bounds bar = l.bounds("bar");
    ASSERT_EQ(bar, (Bounds{0, 260, 400, 40}));

    // The clock and the bar move: the damage is the bar's area, and the kept picture painted
    // there is the new frame's picture.
    shown->clock = "0:02";
    shown->filled = 0.5f;
    l.view->notify_part("bar");
    EXPECT_TRUE(l.window.window().needs_render());
    EXPECT_EQ(l.window.window().damage(), (Bounds{-1, 259, 402, 42}));
    l.window.draw();
    EXPECT_EQ(l.window.window().damage(), (Bounds{-1, 259, 402, 42}));
    l.window.paint_damage(kept);
    EXPECT_TRUE(kept.same_pixels(l.window.paint()));
    expect_color(kept.pixel({100, 280}), rgb(0x00ff00));

    // Only the part is painted: a change elsewhere that the view did not ask for stays unseen.
    shown->box = 0xff0000;
    shown->filled = 0.75f;
    l.view->notify_part("bar");
    l.window.draw();
    l.window.paint_damage(kept);
    expect_color(kept.pixel({40, 40}), rgb(0x0000ff));
    expect_color(l.window.paint().pixel({40, 40}), rgb(0xff0000));

    // Frames that are whole again: a notify after a part, a part that the last frame lacks, and
    // a part that the new frame moves (the damage grows to the window when it is drawn).
    struct Case {
        const char* what;
        std::function<void()> ask;
    };
    const Case cases[] = {
        {"a notify after the part",
         [&] {
             l.view->notify_part("bar");
             l.view->notify();
         }},
        {"a part the frame lacks", [&] { l.view->notify_part("no-such-part"); }},
        {"a part that moves",
         [&] {
             shown->bar_height = 50;
             l.view->notify_part("bar");
         }},
    };
    for (const Case& c : cases) {
        c.ask();
        l.window.draw();
        EXPECT_EQ(l.window.window().damage(), std::nullopt) << c.what;
        l.window.paint_damage(kept);
        EXPECT_TRUE(kept.same_pixels(l.window.paint())) << c.what;
    }
}

}  // namespace
}  // namespace quillora::ui
