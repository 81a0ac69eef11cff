#include <gtest/gtest.h>

#include "view_fixture.hpp"

namespace quillora::ui {
namespace {

using testing::expect_color;
using testing::Layout;

void expect_bounds(const Bounds& actual, Bounds expected) {
    EXPECT_FLOAT_EQ(actual.x, expected.x);
    EXPECT_FLOAT_EQ(actual.y, expected.y);
    EXPECT_FLOAT_EQ(actual.width, expected.width);
    EXPECT_FLOAT_EQ(actual.height, expected.height);
}

Element box(std::string id) {
    return div().id(std::move(id));
}

const std::string long_text =
    "A title long enough that it can never fit on one line of a narrow row in the sidebar";

TEST(FlexLayout, GrowSharesFreeSpaceAndFreezesAtMaximum) {
    Layout l([] {
        return div().child(div()
                               .flex_row()
                               .w(300)
                               .h(50)
                               .child(box("a").flex_basis(100).flex_grow())
                               .child(box("b").flex_basis(100).flex_grow().max_w(105))
                               .child(box("c").flex_basis(50).flex_grow(2)));
    });
    // b stops at its maximum; the 45 px left go to a and c in the ratio 1 : 2.
    expect_bounds(l.bounds("a"), {0, 0, 115, 50});
    expect_bounds(l.bounds("b"), {115, 0, 105, 50});
    expect_bounds(l.bounds("c"), {220, 0, 80, 50});
}

TEST(FlexLayout, ShrinkWeighsBasisAndRespectsMinimumAndZeroShrink) {
    Layout l([] {
        return div()
            .child(div()
                       .flex_row()
                       .w(300)
                       .h(10)
                       .child(box("a").flex_basis(150))
                       .child(box("b").flex_basis(150).min_w(120))
                       .child(box("c").flex_basis(100).flex_shrink_0()))
            .child(div()
                       .flex_row()
                       .w(200)
                       .h(10)
                       .child(box("d").flex_basis(100))
                       .child(box("e").flex_basis(300)));
    });
    expect_bounds(l.bounds("a"), {0, 0, 80, 10});
    expect_bounds(l.bounds("b"), {80, 0, 120, 10});
    expect_bounds(l.bounds("c"), {200, 0, 100, 10});
    // Shrinking is proportional to the basis: 200 px of overflow split 1 : 3.
    EXPECT_FLOAT_EQ(l.bounds("d").width, 50);
    EXPECT_FLOAT_EQ(l.bounds("e").width, 150);
}

TEST(FlexLayout, NestedRowsAndColumns) {
    Layout l(
        [] {
            return div()
                .id("root")
                .p(10)
                .gap(10)
                .child(div()
                           .id("header")
                           .flex_row()
                           .h(40)
                           .gap(5)
                           .child(box("logo").w(50))
                           .child(box("title").flex_1())
                           .child(box("close").w(30)))
                .child(div()
                           .id("body")
                           .flex_row()
                           .flex_1()
                           .gap(10)
                           .child(div()
                                      .id("sidebar")
                                      .w(100)
                                      .gap(4)
                                      .child(box("item-0").h(20))
                                      .child(box("item-1").h(20))
                                      .child(box("item-2").h(20)))
                           .child(div()
                                      .id("main")
                                      .flex_1()
                                      .child(box("toolbar").h(30))
                                      .child(box("content").flex_1())));
        },
        {400, 300});
    expect_bounds(l.bounds("header"), {10, 10, 380, 40});
    expect_bounds(l.bounds("logo"), {10, 10, 50, 40});
    expect_bounds(l.bounds("title"), {65, 10, 290, 40});
    expect_bounds(l.bounds("close"), {360, 10, 30, 40});
    expect_bounds(l.bounds("body"), {10, 60, 380, 230});
    expect_bounds(l.bounds("sidebar"), {10, 60, 100, 230});
    expect_bounds(l.bounds("item-2"), {10, 108, 100, 20});
    expect_bounds(l.bounds("main"), {120, 60, 270, 230});
    expect_bounds(l.bounds("toolbar"), {120, 60, 270, 30});
    expect_bounds(l.bounds("content"), {120, 90, 270, 200});
}

TEST(FlexLayout, GapsSkipHiddenChildren) {
    Layout l([] {
        return div()
            .child(div()
                       .flex_row()
                       .gap(10)
                       .child(box("a").size(20))
                       .child(box("b").size(20).hidden())
                       .child(box("c").size(20)))
            .child(div()
                       .id("column")
                       .h(100)
                       .justify_between()
                       .child(box("top").h(10).hidden())
                       .child(box("first").h(10))
                       .child(box("last").h(10))
                       .child(box("bottom").h(10).hidden()));
    });
    EXPECT_FLOAT_EQ(l.bounds("c").x, 30);
    EXPECT_EQ(l.window.frame().find("b"), nullptr);
    // Hidden children take no part in the spacing either.
    EXPECT_FLOAT_EQ(l.bounds("first").y, 20);
    EXPECT_FLOAT_EQ(l.bounds("last").y, 110);
}

TEST(FlexLayout, AlignmentJustificationMarginsAndPadding) {
    Layout l([] {
        return div()
            .child(div()
                       .flex_row()
                       .w(300)
                       .h(100)
                       .items_center()
                       .justify_between()
                       .child(box("a").size(20))
                       .child(box("b").size(20))
                       .child(box("c").size(20).self_end()))
            .child(div().flex_row().w(300).h(50).justify_center().child(
                box("centred").w(100).mt(5).mb(5)))
            .child(div().id("padded").w(300).p(8).border(2).child(box("inner").h(10).m_x(4)));
    });
    expect_bounds(l.bounds("a"), {0, 40, 20, 20});
    expect_bounds(l.bounds("b"), {140, 40, 20, 20});
    expect_bounds(l.bounds("c"), {280, 80, 20, 20});
    // Stretched across the row's height less the margins.
    expect_bounds(l.bounds("centred"), {100, 105, 100, 40});
    expect_bounds(l.bounds("padded"), {0, 150, 300, 30});
    expect_bounds(l.bounds("inner"), {14, 160, 272, 10});
}

TEST(FlexLayout, FractionsAndLimits) {
    Layout l([] {
        return div()
            .flex_row()
            .size_full()
            .child(box("half").w(frac(0.5f)).h(frac(0.25f)))
            .child(box("limited").w(full()).max_w(150).min_h(60));
    });
    expect_bounds(l.bounds("half"), {0, 0, 200, 75});
    EXPECT_FLOAT_EQ(l.bounds("limited").width, 150);
    EXPECT_FLOAT_EQ(l.bounds("limited").height, 300);
}

TEST(FlexLayout, WrappingRowsBreakIntoLines) {
    Layout l([] {
        std::vector<Element> items;
        for (int i = 0; i < 5; ++i)
            items.push_back(box("w" + std::to_string(i)).w(40).h(20));
        return div().child(
            div().id("wrap").flex_row().flex_wrap().w(100).gap(10).children(std::move(items)));
    });
    expect_bounds(l.bounds("w1"), {50, 0, 40, 20});
    expect_bounds(l.bounds("w2"), {0, 30, 40, 20});
    expect_bounds(l.bounds("w4"), {0, 60, 40, 20});
    EXPECT_FLOAT_EQ(l.bounds("wrap").height, 80);
}

TEST(FlexLayout, MinWidthZeroLetsTextShrinkInARow) {
    // A one-line title beside a fixed badge, directly and inside a column (as in list rows): the
    // row only cuts the title when every flex item between them may shrink below its content.
    Layout l([] {
        auto row = [](std::string id, bool shrinkable) {
            return div()
                .id(std::move(id))
                .flex_row()
                .w(200)
                .child(div().w(50).h(10).flex_shrink_0())
                .child(div()
                           .flex_1()
                           .when(shrinkable, [](Element& e) { e.min_w_0(); })
                           .child(text(long_text).truncate()));
        };
        return div().text_size(13).child(row("rigid", false)).child(row("shrinking", true));
    });
    const Element& rigid = *l.window.frame().find("rigid");
    const Element& cut = *l.window.frame().find("shrinking");
    const Element& rigid_text = rigid.children()[1].children()[0];
    const Element& cut_text = cut.children()[1].children()[0];

    EXPECT_GT(rigid_text.bounds().width, 150);
    EXPECT_FALSE(rigid_text.is_truncated());
    EXPECT_FLOAT_EQ(cut_text.bounds().width, 150);
    EXPECT_FLOAT_EQ(cut_text.bounds().x, 50);
    EXPECT_TRUE(cut_text.is_truncated());
    EXPECT_EQ(cut_text.line_count(), 1u);
}

TEST(FlexLayout, WrappingTextGrowsItsColumnAndPushesSiblingsDown) {
    Layout l([] {
        return div().child(div()
                               .w(120)
                               .text_size(12)
                               .line_height(px(16))
                               .child(text(long_text).id("t"))
                               .child(box("below").h(5)));
    });
    const Element& t = l.at("t");
    EXPECT_GT(t.line_count(), 3u);
    EXPECT_FLOAT_EQ(t.bounds().height, 16.0f * static_cast<float>(t.line_count()));
    EXPECT_FLOAT_EQ(l.bounds("below").y, t.bounds().bottom());
}

TEST(FlexLayout, LineClampAndEllipsis) {
    Layout l([] {
        return div().child(
            div()
                .w(150)
                .text_size(12)
                .line_height(px(16))
                .child(div().h(80).child(text(long_text).id("clamped").line_clamp(2)))
                .child(text(long_text).id("cut").truncate())
                .child(text("Short").id("short").truncate())
                .child(text("first line\nsecond line").id("breaks")));
    });
    const Element& clamped = l.at("clamped");
    EXPECT_EQ(clamped.line_count(), 2u);
    EXPECT_TRUE(clamped.is_truncated());
    EXPECT_FLOAT_EQ(clamped.bounds().height, 32);
    const Element& cut = l.at("cut");
    EXPECT_EQ(cut.line_count(), 1u);
    EXPECT_TRUE(cut.is_truncated());
    EXPECT_FLOAT_EQ(cut.bounds().height, 16);
    EXPECT_FALSE(l.at("short").is_truncated());
    EXPECT_EQ(l.at("breaks").line_count(), 2u);

    // Nothing below the clamp is painted: the third line's band stays blank.
    Snapshot shot = l.window.paint();
    bool inked = false;
    for (float x = 0; x < 150; x += 1) {
        for (float y = 33; y < 47; y += 1) {
            const Rgba p = shot.pixel({x, y});
            inked = inked || p.r < 0.9f;
        }
    }
    EXPECT_FALSE(inked);
}

TEST(FlexLayout, AbsoluteChildrenSitInTheParentsPaddingBoxAndPaintAbove) {
    Layout l(
        [] {
            return div()
                .id("root")
                .size_full()
                .border(5)
                .p(20)
                .child(box("content").h(100).bg(rgb(0x0000ff)))
                .child(box("backdrop").absolute().inset_0().bg(rgb(0x00ff00)))
                .child(box("menu").absolute().left(350).top(20).w(100).h(40))
                .child(box("corner").absolute().right(10).bottom(10).size(50).bg(rgb(0xff0000)));
        },
        {400, 300});
    expect_bounds(l.bounds("content"), {25, 25, 350, 100});
    expect_bounds(l.bounds("backdrop"), {5, 5, 390, 290});
    expect_bounds(l.bounds("menu"), {355, 25, 100, 40});
    expect_bounds(l.bounds("corner"), {335, 235, 50, 50});

    Snapshot shot = l.window.paint();
    expect_color(shot.pixel({50, 50}), rgb(0x00ff00));
    expect_color(shot.pixel({360, 260}), rgb(0xff0000));
}

TEST(FlexLayout, ScrollingColumnClampsItsHeightAndScrollsAChildIntoView) {
    ScrollHandle handle;
    Layout l([handle] {
        std::vector<Element> rows;
        for (int i = 0; i < 5; ++i)
            rows.push_back(box("r" + std::to_string(i)).h(40));
        return div().child(
            div().id("list").max_h(100).overflow_y_scroll().track_scroll(handle).children(
                std::move(rows)));
    });
    EXPECT_FLOAT_EQ(l.bounds("list").height, 100);
    EXPECT_FLOAT_EQ(l.at("list").content_size().height, 200);
    EXPECT_FLOAT_EQ(handle.max_offset().y, 100);
    EXPECT_FLOAT_EQ(handle.viewport_height(), 100);

    handle.scroll_to_item(3);
    l.window.draw();
    EXPECT_FLOAT_EQ(handle.offset().y, -60);
    EXPECT_FLOAT_EQ(l.bounds("r3").y, 60);
    EXPECT_FLOAT_EQ(l.bounds("r0").y, -60);
    // The child beneath is cut by the container.
    EXPECT_FLOAT_EQ(l.at("r0").visible_bounds().height, 0);

    // Offsets beyond the content are clamped at the next layout.
    handle.set_offset({0, -500});
    l.window.draw();
    EXPECT_FLOAT_EQ(handle.offset().y, -100);
    handle.set_offset({0, 30});
    l.window.draw();
    EXPECT_FLOAT_EQ(handle.offset().y, 0);

    // A child is also found by its id; an id no child has leaves the offset alone.
    handle.scroll_to_child("r2", ScrollStrategy::Top);
    l.window.draw();
    EXPECT_FLOAT_EQ(handle.offset().y, -80);
    handle.scroll_to_child("r9", ScrollStrategy::Top);
    l.window.draw();
    EXPECT_FLOAT_EQ(handle.offset().y, -80);
}

TEST(FlexLayout, AnElementInsideAChildIsScrolledIntoViewItself) {
    // A 100 px view over a 40 px box and a 300 px section holding, under 10 px of padding, a
    // 200 px block, a 30 px button, and a row of a 50 px field and a 20 px button beside it.
    ScrollHandle handle;
    Layout l([handle] {
        return div().child(div()
                               .id("list")
                               .max_h(100)
                               .overflow_y_scroll()
                               .track_scroll(handle)
                               .child(box("top").h(40))
                               .child(div()
                                          .id("section")
                                          .flex_col()
                                          .h(300)
                                          .p(10)
                                          .child(box("block").h(200))
                                          .child(div().child(box("button").h(30)))
                                          .child(div()
                                                     .id("row")
                                                     .flex_row()
                                                     .items_center()
                                                     .child(box("field").h(50))
                                                     .child(box("small").h(20)))));
    });
    // Shown as little scrolling as brings the button in whole: its bottom at the view's.
    handle.scroll_to_child("button");
    l.window.draw();
    EXPECT_FLOAT_EQ(handle.offset().y, -(40 + 10 + 200 + 30 - 100));
    EXPECT_FLOAT_EQ(l.bounds("button").bottom(), 100);
    // Already in view, it moves nothing; above the view, its top comes to the view's top.
    handle.scroll_to_child("button");
    l.window.draw();
    EXPECT_FLOAT_EQ(handle.offset().y, -180);
    handle.scroll_to_child("block");
    l.window.draw();
    EXPECT_FLOAT_EQ(handle.offset().y, -50);
    // What stands beside it comes with it: the row it lies in shows whole.
    handle.scroll_to_child("small");
    l.window.draw();
    EXPECT_FLOAT_EQ(l.bounds("row").bottom(), 100);
    EXPECT_FLOAT_EQ(handle.offset().y, -(40 + 10 + 200 + 30 + 50 - 100));
    // A child of the id is the child itself, not what lies inside it.
    handle.scroll_to_child("section", ScrollStrategy::Top);
    l.window.draw();
    EXPECT_FLOAT_EQ(handle.offset().y, -40);
}

TEST(Layout, AScrollerShowingWholeLinesRestsWhereItsTopCutsNothing) {
    // A 100 px view over a 20 px line, a painted 30 px box, a four-line text (20 px lines), a
    // box taller than the view and a last line.
    ScrollHandle handle;
    Layout l(
        [&] {
            return div().size_full().child(div()
                                               .id("view")
                                               .h(px(100))
                                               .overflow_y_scroll()
                                               .show_whole_lines()
                                               .track_scroll(handle)
                                               .text_size(10)
                                               .line_height(px(20))
                                               .child(text("one").id("one"))
                                               .child(div().id("box").h(px(30)).bg(rgb(0x336699)))
                                               .child(div().child(text("a\nb\nc\nd").id("para")))
                                               .child(div().id("tall").h(px(300)).bg(rgb(0x996633)))
                                               .child(text("last").id("last")));
        },
        {200, 200});
    struct Case {
        float asked;        // scrolled this far, from where the case before rested
        float rested;       // where it rests
        float top, bottom;  // where in the view its children may show
    };
    // The line at 0..20, the box at 20..50, the paragraph at 50..130, the tall box at 130..430
    // and the last line at 430..450: the content ends 350 down.
    const Case cases[] = {
        {0, 0, 0, 90},         // the paragraph's third line would be cut below
        {-15, -20, 0, 90},     // down into the line: on to the box
        {-60, -70, 0, 100},    // down into the paragraph's first line: on to its second
        {-55, -50, 0, 100},    // back up into it: it shows whole
        {-150, -150, 0, 100},  // inside the tall box, which may be cut
        {-350, -350, 0, 100},  // the end: the tall box's foot and the last line
        {-340, -340, 0, 90},   // up inside the tall box; the last line would be cut below
    };
    for (const Case c : cases) {
        SCOPED_TRACE(c.asked);
        handle.set_offset({0, c.asked});
        l.window.window().request_render();
        const Frame& frame = l.window.draw();
        EXPECT_FLOAT_EQ(handle.offset().y, c.rested);
        const Bounds view = frame.find("view")->bounds();
        for (const char* id : {"one", "box", "para", "tall", "last"}) {
            const Bounds seen = frame.find(id)->visible_bounds();
            if (seen.empty()) continue;
            EXPECT_GE(seen.y, view.y + c.top - 0.01f) << id;
            EXPECT_LE(seen.bottom(), view.y + c.bottom + 0.01f) << id;
        }
    }
}

TEST(Layout, AScrollerShowingWholeLinesMayRestPastItsEnd) {
    // A 100 px view over seven 20 px lines and a 25 px box: the content ends 65 down, inside the
    // fourth line, so resting on the line after it leaves room below the box.
    ScrollHandle handle;
    Layout l(
        [&] {
            return div().size_full().child(div()
                                               .id("view")
                                               .h(px(100))
                                               .overflow_y_scroll()
                                               .show_whole_lines()
                                               .track_scroll(handle)
                                               .text_size(10)
                                               .line_height(px(20))
                                               .child(text("1\n2\n3\n4\n5\n6\n7").id("lines"))
                                               .child(div().id("box").h(px(25)).bg(rgb(0x336699))));
        },
        {200, 200});
    l.window.draw();
    handle.set_offset({0, -65});
    l.window.window().request_render();
    const Frame& frame = l.window.draw();
    EXPECT_FLOAT_EQ(handle.offset().y, -80);
    EXPECT_FLOAT_EQ(handle.max_offset().y, 80);
    const Bounds view = frame.find("view")->bounds();
    EXPECT_FLOAT_EQ(frame.find("box")->visible_bounds().height, 25);
    EXPECT_FLOAT_EQ(frame.find("lines")->visible_bounds().y, view.y);
    // It stays there while the content does, and goes back up to rest on a line.
    l.window.window().request_render();
    l.window.draw();
    EXPECT_FLOAT_EQ(handle.offset().y, -80);
    handle.set_offset({0, -45});
    l.window.window().request_render();
    l.window.draw();
    EXPECT_FLOAT_EQ(handle.offset().y, -40);
    EXPECT_FLOAT_EQ(handle.max_offset().y, 65);
}

TEST(Layout, AScrollerShowingWholeLinesPaintsNoSliverOfABoxAtItsEdges) {
    // A 100 px view over a red box, two unpainted spacers, a blue box that begins 0.4 px above
    // the view's foot and a green box: scrolled 32.8 px, the red box ends 0.4 px below its top.
    ScrollHandle handle;
    Layout l(
        [&] {
            return div().size_full().child(
                div()
                    .id("view")
                    .h(px(100))
                    .overflow_y_scroll()
                    .show_whole_lines()
                    .track_scroll(handle)
                    .child(div().id("red").h(px(33.2f)).bg(rgb(0xff0000)))
                    .child(div().h(px(33.2f)))
                    .child(div().h(px(33.2f)))
                    .child(div().id("blue").h(px(30)).bg(rgb(0x0000ff)))
                    .child(div().h(px(30)).bg(rgb(0x00ff00))));
        },
        {200, 200});
    struct Case {
        float offset;
        const char* sliver;  // the box that less than half a pixel of lies inside the view
        float row;           // the row of pixels it would paint into
    };
    const Case cases[] = {{0, "blue", 99}, {-32.8f, "red", 0}};
    for (const Case c : cases) {
        SCOPED_TRACE(c.sliver);
        handle.set_offset({0, c.offset});
        l.window.window().request_render();
        const Frame& frame = l.window.draw();
        EXPECT_FLOAT_EQ(handle.offset().y, c.offset);
        EXPECT_TRUE(frame.find(c.sliver)->visible_bounds().empty());
        expect_color(l.window.paint().pixel({10, c.row + 0.5f}), rgb(0xffffff), 0.01f);
    }
}

}  // namespace
}  // namespace quillora::ui
