/*
 * Lays out the shared artwork, text and key cap builders in small trees and checks the resulting
 * bounds, styles and painted pixels. Each test hands a Harness a lambda that builds the tree and a
 * size to lay it out in, then finds the parts by the ids given in that lambda. Tests that show
 * picture files wait for loading to settle before they read image states or paint. The last test
 * puts the builders side by side in a dark and a light theme and saves the result as a PNG.
 */
#include "quillora/desktop/elements.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "harness.hpp"
#include "scratch_dir.hpp"

namespace quillora::desktop {
namespace {

namespace fs = std::filesystem;
using testing::expect_color;
using testing::Harness;
using ui::div;

// Has to stay long enough to overflow two lines at 240 px and to wrap past three lines at 120 px,
// since the text tests rely on both.
const std::string long_text =
    "A long description of a show that goes on about its hosts, its guests, its history and "
    "everything else a listener might want to know before pressing play on the first episode.";

// Fixture that adds a picture writer and a default dark theme to the scratch directory, whose path
// is the inherited dir_.
class ElementsTest : public testing::ScratchDirTest {
  protected:
    // A PNG of one colour, painted by the harness itself.
    std::string write_picture(ui::Rgba color) {
        // A single flat colour survives any scaling, so a caller can compare a pixel of the drawn
        // artwork with the colour it passed in.
        Harness h([&] { return div().size_full().bg(color); }, {40, 40});
        const std::string path = (dir_ / "cover.png").string();
        // A failed save is recorded without stopping here, because ASSERT_TRUE cannot be used in a
        // function that returns a value. The path is returned either way.
        EXPECT_TRUE(h.window.paint().save_png(path));
        return path;
    }

