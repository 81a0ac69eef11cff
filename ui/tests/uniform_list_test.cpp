#include <gtest/gtest.h>

#include "view_fixture.hpp"

namespace quillora::ui {
namespace {

using testing::Layout;

struct ListFixture {
    ScrollHandle handle;
    std::size_t built = 0;  // rows the render callback was asked for, over every frame
    std::vector<std::pair<std::size_t, std::size_t>> requests;

    // With `header`, a 100 px element above the first row.
    Layout make(std::size_t count = 10000, bool header = false) {
        return Layout(
            [this, count, header] {
                return div().child(
                    uniform_list("episode-list", count, 20,
                                 [this](std::size_t first, std::size_t last) {
                                     requests.emplace_back(first, last);
                                     std::vector<Element> rows;
                                     for (std::size_t i = first; i < last; ++i, ++built) {
                                         rows.push_back(
                                             div()
                                                 .id("row-" + std::to_string(i))
                                                 .child(text("Row " + std::to_string(i))));
                                     }
                                     return rows;
                                 })
                        .when(header,
                              [](Element& list) {
                                  list.list_header(
                                      div().id("header").flex_col().p(10).child(div().h(80)));
                              })
                        .track_scroll(handle)
                        .h(400));
            },
            {300, 500});
    }
    std::pair<std::size_t, std::size_t> range(Layout& l) {
        return l.window.frame().find("episode-list")->visible_range();
    }
};

TEST(UniformList, BuildsOnlyTheVisibleRowsOfTenThousand) {
    ListFixture f;
    Layout l = f.make();
    EXPECT_EQ(f.range(l), (std::pair<std::size_t, std::size_t>{0, 20}));
    EXPECT_EQ(f.built, 20u);
    ASSERT_EQ(f.requests.size(), 1u);
    EXPECT_EQ(l.window.frame().find("episode-list")->children().size(), 20u);
    EXPECT_FLOAT_EQ(f.handle.max_offset().y, 10000 * 20 - 400);
    EXPECT_EQ(l.bounds("row-19"), (Bounds{0, 380, 300, 20}));
    EXPECT_EQ(l.window.frame().find("row-20"), nullptr);
}

TEST(UniformList, ScrollingMovesTheBuiltRange) {
    ListFixture f;
    Layout l = f.make();
    // A part-scrolled offset shows a sliver of one more row.
    f.handle.set_offset({0, -1010});
    l.window.draw();
    EXPECT_EQ(f.range(l), (std::pair<std::size_t, std::size_t>{50, 71}));
    EXPECT_FLOAT_EQ(l.bounds("row-50").y, -10);
    EXPECT_EQ(l.window.frame().find("row-0"), nullptr);
}

TEST(UniformList, ScrollToRowWithEachStrategy) {
    struct Case {
        std::size_t row;
        ScrollStrategy strategy;
        float start_offset;
        float offset;
        std::pair<std::size_t, std::size_t> range;
    };
    const Case cases[] = {
        {30, ScrollStrategy::Nearest, 0, -220, {11, 31}},
        {5, ScrollStrategy::Nearest, 0, 0, {0, 20}},        // already shown: no move
        {5, ScrollStrategy::Nearest, -400, -100, {5, 25}},  // above the view: to the top
        {500, ScrollStrategy::Top, 0, -10000, {500, 520}},
        {500, ScrollStrategy::Center, 0, -9810, {490, 511}},
        {9999, ScrollStrategy::Top, 0, -199600, {9980, 10000}},  // clamped at the end
        {0, ScrollStrategy::Center, -5000, 0, {0, 20}},          // clamped at the start
        {20000, ScrollStrategy::Top, -40, -40, {2, 22}},         // no such row: ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        ListFixture f;
        Layout l = f.make();
        f.handle.set_offset({0, c.start_offset});
        f.handle.scroll_to_item(c.row, c.strategy);
        l.window.draw();
        EXPECT_FLOAT_EQ(f.handle.offset().y, c.offset);
        EXPECT_EQ(f.range(l), c.range);
    }
}

TEST(UniformList, EmptyAndShortLists) {
    ListFixture f;
    Layout empty = f.make(0);
    EXPECT_EQ(f.range(empty), (std::pair<std::size_t, std::size_t>{0, 0}));
    EXPECT_TRUE(f.requests.empty());
    EXPECT_FLOAT_EQ(f.handle.max_offset().y, 0);

    ListFixture g;
    Layout few = g.make(3);
    EXPECT_EQ(g.range(few), (std::pair<std::size_t, std::size_t>{0, 3}));
    g.handle.set_offset({0, -100});
    few.window.draw();
    EXPECT_FLOAT_EQ(g.handle.offset().y, 0);
}

TEST(UniformList, AHeaderScrollsAwayWithTheRows) {
    ListFixture f;
    Layout l = f.make(10000, true);
    // The header takes the height it needs; the rows follow it and fewer of them are built.
    EXPECT_EQ(l.bounds("header"), (Bounds{0, 0, 300, 100}));
    EXPECT_EQ(l.bounds("row-0"), (Bounds{0, 100, 300, 20}));
    EXPECT_EQ(f.range(l), (std::pair<std::size_t, std::size_t>{0, 15}));
    EXPECT_FLOAT_EQ(f.handle.max_offset().y, 100 + 10000 * 20 - 400);

    // Scrolled past it, the rows take the whole height; the header is still the first child.
    f.handle.set_offset({0, -110});
    l.window.draw();
    EXPECT_EQ(f.range(l), (std::pair<std::size_t, std::size_t>{0, 21}));
    EXPECT_FLOAT_EQ(l.bounds("row-1").y, 10);
    EXPECT_FLOAT_EQ(l.bounds("header").y, -110);
    f.handle.set_offset({0, -1100});
    l.window.draw();
    EXPECT_EQ(f.range(l), (std::pair<std::size_t, std::size_t>{50, 70}));
    EXPECT_EQ(l.window.frame().find("episode-list")->children().front().id(), "header");

    // Rows are brought into view by their own index; the first row brings the header along.
    const struct {
        std::size_t row;
        ScrollStrategy strategy;
        float start_offset;
        float offset;
    } cases[] = {
        {500, ScrollStrategy::Top, 0, -10100},  {30, ScrollStrategy::Nearest, 0, -320},
        {0, ScrollStrategy::Nearest, -5000, 0}, {0, ScrollStrategy::Top, -5000, 0},
        {1, ScrollStrategy::Top, 0, -120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        f.handle.set_offset({0, c.start_offset});
        f.handle.scroll_to_item(c.row, c.strategy);
        l.window.draw();
        EXPECT_FLOAT_EQ(f.handle.offset().y, c.offset);
    }
}

}  // namespace
// A 400 px list of a hundred 30 px rows under a 100 px header, resting on its rows' edges.
Layout list_by_rows(ScrollHandle handle) {
    return Layout(
        [handle] {
            return div().child(
                uniform_list("list", 100, 30,
                             [](std::size_t first, std::size_t last) {
                                 std::vector<Element> rows;
                                 for (std::size_t i = first; i < last; ++i) {
                                     rows.push_back(
                                         div().id("row-" + std::to_string(i)).child(text("Row")));
                                 }
                                 return rows;
                             })
                    .list_header(div().id("header").h(100))
                    .scroll_by_rows()
                    .track_scroll(handle)
                    .h(400));
        },
        {300, 500});
}

// How far past the header the list has scrolled, in rows.
float rows_past(const ScrollHandle& handle) {
    return (-handle.offset().y - 100) / 30;
}

TEST(UniformList, AListScrollingByRowsComesToRestOnARowsEdge) {
    ScrollHandle handle;
    Layout l = list_by_rows(handle);
    const Point over{150, 200};
    // Over the header a wheel's notch (60 px) moves freely; past it, by whole rows.
    l.window.scroll_wheel(over, -60);
    l.window.draw();
    EXPECT_FLOAT_EQ(handle.offset().y, -60);
    for (const float rows : {1.0f, 3.0f, 5.0f, 7.0f}) {
        l.window.scroll_wheel(over, -60);
        l.window.draw();
        EXPECT_FLOAT_EQ(rows_past(handle), rows);
    }
    // Turns smaller than half a row add up: the third of these moves one row.
    for (const float rows : {7.0f, 7.0f, 8.0f}) {
        l.window.scroll_wheel(over, -5);
        l.window.draw();
        EXPECT_FLOAT_EQ(rows_past(handle), rows);
    }
    // Back up by rows, and over the header freely again.
    l.window.scroll_wheel(over, 60);
    l.window.draw();
    EXPECT_FLOAT_EQ(rows_past(handle), 6);
    handle.set_offset({0, -130});
    l.window.draw();
    l.window.scroll_wheel(over, 60);
    l.window.draw();
    EXPECT_FLOAT_EQ(handle.offset().y, -70);

    // The end is a row's edge: the last row leaves 10 px below it rather than show a slice of
    // one at the top.
    handle.set_offset({0, -100000});
    l.window.draw();
    EXPECT_FLOAT_EQ(handle.max_offset().y, 100 + 87 * 30);
    EXPECT_FLOAT_EQ(l.bounds("row-99").bottom(), 390);
    EXPECT_FLOAT_EQ(l.bounds("row-87").y, 0);

    // A row brought into view from below shows whole, with a whole row at the top.
    const struct {
        float from;
        std::size_t row;
        ScrollStrategy strategy;
        float rows_past;
    } cases[] = {{0, 50, ScrollStrategy::Nearest, 38},
                 {-2000, 50, ScrollStrategy::Nearest, 50},
                 {0, 50, ScrollStrategy::Center, 44},
                 {0, 50, ScrollStrategy::Top, 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        handle.set_offset({0, c.from});
        handle.scroll_to_item(c.row, c.strategy);
        l.window.draw();
        EXPECT_FLOAT_EQ(rows_past(handle), c.rows_past);
        EXPECT_GE(l.bounds("row-" + std::to_string(c.row)).y, 0);
        EXPECT_LE(l.bounds("row-" + std::to_string(c.row)).bottom(), 400);
    }
    // An offset set between edges comes to the nearest.
    handle.set_offset({0, -1015});
    l.window.draw();
    EXPECT_FLOAT_EQ(rows_past(handle), 31);
}

}  // namespace quillora::ui
