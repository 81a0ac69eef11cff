#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "view_fixture.hpp"

namespace quillora::ui {
namespace {

using testing::Layout;

// Rows of several heights: fixed boxes, boxes with margins, and texts that wrap to one or more
// lines at the column's width.
Element row(std::size_t i, int variant) {
    const std::string id = "row-" + std::to_string(i);
    switch ((i + static_cast<std::size_t>(variant)) % 4) {
        case 0:
            return div().id(id).h(px(20 + static_cast<float>(i % 7) * 6));
        case 1:
            return div().id(id).mt(3).mb(9).h(px(14));
        case 2:
            return div().id(id).p(4).child(text(std::string(10 + (i * 37) % 160, 'w') + " end"));
        default:
            return div()
                .id(id)
                .flex_row()
                .gap(6)
                .child(div().w(px(40)).h(px(12)))
                .child(div().flex_1().min_w_0().child(
                    text("Row " + std::to_string(i) + " of the list")));
    }
}

constexpr float kHeader = 57;

// A scrolling pane with a header and `count` rows, the rows in a lazy column or in a plain column
// that builds them all.
struct Pane {
    ScrollHandle handle;
    std::size_t count = 2000;
    int variant = 0;
    bool lazy = true;
    std::size_t built = 0;

    Element render() {
        Element rows = lazy ? lazy_column("rows", count, 4, static_cast<std::uint64_t>(variant),
                                          [this](std::size_t first, std::size_t last) {
                                              std::vector<Element> out;
                                              for (std::size_t i = first; i < last; ++i, ++built)
                                                  out.push_back(row(i, variant));
                                              return out;
                                          })
                            : div().id("rows").flex_col().gap(4);
        if (!lazy) {
            for (std::size_t i = 0; i < count; ++i)
                rows.child(row(i, variant));
        }
        return div()
            .size_full()
            .flex_col()
            .child(div().h(px(30)).flex_none())
            .child(div()
                       .id("pane")
                       .flex_1()
                       .min_h_0()
                       .flex_col()
                       .p(8)
                       .gap(12)
                       .overflow_y_scroll()
                       .track_scroll(handle)
                       .child(div().h(px(kHeader)).flex_none())
                       .child(div().w_full().max_w(px(260)).child(std::move(rows))));
    }
    Layout make() {
        return Layout([this] { return render(); }, {320, 400});
    }
};

// The rows a frame shows, with their bounds.
std::vector<std::pair<std::string, Bounds>> shown_rows(Layout& l) {
    std::vector<std::pair<std::string, Bounds>> out;
    const Element& pane = l.at("pane");
    for (const Element& r : l.at("rows").children()) {
        if (r.bounds().intersects(pane.bounds())) out.emplace_back(r.id(), r.bounds());
    }
    return out;
}

// The same rows in the same places (sums of fractional line heights may differ in the last bits,
// more so far down a long column).
::testing::AssertionResult same_rows(const std::vector<std::pair<std::string, Bounds>>& a,
                                     const std::vector<std::pair<std::string, Bounds>>& b,
                                     float tolerance = 0.01f) {
    const auto near = [tolerance](float x, float y) { return std::abs(x - y) < tolerance; };
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << a.size() << " rows against " << b.size();
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const Bounds& x = a[i].second;
        const Bounds& y = b[i].second;
        if (a[i].first != b[i].first || !near(x.x, y.x) || !near(x.y, y.y) ||
            !near(x.width, y.width) || !near(x.height, y.height)) {
            return ::testing::AssertionFailure()
                   << a[i].first << " at " << x.y << " (" << x.height << " tall) against "
                   << b[i].first << " at " << y.y << " (" << y.height << " tall)";
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(LazyColumn, ShowsWhatABuiltColumnShowsWhileScrollingThrough) {
    Pane lazy;
    Pane eager;
    eager.lazy = false;
    Layout a = lazy.make();
    Layout b = eager.make();
    EXPECT_TRUE(same_rows(shown_rows(a), shown_rows(b)));
    EXPECT_LT(lazy.built, 60u) << "only the rows in view and a few to estimate the rest";
    EXPECT_EQ(a.window.frame().find("row-100"), nullptr);

    // Down by wheel turns: every row comes into view, so every row above the view is measured.
    const Point over{100, 200};
    for (int turn = 0; turn < 120; ++turn) {
        a.window.scroll_wheel(over, -120);
        b.window.scroll_wheel(over, -120);
        a.window.draw();
        b.window.draw();
        ASSERT_NEAR(lazy.handle.offset().y, eager.handle.offset().y, 0.01) << "turn " << turn;
        ASSERT_TRUE(same_rows(shown_rows(a), shown_rows(b))) << "turn " << turn;
    }
    const auto [first, last] = a.at("rows").visible_range();
    EXPECT_GT(first, 100u);
    EXPECT_LT(last - first, 40u);
    // And back up again.
    for (int turn = 0; turn < 30; ++turn) {
        a.window.scroll_wheel(over, 240);
        b.window.scroll_wheel(over, 240);
        a.window.draw();
        b.window.draw();
        ASSERT_TRUE(same_rows(shown_rows(a), shown_rows(b))) << "turn " << turn;
    }
}

TEST(LazyColumn, JumpsShowTheRowsThereAndMeasuredRowsSettleTheLength) {
    Pane lazy;
    Layout a = lazy.make();
    // Far down at once: the rows there are built and stacked without gaps or overlaps.
    lazy.handle.set_offset({0, -20000});
    a.window.draw();
    const auto rows = shown_rows(a);
    ASSERT_GE(rows.size(), 5u);
    const Bounds pane = a.bounds("pane");
    EXPECT_LE(rows.front().second.y, pane.y + 8);
    EXPECT_GE(rows.back().second.bottom(), pane.bottom() - 8);
    const auto& children = a.at("rows").children();
    for (std::size_t k = 1; k < children.size(); ++k) {
        const Element& above = children[k - 1];
        const Element& below = children[k];
        EXPECT_NEAR(below.bounds().y - below.style().margin.top,
                    above.bounds().bottom() + above.style().margin.bottom + 4, 0.01)
            << below.id();
    }

    // To the end: once every row has been measured, the scrolling length is the built column's.
    Pane eager;
    eager.lazy = false;
    Layout b = eager.make();
    lazy.handle.set_offset({0, 0});
    a.window.draw();
    for (int turn = 0; turn < 2000 && lazy.handle.offset().y > -lazy.handle.max_offset().y;
         ++turn) {
        a.window.scroll_wheel({100, 200}, -300);
        a.window.draw();
    }
    EXPECT_NEAR(lazy.handle.max_offset().y, eager.handle.max_offset().y, 0.05);
    eager.handle.set_offset({0, -eager.handle.max_offset().y});
    b.window.draw();
    EXPECT_TRUE(same_rows(shown_rows(a), shown_rows(b), 0.25f));
    EXPECT_EQ(a.at("rows").visible_range().second, lazy.count);
}

TEST(LazyColumn, OtherContentIsMeasuredAnew) {
    Pane lazy;
    Pane eager;
    eager.lazy = false;
    Layout a = lazy.make();
    Layout b = eager.make();
    // The same rows with other heights under a new key.
    lazy.variant = eager.variant = 1;
    a.window.draw();
    b.window.draw();
    EXPECT_TRUE(same_rows(shown_rows(a), shown_rows(b)));

    // An empty column takes no room.
    lazy.count = 0;
    lazy.variant = 2;
    a.window.draw();
    EXPECT_FLOAT_EQ(a.bounds("rows").height, 0);
    EXPECT_EQ(a.at("rows").visible_range(), (std::pair<std::size_t, std::size_t>{0, 0}));
}

}  // namespace
}  // namespace quillora::ui

namespace quillora::ui {
namespace {

// Cells of one size in a scrolling pane, in a lazy grid or in a wrapping row that builds them all.
struct Grid {
    ScrollHandle handle;
    std::size_t count = 500;
    bool lazy = true;
    std::size_t built = 0;