    Theme theme = Theme::resolve(ThemeChoice::QuilloraDark, Appearance::Unknown);
};

TEST_F(ElementsTest, ArtworkOfANonImageShowsThePlaceholderInTheBorderedSquare) {
    const std::string path = (dir_ / "cover.png").string();
    // The temporary stream is closed at the end of this statement, so the contents are on disk
    // before the harness loads the file. The name still ends in .png, so only the contents give
    // away that it is no picture.
    std::ofstream(path) << "<html>not a picture</html>";
    Harness h(
        [&] {
            return div()
                .p(10)
                .bg(theme.background)
                .child(artwork_image(path, theme, 76, 24).id("art"));
        },
        {100, 100});
    // True means that loading has settled, not that it succeeded: the image below is expected to
    // be in the Failed state.
    ASSERT_TRUE(h.window.wait_for_images());

    const ui::Element& art = h.at("art");
    // The padding of 10 moves the square to (10, 10). Its 76 px are the outer size, border
    // included.
    EXPECT_EQ(art.bounds(), (ui::Bounds{10, 10, 76, 76}));
    ASSERT_EQ(art.children().size(), 1u);
    const ui::Element& image = art.children()[0];
    EXPECT_EQ(image.image_state(), ui::ImageState::Failed);
    // The placeholder belongs to the image element as its fallback and is not a second child of
    // the square, hence the single child asserted above.
    const ui::Element* fallback = image.shown_fallback();
    ASSERT_NE(fallback, nullptr);
    ASSERT_EQ(fallback->children().size(), 1u);
    const ui::Element& icon = fallback->children()[0];
    EXPECT_EQ(icon.kind(), ui::Element::Kind::Svg);
    // The offset is 10 + (76 - 24) / 2 = 36 on both axes.
    EXPECT_EQ(icon.bounds(), (ui::Bounds{36, 36, 24, 24}));  // centred
    EXPECT_EQ(icon.effective_text_color(), ui::Hsla(theme.muted));

    ui::Snapshot shot = h.window.paint();
    // The border is laid over the square's own fill.
    expect_color(shot.pixel({10.5f, 40}), lay_over(theme.border, theme.darker_background_alt));
    // This point is inside the border but well before the icon, which starts at 36, so only the
    // fill shows.
    expect_color(shot.pixel({14, 14}), theme.darker_background_alt);
}

TEST_F(ElementsTest, ArtworkShowsTheImageOrJustTheIcon) {
    const std::string path = write_picture(ui::rgb(0xcc3311));
    Harness h(
        [&] {
            return div()
                .flex_row()
                .child(artwork_image(path, theme, 52, 24).id("with"))
                .child(artwork_image(std::nullopt, theme, 52, 24).id("without"));
        },
        {120, 60});
    ASSERT_TRUE(h.window.wait_for_images());

    const ui::Element& with = h.at("with");
    EXPECT_EQ(with.children()[0].image_state(), ui::ImageState::Ready);
    // The border takes 1 px on each side: 52 - 2 = 50.
    EXPECT_EQ(with.children()[0].bounds(), (ui::Bounds{1, 1, 50, 50}));  // fills inside the border
    expect_color(h.window.paint().pixel({26, 26}), ui::rgb(0xcc3311));

    const ui::Element& without = h.at("without");
    // Without a path there is no image element at all. The icon is the direct child of the square,
    // unlike the failed load, where it sits in the image's fallback.
    ASSERT_EQ(without.children().size(), 1u);
    EXPECT_EQ(without.children()[0].kind(), ui::Element::Kind::Svg);
    // The first square takes up 52 px of the row, and centring adds (52 - 24) / 2 = 14.
    EXPECT_EQ(without.children()[0].bounds(), (ui::Bounds{52 + 14, 14, 24, 24}));
}

TEST_F(ElementsTest, SharedTextShowsAtMostItsLineLimit) {
    Harness h(
        [&] {
            // Black text on white lets the pixel scan below detect a stray glyph from the red
            // channel alone.
            return div()
                .w(240)
                .bg(ui::rgb(0xffffff))
                .child(styled_text_shared(2, ui::rgb(0x000000), long_text, 13.5f).id("clamped"))
                .child(div().id("below").h(10));
        },
        {240, 200});
    const ui::Element& block = h.at("clamped");
    const ui::Element& text = block.children().at(0);
    EXPECT_EQ(text.line_count(), 2u);
    EXPECT_TRUE(text.is_truncated());
    // The block is exactly as high as the two visible lines, so the cut-off text reserves no space
    // and the next sibling follows directly.
    EXPECT_FLOAT_EQ(block.bounds().height, text.bounds().height);
    EXPECT_FLOAT_EQ(h.at("below").bounds().y, block.bounds().bottom());

    // Nothing is painted below the second line.
    ui::Snapshot shot = h.window.paint();
    // Scans from the block's bottom edge to the end of the 200 px window, on every second column.
    // ASSERT_GT stops at the first dark pixel instead of reporting thousands.
    for (float y = block.bounds().bottom(); y < 200; y += 1) {
        for (float x = 0; x < 240; x += 2) {
            ASSERT_GT(shot.pixel({x, y}).r, 0.9f) << x << "," << y;
        }
    }
}

TEST_F(ElementsTest, TextBlocksTakeTheWidthUpToTheirLimit) {
    Harness h(
        [&] {
            return div()
                .w(400)
                .child(styled_text(theme.foreground, false, long_text, 12.5f, 100).id("free"))
                .child(styled_text(theme.foreground, true, long_text, 12.5f, 100).id("limited"))
                .child(styled_text_owned(theme.dark_foreground, long_text, 15, 120).id("owned"))
                .child(div().flex_row().w(50).child(
                    styled_text(theme.foreground, false, "unbreakable-words-here", 12.5f, 0)
                        .id("in-row")));
        },
        {400, 600});
    EXPECT_EQ(h.at("free").bounds().width, 400);
    EXPECT_EQ(h.at("limited").bounds().width, 100);
    EXPECT_EQ(h.at("owned").bounds().width, 120);
    EXPECT_EQ(h.at("in-row").bounds().width, 50);  // shrinks inside a row
    const ui::Element& owned = h.at("owned").children().at(0);
    EXPECT_EQ(owned.text_style().size, 15);
    EXPECT_EQ(owned.effective_text_color(), ui::Hsla(theme.dark_foreground));
    EXPECT_GT(owned.line_count(), 3u);  // wraps, with no line limit
}

TEST_F(ElementsTest, OnDarkThemesAKeyCapIsRaisedAboveTheSurfaceItLiesOn) {
    for (const ThemeChoice choice :
         {ThemeChoice::QuilloraDark, ThemeChoice::CatppuccinMocha, ThemeChoice::TokyoNight,
          ThemeChoice::GruvboxDark, ThemeChoice::Nord}) {
        const Theme t = Theme::resolve(choice, Appearance::Unknown);
        // Guards the list above: the claim about raised caps is made for dark themes only.
        ASSERT_TRUE(t.is_dark);
        Harness h([&] { return div().bg(t.background).child(key_cap("c", t, false).id("cap")); },
                  {100, 40});
        const ui::Element& cap = h.at("cap");
        const Rgba fill = cap.effective_background()->to_rgba();
        // The fill laid over the surface.
        const auto over = [&](float top, float below) {
            return top * fill.a + below * (1 - fill.a);
        };
        // The blended colour is given alpha 1, so the luminance is compared between the colours as
        // they appear.
        const Rgba shown{over(fill.r, t.background.r), over(fill.g, t.background.g),
                         over(fill.b, t.background.b), 1};
        EXPECT_GT(relative_luminance(shown), relative_luminance(t.background))
            << theme_choice_label(choice);
    }
}

TEST_F(ElementsTest, KeyCapsOnOrdinaryAndAccentSurfaces) {
    const Theme light = Theme::resolve(ThemeChoice::QuilloraLight, Appearance::Unknown);
    Harness h(
        [&] {
            // Aligning at the start leaves each cap its own height, which the height comparison at
            // the end of the test depends on.
            return div()
                .flex_row()
                .items_start()
                .child(key_cap("shift-tab", light, false).id("plain"))
                .child(
                    div().bg(light.accent).p(6).child(key_cap("enter", light, true).id("accent")))
                .child(key_hint_row(light, "q", "Queue").id("hint"))
                .child(key_cap("l", light, false).id("letter"))
                .child(key_cap("\u2191 \u2193", light, false).id("arrows"));
        },
        {400, 60});

    struct Expected {
        const char* id;
        Rgba fill, edge, ink;
    };
    // The last argument of key_cap picks the colour set: false gives the ordinary surface colours,
    // true the ones meant to lie on the accent.
    for (const Expected& e :
         {Expected{"plain", light.darker_background_alt, light.border, light.muted},
          Expected{"accent", light.on_accent_14, light.on_accent_28, light.on_accent}}) {
        SCOPED_TRACE(e.id);
        const ui::Element& cap = h.at(e.id);
        EXPECT_EQ(cap.effective_background(), ui::Hsla(e.fill));
        EXPECT_EQ(cap.effective_border_color(), ui::Hsla(e.edge));
        const ui::Element& label = cap.children().at(0);
        EXPECT_EQ(label.effective_text_color(), ui::Hsla(e.ink));
        EXPECT_EQ(label.text_style().family, "monospace");
        EXPECT_EQ(label.text_style().size, 11);
        // 1 px border, then 4 px of padding at the sides and 2 px above and below.
        EXPECT_EQ(label.bounds().x - cap.bounds().x, 5);
        EXPECT_EQ(label.bounds().y - cap.bounds().y, 3);
        EXPECT_EQ(cap.bounds().bottom() - label.bounds().bottom(), 3);
    }
    // On the light accent, contrast enforcement chose the text colour of the cap.
    EXPECT_GE(contrast_ratio(light.on_accent, light.accent), 4.5f);

    const ui::Element& hint = h.at("hint");
    ASSERT_EQ(hint.children().size(), 2u);
    const ui::Bounds cap = hint.children()[0].bounds();
    const ui::Bounds label = hint.children()[1].bounds();
    EXPECT_EQ(label.x - cap.right(), 4);
    // Cap and label differ in height, so their centres may be a fraction of a pixel apart.
    EXPECT_NEAR(label.center().y, cap.center().y, 0.5);
    EXPECT_EQ(hint.children()[1].text_content(), "Queue");

    // A single letter and the arrows are drawn larger than a word, so that "l" and "1" differ
    // and an arrow is more than a mark, in a cap of the same height.
    for (const char* id : {"letter", "arrows"}) {
        SCOPED_TRACE(id);
        EXPECT_GT(h.at(id).children().at(0).text_style().size, 11);
        // Larger text would normally make a taller cap, so this catches a change to the text size
        // that is not offset elsewhere in the cap.
        EXPECT_EQ(h.at(id).bounds().height, h.at("plain").bounds().height);
    }
    EXPECT_NE(h.at("arrows").children().at(0).text_style().family, "monospace");
}

TEST_F(ElementsTest, PictureOfTheSharedBuilders) {
    const std::string cover = write_picture(ui::rgb(0x3b7dd8));
    // Needs a name of its own, because write_picture uses cover.png and both files have to exist
    // when the panels are built.
    const std::string broken = (dir_ / "broken.png").string();
    std::ofstream(broken) << "not a picture";
    // Takes the theme as a parameter and reads every colour, size and font from it, not from the
    // fixture's theme, so that both panels show the same content.
    auto panel = [&](const Theme& t) {
        return div()
            .w(400)
            .p(16)
            .gap(12)
            .bg(t.background)
            .text_color(t.foreground)
            .text_size(t.metric(metric::text_body))
            .font_family(t.font_family)
            .child(div()
                       .flex_row()
                       .gap(12)
                       .child(artwork_image(cover, t, 76, 24))
                       .child(artwork_image(broken, t, 76, 24))
                       .child(artwork_image(std::nullopt, t, 52, 24)))
            .child(
                styled_text(t.foreground, false, "A show title", t.metric(metric::text_large), 0))
            .child(
                styled_text_shared(2, t.light_foreground, long_text, t.metric(metric::text_body)))
            .child(styled_text_owned(t.dark_foreground, long_text, t.metric(metric::text_small),
                                     t.metric(metric::text_block_max_width) / 2))
            .child(div()
                       .flex_row()
                       .gap(12)
                       .child(key_hint_row(t, "Enter", "Play"))
                       .child(key_hint_row(t, "q", "Queue"))
                       .child(div()
                                  .flex_row()
                                  .gap(6)
                                  .p(6)
                                  .bg(t.accent)
                                  .text_color(t.on_accent)
                                  .child(ui::text("Subscribe"))
                                  .child(key_cap("s", t, true))))
            .child(div()
                       .flex_row()
                       .items_center()
                       .gap(6)
                       .child(key_cap("l", t, false))
                       .child(key_cap("1", t, false))
                       .child(key_cap("\u2191 \u2193", t, false))
                       .child(key_cap("\u2190", t, false))
                       .child(key_cap("\u2192", t, false))
                       .child(key_cap("Shift+Tab", t, false)));
    };
    Harness h(
        [&] {
            return div()
                .flex_row()
                .items_start()
                .child(panel(Theme::resolve(ThemeChoice::QuilloraDark, Appearance::Unknown)))
                .child(panel(Theme::resolve(ThemeChoice::QuilloraLight, Appearance::Unknown)));
        },
        {800, 470}, 2);
    // The broken file does not make this fail, since a failed load counts as settled. Without the
    // wait the picture could be painted before the cover has loaded.
    ASSERT_TRUE(h.window.wait_for_images());
    // Only the saving is checked here. How the panels look is left to whoever opens the picture.
    ASSERT_TRUE(h.window.paint().save_png(testing::picture_path("elements.png")));
}

}  // namespace
}  // namespace quillora::desktop
