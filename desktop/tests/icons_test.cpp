/*
 * Checks the embedded icon table, the assets object that serves it by path, and the element that
 * draws an icon. The first two tests compare text: paths, SVG markup, exact lookup and listing by
 * prefix. The other two lay elements out through a Harness, one reading an icon's box and colour,
 * the other painting a sheet and sampling its pixels. An icon's index ties them together: the same
 * number picks its name, its table entry, its Icon value and its element id on the sheet.
 */
#include "quillora/desktop/icons.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "harness.hpp"
#include "quillora/desktop/theme.hpp"

namespace quillora::desktop {
namespace {

using testing::Harness;

// Position i must name the Icon whose value is i, so a new icon takes the same place here, in the
// enum and in the table. Too few names would still compile and leave null pointers at the end.
constexpr const char* icon_names[ICON_COUNT] = {
    "continue",   "queue",        "saved",    "sources", "browse",   "podcast", "artwork",
    "search",     "refresh",      "plus",     "import",  "export",   "play",    "pause",
    "skip_back",  "skip_forward", "download", "cloud",   "check",    "trash",   "arrow_up",
    "arrow_down", "arrow_left",   "alert",    "close",   "settings",
};

TEST(EmbeddedIcons, OneSvgTextPerNameInOrder) {
    for (std::size_t i = 0; i < ICON_COUNT; ++i) {
        SCOPED_TRACE(icon_names[i]);
        const EmbeddedIcon& icon = EMBEDDED_ICONS[i];
        EXPECT_EQ(icon.path, fmt::format("icons/{}.svg", icon_names[i]));
        EXPECT_EQ(icon_path(static_cast<Icon>(i)), icon.path);
        EXPECT_TRUE(
            icon.svg.starts_with(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16")"));
        EXPECT_TRUE(icon.svg.ends_with("</svg>"));
    }
    EXPECT_EQ(icon_path(Icon::Settings), "icons/settings.svg");
    EXPECT_EQ(EMBEDDED_ICONS[static_cast<std::size_t>(Icon::Play)].svg,
              R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="#000">)"
              R"(<path d="M4.2 2.8l9 5.2-9 5.2V2.8z"/></svg>)");
}

TEST(EmbeddedIcons, AssetsLoadExactPathsAndListByPrefix) {
    const IconAssets assets;
    // Index 12 is "play", counting from 0 in icon_names; an icon inserted before it shifts this
    // number.
    EXPECT_EQ(assets.load("icons/play.svg"), EMBEDDED_ICONS[12].svg);
    EXPECT_EQ(assets.load("icons/Play.svg"), std::nullopt);
    EXPECT_EQ(assets.load("icons/play"), std::nullopt);
    EXPECT_EQ(assets.load(""), std::nullopt);
    // Matches come back in table order, not sorted: sorting would put arrow_down first.
    EXPECT_EQ(assets.list("icons/arrow"),
              (std::vector<std::string>{"icons/arrow_up.svg", "icons/arrow_down.svg",
                                        "icons/arrow_left.svg"}));
    EXPECT_EQ(assets.list("").size(), ICON_COUNT);
    EXPECT_EQ(assets.list("icons/").front(), "icons/continue.svg");
    // The query is one character longer than a full path, so a path that is merely the start of
    // the query must not match.
    EXPECT_TRUE(assets.list("icons/skip_forward.svg+").empty());
}

TEST(EmbeddedIcons, IconElementSizeAndColour) {
    const ui::Rgba tint = ui::rgb(0x89b4fa);
    // The row is 20 wide and the icon asks for 32, so an icon that gave way to its row would fail
    // the width check.
    Harness h(
        [&] { return ui::div().flex_row().w(20).child(icon_svg(Icon::Play, tint, 32).id("icon")); },
        {100, 50});
    const ui::Element& icon = h.at("icon");
    EXPECT_EQ(icon.kind(), ui::Element::Kind::Svg);
    EXPECT_EQ(icon.bounds().width, 32);  // does not shrink in a narrow row
    EXPECT_EQ(icon.bounds().height, 32);
    EXPECT_EQ(icon.effective_text_color(), ui::Hsla(tint));
}

// Paints every icon at 16 and 32 pixels, tinted, on a dark and a light surface, into icons.png
// (and icons@2x.png); checks that each one draws in its tint inside its own cell and that no two
// icons draw the same shape.
TEST(EmbeddedIcons, SheetAtSixteenAndThirtyTwoPixels) {
    const Theme dark = Theme::resolve(ThemeChoice::QuilloraDark, Appearance::Unknown);
    const Theme light = Theme::resolve(ThemeChoice::QuilloraLight, Appearance::Unknown);
    constexpr float cell = 48;
    // Builds one row with an icon centred in each 48-unit cell. The id joins key and index, so
    // "play" in the second strip is "dark-32-12".
    auto strip = [&](const Theme& theme, float size, Rgba tint, const std::string& key) {
        std::vector<ui::Element> cells;
        for (std::size_t i = 0; i < ICON_COUNT; ++i) {
            cells.push_back(ui::div().size(cell).items_center().justify_center().child(
                icon_svg(static_cast<Icon>(i), tint, size).id(fmt::format("{}-{}", key, i))));
        }
        return ui::div().flex_row().bg(theme.background).children(std::move(cells));
    };
    auto sheet = [&] {
        return ui::div()
            .child(strip(dark, 16, dark.foreground, "dark-16"))
            .child(strip(dark, 32, dark.accent, "dark-32"))
            .child(strip(light, 16, light.foreground, "light-16"))
            .child(strip(light, 32, light.accent, "light-32"));
    };
    const ui::Size viewport{cell * ICON_COUNT, cell * 4};
    // The sheet at the true pixel sizes, and at twice the density for a closer look.
    ASSERT_TRUE(
        Harness(sheet, viewport).window.paint().save_png(testing::picture_path("icons.png")));
    // Kept in a variable because the loop below asks the same window for the bounds of the
    // elements in this shot.
    Harness h(sheet, viewport, 2);
    ui::Snapshot shot = h.window.paint();
    ASSERT_TRUE(shot.save_png(testing::picture_path("icons@2x.png")));

    // Each shape is an ink mask read row by row. Steps of 0.5 across a 32 by 32 box give 64 x 64 =
    // 4096 samples, one per pixel at scale 2.
    std::set<std::vector<bool>> shapes;
    for (std::size_t i = 0; i < ICON_COUNT; ++i) {
        SCOPED_TRACE(icon_names[i]);
        const ui::Bounds b = h.at(fmt::format("dark-32-{}", i)).bounds();
        EXPECT_EQ(b.width, 32);
        std::vector<bool> shape;
        int inked = 0;
        bool reaches_tint = false;
        for (float y = b.y; y < b.bottom(); y += 0.5f) {
            for (float x = b.x; x < b.right(); x += 0.5f) {
                const ui::Rgba p = shot.pixel({x, y});
                const bool ink = contrast_ratio(p, dark.background) > 1.5f;
                shape.push_back(ink);
                inked += ink;
                // Edge pixels blend with the background, so a single sample close to the accent is
                // enough; a ratio of 1 would be an exact match in luminance.
                reaches_tint = reaches_tint || contrast_ratio(p, dark.accent) < 1.05f;
            }
        }
        EXPECT_GT(inked, 200) << "draws something";
        EXPECT_TRUE(reaches_tint) << "in its colour";
        EXPECT_TRUE(shapes.insert(shape).second) << "draws a shape of its own";
        // Nothing spills out of the icon's box into its cell.
        testing::expect_color(shot.pixel({b.x - 2, b.y + 16}), dark.background);
        // The margin beside an icon is (48 - 32) / 2 = 8, so a probe 2 units out still lies in the
        // icon's own cell.
        testing::expect_color(shot.pixel({b.right() + 2, b.y + 16}), dark.background);
    }
}

}  // namespace
}  // namespace quillora::desktop