    static Element cell(std::size_t i) {
        return div()
            .id("cell-" + std::to_string(i))
            .flex_none()
            .w(px(50))
            .p(2)
            .child(div().h(px(26)))
            .child(text(std::to_string(i)));
    }
    Element render() {
        Element cells = lazy ? lazy_grid("cells", count, 50, 10, 0,
                                         [this](std::size_t first, std::size_t last) {
                                             std::vector<Element> out;
                                             for (std::size_t i = first; i < last; ++i, ++built)
                                                 out.push_back(cell(i));
                                             return out;
                                         })
                             : div().id("cells").flex_row().flex_wrap().gap(10);
        if (!lazy) {
            for (std::size_t i = 0; i < count; ++i)
                cells.child(cell(i));
        }
        return div().size_full().child(
            div().id("pane").size_full().p(12).overflow_y_scroll().track_scroll(handle).child(
                std::move(cells)));
    }
};

// The cells in view, with their bounds, wherever they stand in the tree.
std::vector<std::pair<std::string, Bounds>> shown_cells(Layout& l, std::size_t count) {
    std::vector<std::pair<std::string, Bounds>> out;
    const Element& pane = l.at("pane");
    for (std::size_t i = 0; i < count; ++i) {
        const Element* cell = l.window.frame().find("cell-" + std::to_string(i));
        if (cell && cell->bounds().intersects(pane.bounds()))
            out.emplace_back(cell->id(), cell->bounds());
    }
    return out;
}

TEST(LazyGrid, PlacesTheCellsInViewAsAWrappingRowDoesAtEveryWidth) {
    for (const float width : {130.0f, 333.0f, 700.0f}) {
        Grid lazy;
        Grid eager;
        eager.lazy = false;
        Layout a([&] { return lazy.render(); }, {width, 300});
        Layout b([&] { return eager.render(); }, {width, 300});
        const auto shown = shown_cells(a, lazy.count);
        ASSERT_FALSE(shown.empty()) << width;
        EXPECT_TRUE(same_rows(shown, shown_cells(b, eager.count))) << width;
        EXPECT_LT(lazy.built, 150u) << width << ": only the rows in view and a few to estimate";
        // Scrolled far down, the cells there are built and placed as the wrapping row places them.
        for (int turn = 0; turn < 40; ++turn) {
            a.window.scroll_wheel({20, 100}, -240);
            b.window.scroll_wheel({20, 100}, -240);
            a.window.draw();
            b.window.draw();
        }
        ASSERT_NEAR(lazy.handle.offset().y, eager.handle.offset().y, 0.01) << width;
        const auto lower = shown_cells(a, lazy.count);
        ASSERT_FALSE(lower.empty()) << width;
        EXPECT_NE(lower.front().first, shown.front().first) << width;
        EXPECT_TRUE(same_rows(lower, shown_cells(b, eager.count))) << width;
    }
}

}  // namespace
}  // namespace quillora::ui
