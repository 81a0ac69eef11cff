#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quillora::ui
