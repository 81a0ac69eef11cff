/*
 * Checks the lookup and listing of built-in assets, and that icons are drawn as masks in the text
 * colour.
 */
#include <gtest/gtest.h>

#include "view_fixture.hpp"

namespace quillora::ui {
namespace {

using testing::expect_color;
using testing::Layout;

std::shared_ptr<const AssetSource> assets() {
    // The plain square comes before the outline although sorting would swap them, so the listing
    // test can tell entry order from sorted order.
    return std::make_shared<StaticAssets>(std::vector<StaticAssets::Entry>{
        {"icons/square.svg",
         R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="#000">)"
         R"(<rect x="4" y="4" width="8" height="8"/></svg>)"},
        {"icons/broken.svg", "<svg"},
        {"icons/square-outline.svg", "<svg/>"},
    });
}

TEST(StaticAssets, LoadsByExactPathAndListsInOrder) {
    auto source = assets();
    EXPECT_TRUE(source->load("icons/square.svg"));
    EXPECT_FALSE(source->load("icons/Square.svg"));
    EXPECT_FALSE(source->load("icons/square"));
    // Listing goes by prefix, while loading needs the whole path in the same case.
    EXPECT_EQ(source->list("icons/square"),
              (std::vector<std::string>{"icons/square.svg", "icons/square-outline.svg"}));
    EXPECT_EQ(source->list("").size(), 3u);
    EXPECT_TRUE(source->list("icons/square.svg.long").empty());
}

TEST(Icons, TintedWithTheTextColourAtTheirSize) {
    Layout l(
        [] {
            // At 32 px the 16 unit view box is doubled, so the square covers 8 to 24 of each icon.
            // The icons stand side by side, which puts their centres at x 16, 48, 80 and 112.
            return div()
                .flex_row()
                .text_color(rgb(0x00aa00))
                .child(svg("icons/square.svg").id("inherited").size(32))
                .child(svg("icons/square.svg").id("own").size(32).text_color(rgb(0xcc0000)))
                .child(svg("icons/missing.svg").id("missing").size(32))
                .child(svg("icons/broken.svg").id("broken").size(32));
        },
        {200, 50}, 2, assets());
    EXPECT_EQ(l.bounds("own"), (Bounds{32, 0, 32, 32}));
    Snapshot shot = l.window.paint();
    expect_color(shot.pixel({16, 16}), rgb(0x00aa00));
    expect_color(shot.pixel({4, 4}), rgb(0xffffff));  // outside the square: the mask is clear
    // An icon's own colour wins over the one it inherits.
    expect_color(shot.pixel({48, 16}), rgb(0xcc0000));
    // Missing and invalid assets draw nothing and keep their space.
    expect_color(shot.pixel({80, 16}), rgb(0xffffff));
    expect_color(shot.pixel({112, 16}), rgb(0xffffff));
    EXPECT_EQ(l.bounds("broken"), (Bounds{96, 0, 32, 32}));
}

}  // namespace
}  // namespace quillora::ui
