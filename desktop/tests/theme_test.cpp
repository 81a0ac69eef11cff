/*
 * Follows a theme from palette text to finished colours. Parsing derives tints and text colours
 * with fixed factors; contrast enforcement then shifts what is hard to read; Theme::resolve picks
 * the palette from the choice, the appearance and an optional outside file, and leaves an outside
 * palette unadjusted. Several tests therefore compare the raw result of parse_palette with the
 * resolved theme. The last test draws the built-in palettes side by side for a person to look at.
 */
#include "quillora/desktop/theme.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"
#include "quillora/desktop/elements.hpp"

namespace quillora::desktop {
namespace {

using ui::rgb;

// System is left out on purpose: the values of these choices also index BUILTIN_PALETTES, and
// System's 255 is no palette index.
const ThemeChoice builtin_choices[] = {
    ThemeChoice::QuilloraDark,
    ThemeChoice::QuilloraLight,
    ThemeChoice::CatppuccinMocha,
    ThemeChoice::CatppuccinLatte,
    ThemeChoice::TokyoNight,
    ThemeChoice::GruvboxDark,
    ThemeChoice::Nord,
};

// The text may leave keys out; one test passes nothing but an accent.
Palette palette_of(std::string_view text) {
    return Palette::from_map(parse_palette_map(text));
}

// A palette whose three surfaces and accent share one colour, after contrast enforcement.
Theme adjusted_flat_theme(std::string_view mode, std::string_view surface,
                          std::string_view foreground, std::string_view more_lines = "") {
    const std::string text = fmt::format(
        "mode = \"{0}\"\nbackground = \"{1}\"\ndark_background = \"{1}\"\n"
        "darker_background = \"{1}\"\naccent = \"{1}\"\nforeground = \"{2}\"\n{3}",
        mode, surface, foreground, more_lines);
    // Calls the two steps directly, because Theme::resolve would keep an outside palette as it
    // stands and skip the enforcement being tested.
    return enforce_contrast(derive_theme_colors(palette_of(text), "s", "m"));
}

TEST(DeriveTheme, CopiesTintsAndModeFactors) {
    // parse_palette does not enforce contrast, so the tints can be compared with their exact
    // factors.
    const Theme dark = parse_palette(BUILTIN_PALETTES[0], "Sans", "Mono");
    EXPECT_EQ(dark.font_family, "Sans");
    EXPECT_EQ(dark.mono_font_family, "Mono");
    EXPECT_TRUE(dark.is_dark);
    EXPECT_EQ(dark.background_alt, dark.background);
    EXPECT_EQ(dark.dark_background_alt, dark.dark_background);
    EXPECT_EQ(dark.darker_background_alt, dark.darker_background);
    const Rgba fg = rgb(0xcdd6f4);
    EXPECT_EQ(dark.foreground_04, fg.opacity(0.04f));
    EXPECT_EQ(dark.foreground_09, fg.opacity(0.09f));
    EXPECT_EQ(dark.foreground_05, fg.opacity(0.05f));
    EXPECT_EQ(dark.foreground_clear, fg.opacity(0));
    EXPECT_EQ(dark.border, fg.opacity(0.10f));
    EXPECT_EQ(dark.focus_ring, fg.opacity(0.28f));
    EXPECT_EQ(dark.foreground_tint, fg.opacity(0.14f));
    EXPECT_EQ(dark.accent_tint, rgb(0x89b4fa).opacity(0.14f));
    EXPECT_EQ(dark.text_selection, rgb(0x89b4fa).opacity(0.30f));
    EXPECT_EQ(dark.backdrop, rgb(0x101019).opacity(0.78f));
    // The accent's luminance (0.448) is just below 0.45: light text before any adjustment.
    EXPECT_EQ(dark.on_accent, rgb(0xf8f8fa));
    // Both tints are derived from on_accent, so whoever changes on_accent has to derive them
    // again.
    EXPECT_EQ(dark.on_accent_14, rgb(0xf8f8fa).opacity(0.14f));
    EXPECT_EQ(dark.on_accent_28, rgb(0xf8f8fa).opacity(0.28f));
    // Contrast enforcement then takes the dark text, which reads far better on it.
    EXPECT_EQ(Theme::resolve(ThemeChoice::QuilloraDark, Appearance::Unknown).on_accent,
              rgb(0x111116));
    EXPECT_EQ(dark.window_size, (ui::Size{1220, 800}));
    EXPECT_EQ(dark.metric_zero, 0);
    // The argument is not simply passed through: 1 comes back as 1, but 80 comes back as 420.
    EXPECT_EQ(dark.metric(1), 1);
    EXPECT_EQ(dark.metric(metric::compact_layout_width), 860);
    EXPECT_EQ(dark.metric(metric::text_block_max_width), 420);
    EXPECT_EQ(dark.metric(80), 420);

    // The light mode uses stronger factors for the border, the focus ring and the foreground tint,
    // but a weaker one for the accent tint: 0.12 against 0.14.
    const Theme light = parse_palette(BUILTIN_PALETTES[1], "sans-serif", "monospace");
    const Rgba lfg = rgb(0x4c4f69);
    EXPECT_FALSE(light.is_dark);
    EXPECT_EQ(light.border, lfg.opacity(0.13f));
    EXPECT_EQ(light.focus_ring, lfg.opacity(0.34f));
    EXPECT_EQ(light.foreground_tint, lfg.opacity(0.16f));
    EXPECT_EQ(light.accent_tint, rgb(0x1e66f5).opacity(0.12f));
    EXPECT_EQ(light.on_accent, rgb(0xf8f8fa));  // the deep blue accent takes light text
}

TEST(DeriveTheme, TextOnAccentFollowsTheAccentsLuminance) {
    auto on_accent = [](const char* accent) {
        return parse_palette(std::string("accent = \"") + accent + "\"", "s", "m").on_accent;
    };
    // White has luminance 1 and black 0, one on each side of the 0.45 limit, so white takes the
    // dark text and black the light one.
    EXPECT_EQ(on_accent("#ffffff"), rgb(0x111116));
    EXPECT_EQ(on_accent("#000000"), rgb(0xf8f8fa));
}

TEST(ResolveTheme, EveryBuiltinPaletteMeetsTheContrastMinimums) {
    // Each theme carries a name so that a failure in the shared loop tells which palette broke.
    std::vector<std::pair<std::string, Theme>> themes;
    for (ThemeChoice choice : builtin_choices) {
        themes.emplace_back(theme_choice_id(choice), Theme::resolve(choice, Appearance::Unknown));
    }
    // System gets an explicit empty file here, so these two entries test the palettes it falls
    // back to.
    themes.emplace_back("system, light",
                        Theme::resolve(ThemeChoice::System, Appearance::Light, std::nullopt));
    themes.emplace_back("system, dark",
                        Theme::resolve(ThemeChoice::System, Appearance::Dark, std::nullopt));
    for (const auto& [name, theme] : themes) {
        SCOPED_TRACE(name);
        for (const Rgba& text :
             {theme.foreground, theme.light_foreground, theme.dark_foreground, theme.muted}) {
            EXPECT_GE(min_text_contrast(theme, text), 4.5f);
        }
        EXPECT_GE(focus_ring_contrast(theme), 3.0f);
        EXPECT_GE(contrast_ratio(theme.on_accent, theme.accent), 4.5f);
        // Holds only if the tint is recomputed after on_accent was adjusted.
        EXPECT_EQ(theme.on_accent_14, theme.on_accent.opacity(0.14f));
        // Slightly under the selection's floor of about 0.04, which leaves room for float
        // rounding.
        EXPECT_GE(theme.text_selection.a, 0.039f);
    }
}

TEST(ResolveTheme, LeavesColoursThatAlreadyReadAlone) {
    for (ThemeChoice choice : builtin_choices) {
        SCOPED_TRACE(theme_choice_id(choice));
        const Theme raw = parse_palette(BUILTIN_PALETTES[static_cast<std::size_t>(choice)],
                                        "sans-serif", "monospace");
        const Theme resolved = Theme::resolve(choice, Appearance::Unknown);
        // A foreground below the minimum is allowed to change, so only one that passed already is
        // compared.
        if (min_text_contrast(raw, raw.foreground) >= 4.5f) {
            EXPECT_EQ(resolved.foreground, raw.foreground);
        }
        if (focus_ring_contrast(raw) >= 3.0f) {
            // These are the alphas that derivation sets for dark and light; any other value would
            // mean the ring was adjusted without need.
            EXPECT_EQ(resolved.focus_ring.a, raw.is_dark ? 0.28f : 0.34f);
        }
        // Everything the adjustments do not touch is the palette's.
        Theme expected = resolved;
        // Puts the raw values back into the nine adjustable colours, so the comparison of whole
        // themes proves that no other field moved. If enforcement starts to change another field,
        // it has to be added here. The pointers share one type, which the deduced list requires.
        for (auto field : {&Theme::foreground, &Theme::light_foreground, &Theme::dark_foreground,
                           &Theme::muted, &Theme::on_accent, &Theme::on_accent_14,
                           &Theme::on_accent_28, &Theme::focus_ring, &Theme::text_selection}) {
            expected.*field = raw.*field;
        }
        EXPECT_EQ(expected, raw);
    }
}

TEST(ResolveTheme, SystemTakesTheOutsideFileAsItStands) {
    // Grey text on grey: far below the text minimum, kept anyway.
    const std::string outside =
        "background = \"#777777\"\nforeground = \"#808080\"\naccent = \"#7a7a7a\"\n";
    // The appearance is Light although the palette names no mode; the equality below shows that it
    // has no influence on an outside palette.
    const Theme theme = Theme::resolve(ThemeChoice::System, Appearance::Light, outside);
    EXPECT_EQ(theme, parse_palette(outside, "sans-serif", "monospace"));
    EXPECT_LT(min_text_contrast(theme, theme.foreground), 4.5f);

    // Not UTF-8: as if there were no file.
    EXPECT_EQ(Theme::resolve(ThemeChoice::System, Appearance::Light, std::string("mode = \xff")),
              Theme::resolve(ThemeChoice::QuilloraLight, Appearance::Unknown));
    // A built-in choice ignores the file.
    EXPECT_EQ(Theme::resolve(ThemeChoice::Nord, Appearance::Light, outside),
              Theme::resolve(ThemeChoice::Nord, Appearance::Dark, std::nullopt));
}

TEST(ResolveTheme, SystemWithoutAFileFollowsTheAppearance) {
    // Each built-in theme is resolved under the opposite appearance. If a built-in choice followed
    // the appearance, the two would swap and the comparisons below would fail.
    const Theme dark = Theme::resolve(ThemeChoice::QuilloraDark, Appearance::Light);
    const Theme light = Theme::resolve(ThemeChoice::QuilloraLight, Appearance::Dark);
    EXPECT_EQ(Theme::resolve(ThemeChoice::System, Appearance::Unknown, std::nullopt), dark);
    EXPECT_EQ(Theme::resolve(ThemeChoice::System, Appearance::Dark, std::nullopt), dark);
    EXPECT_EQ(Theme::resolve(ThemeChoice::System, Appearance::Light, std::nullopt), light);
    // Without this the equalities could hold simply because both themes were the same.
    EXPECT_NE(dark, light);
}

TEST(EnforceContrast, MovesTextTowardsWhiteOrBlackUntilItReads) {
    // Dim text on a dark surface brightens just enough.
    const Theme dim =
        adjusted_flat_theme("dark", "#202020", "#606060", "dark_foreground = \"#ffffff\"");
    // The contrast starts at about 2.6. The upper bound of 5.0 shows that brightening stops soon
    // after 4.5 is reached and does not jump to white.
    EXPECT_GE(min_text_contrast(dim, dim.foreground), 4.5f);
    EXPECT_LT(min_text_contrast(dim, dim.foreground), 5.0f);
    // 0x60 is about 0.376, so anything above 0.38 has really been brightened.
    EXPECT_GT(dim.foreground.r, 0.38f);
    EXPECT_EQ(dim.dark_foreground, rgb(0xffffff));  // already enough: unchanged

    // A light theme darkens towards black.
    const Theme pale = adjusted_flat_theme("light", "#ffffff", "#bbbbbb");
    EXPECT_GE(min_text_contrast(pale, pale.foreground), 4.5f);
    EXPECT_LT(pale.foreground.r, 0.5f);
}

TEST(EnforceContrast, StopsAtTheTargetAndTheSelectionFloor) {
    // On mid grey not even white reaches 4.5: the text ends at pure white, never past it, and
    // the selection thins to its floor of about 0.04.
    const Theme grey = adjusted_flat_theme("dark", "#777777", "#808080");
    EXPECT_EQ(grey.foreground, (Rgba{1, 1, 1, 1}));
    EXPECT_NEAR(grey.text_selection.a, 0.04f, 1e-4);
    // The ring's alpha may be raised to gain contrast, yet must stay a valid alpha.
    EXPECT_LE(grey.focus_ring.a, 1.0f);
}

TEST(EnforceContrast, TextOnAccentFallsBackToBlack) {
    // On this mid grey the near-black reads better than the near-white, yet falls short of 4.5:
    // pure black takes its place.
    const Theme theme =
        enforce_contrast(derive_theme_colors(palette_of("accent = \"#787878\""), "s", "m"));
    // The near-black gives about 4.3 and the near-white about 4.2, while pure black gives about
    // 4.8. This check guards the premise: if the near-black passed, the fallback would not be
    // needed.
    EXPECT_LT(contrast_ratio(rgb(0x111116), rgb(0x787878)), 4.5f);
    EXPECT_EQ(theme.on_accent, (Rgba{0, 0, 0, 1}));
    // The tints have to follow the fallback colour too, not the near-black it replaced.
    EXPECT_EQ(theme.on_accent_14, (Rgba{0, 0, 0, 0.14f}));
    EXPECT_EQ(theme.on_accent_28, (Rgba{0, 0, 0, 0.28f}));
}

TEST(ThemePictures, EveryBuiltinPalette) {
    // One column per palette: the four text roles on each surface, an accent button with a key
    // cap, the focus ring and a selection.
    auto column = [](ThemeChoice choice) {
        const Theme t = Theme::resolve(choice, Appearance::Unknown);
        // Draws the four text roles on one surface. The inner lambda is called at once, because
        // children() is handed a finished list.
        auto sample = [&](Rgba surface) {
            return ui::div().p(6).bg(surface).gap(2).children([&] {
                std::vector<ui::Element> lines;
                for (const Rgba& c :
                     {t.foreground, t.light_foreground, t.dark_foreground, t.muted}) {
                    lines.push_back(styled_text(c, false, "The quick brown fox", 12.5f, 0));
                }
                return lines;
            }());
        };
        return ui::div()
            .w(180)
            .bg(t.background)
            .font_family(t.font_family)
            .gap(6)
            .p(8)
            .child(styled_text(t.foreground, false, theme_choice_label(choice), 15, 0))
            .child(sample(t.background))
            .child(sample(t.dark_background))
            .child(sample(t.darker_background))
            .child(sample(lay_over(t.accent_tint, t.background)))
            .child(ui::div()
                       .flex_row()
                       .gap(6)
                       .items_center()
                       .p(6)
                       .bg(t.accent)
                       .text_color(t.on_accent)
                       .child(ui::text("Subscribe"))
                       .child(key_cap("enter", t, true)))
            .child(ui::div().h(24).border(2).border_color(t.focus_ring).bg(t.dark_background))
            .child(ui::div()
                       .p(4)
                       .bg(lay_over(t.text_selection, t.background))
                       .child(styled_text(t.foreground, false, "Selected text", 13.5f, 0)));
    };
    // The width of 1260 is seven columns of 180, so another built-in palette needs a wider window.
    testing::Harness h(
        [&] {
            std::vector<ui::Element> columns;
            for (ThemeChoice choice : builtin_choices)
                columns.push_back(column(choice));
            return ui::div().flex_row().items_start().children(std::move(columns));
        },
        {1260, 570}, 2);
    // Only the saving is asserted. No pixels are compared, so a change in looks does not fail the
    // test.
    ASSERT_TRUE(h.window.paint().save_png(testing::picture_path("palettes.png")));
}

}  // namespace
}  // namespace quillora::desktop
