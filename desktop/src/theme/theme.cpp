/*
 * Works out the colours of the whole interface from a small palette. Theme::resolve picks the
 * palette text, either the outside theme file or a built-in one, and parse_palette takes it
 * through the map and the Palette to derive_theme_colors. Built-in themes then pass through
 * enforce_contrast, which adjusts text, accent text, focus ring and selection until they reach
 * minimum contrast or the limit of their adjustment. An outside palette skips that step and keeps
 * its colours as written. The contrast helpers ignore alpha, so translucent colours go through
 * lay_over first.
 */
#include "quillora/desktop/theme.hpp"

#include <algorithm>
#include <cmath>

#include "quillora/base/unicode.hpp"

namespace quillora::desktop {

namespace {

// Both minimums are ratios as contrast_ratio returns them, from 1 for equal colours to 21 for
// black on white.
constexpr float text_contrast_minimum = 4.5f;
constexpr float focus_ring_contrast_minimum = 3.0f;

// The near-black and near-white texts on accent fills.
const Rgba on_accent_dark = ui::rgb(0x111116);
const Rgba on_accent_light = ui::rgb(0xf8f8fa);

Rgba with_alpha(Rgba color, float alpha) {
    color.a = alpha;
    return color;
}

// Undoes the sRGB curve for a channel in 0..1, because luminance is a weighted sum of linear
// light. For example 0.5 becomes about 0.214.
float linear_channel(float c) {
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// Moves one text colour towards white (dark themes) or black (light themes) in steps of 2 % until
// it reaches the text contrast on every text surface, or the target itself.
void enforce_text_contrast(const Theme& theme, Rgba& field) {
    const float target = theme.is_dark ? 1.0f : 0.0f;
    // Each step mixes from this starting colour, not from the previous candidate, so t is the
    // total share of the target. On a dark theme a channel of 0.5 is 0.55 once t reaches 0.10.
    const Rgba start = field;
    Rgba candidate = start;
    float t = 0;
    // A colour that already passes is left exactly as it was. The bound on t ends the loop when
    // even white or black falls short.
    while (min_text_contrast(theme, candidate) < text_contrast_minimum && t < 1) {
        t += 0.02f;
        // The last step can take t just past 1; the channels stay inside 0..1.
        auto mix = [&](float c) { return std::clamp(c + (target - c) * t, 0.0f, 1.0f); };
        candidate = {mix(start.r), mix(start.g), mix(start.b), start.a};
    }
    field = candidate;
}

// The text colour on the accent: the near-black or near-white that contrasts more, or pure black
// or white when even that falls short.
void enforce_on_accent(Theme& theme) {
    // A tie goes to the dark text.
    const bool dark_text = contrast_ratio(on_accent_dark, theme.accent) >=
                           contrast_ratio(on_accent_light, theme.accent);
    Rgba chosen = dark_text ? on_accent_dark : on_accent_light;
    if (contrast_ratio(chosen, theme.accent) < text_contrast_minimum) {
        chosen = dark_text ? Rgba{0, 0, 0, 1} : Rgba{1, 1, 1, 1};
    }
    // The two translucent variants were derived from on_accent, so they are still right when it
    // does not change. When it does, they are rebuilt with the same alphas that
    // derive_theme_colors uses.
    if (chosen == theme.on_accent) return;
    theme.on_accent = chosen;
    theme.on_accent_14 = with_alpha(chosen, 0.14f);
    theme.on_accent_28 = with_alpha(chosen, 0.28f);
}

// Only the alpha is raised, never the colour, so a ring that is fully opaque stays as it is even
// below the minimum. Capping at 1 also ends the loop.
void enforce_focus_ring(Theme& theme) {
    while (focus_ring_contrast(theme) < focus_ring_contrast_minimum && theme.focus_ring.a < 1) {
        theme.focus_ring.a = std::min(theme.focus_ring.a + 0.02f, 1.0f);
    }
}

// Thins the selection fill until the foreground reads on it, down to an alpha of about 0.04.
void enforce_text_selection(Theme& theme) {
    // A reference, so that each subtraction shows up in the lay_over call of the loop condition.
    float& alpha = theme.text_selection.a;
    while (alpha > 0.06f &&
           contrast_ratio(theme.foreground, lay_over(theme.text_selection, theme.background)) <
               text_contrast_minimum) {
        alpha -= 0.02f;
    }
}

}  // namespace

// The weights add up to 1, so black gives 0 and white gives 1. Alpha plays no part.
float relative_luminance(Rgba color) {
    return 0.2126f * linear_channel(color.r) + 0.7152f * linear_channel(color.g) +
           0.0722f * linear_channel(color.b);
}

// The order of the arguments does not matter. The 0.05 keeps the divisor above zero: white on
// black is 1.05 / 0.05 = 21.
float contrast_ratio(Rgba a, Rgba b) {
    const float la = relative_luminance(a);
    const float lb = relative_luminance(b);
    return (std::max(la, lb) + 0.05f) / (std::min(la, lb) + 0.05f);
}

Rgba lay_over(Rgba color, Rgba surface) {
    const float a = std::clamp(color.a, 0.0f, 1.0f);
    auto mix = [&](float c, float s) { return c * a + s * (1 - a); };
    return {mix(color.r, surface.r), mix(color.g, surface.g), mix(color.b, surface.b), 1};
}

// Returns the worst case, so a colour that passes here passes on every surface listed. A new
// surface that carries text belongs in this list.
float min_text_contrast(const Theme& theme, Rgba color) {
    const Rgba surfaces[] = {theme.background, theme.dark_background, theme.dark_background_alt,
                             theme.darker_background,
                             lay_over(theme.accent_tint, theme.background)};
    float lowest = contrast_ratio(color, surfaces[0]);
    for (const Rgba& surface : surfaces)
        lowest = std::min(lowest, contrast_ratio(color, surface));
    return lowest;
}

// The ring is translucent, so it is judged as it looks once blended into each surface, and the
// lower ratio counts.
float focus_ring_contrast(const Theme& theme) {
    auto over = [&](Rgba surface) {
        return contrast_ratio(lay_over(theme.focus_ring, surface), surface);
    };
    return std::min(over(theme.background), over(theme.dark_background));
}

Theme derive_theme_colors(const Palette& p, std::string_view font_family,
                          std::string_view mono_font_family) {
    const bool dark = p.is_dark;
    auto fg = [&](float factor) { return p.foreground.opacity(factor); };
    Theme t;
    t.font_family = font_family;
    t.mono_font_family = mono_font_family;
    t.background = p.background;
    t.dark_background = p.dark_background;
    t.background_alt = p.background;
    t.dark_background_alt = p.dark_background;
    t.darker_background = p.darker_background;
    t.darker_background_alt = p.darker_background;
    t.foreground_04 = fg(0.04f);
    t.foreground_09 = fg(0.09f);
    t.foreground_05 = fg(0.05f);
    t.border = fg(dark ? 0.10f : 0.13f);
    t.focus_ring = fg(dark ? 0.28f : 0.34f);
    // Keeps the foreground's own channels at zero alpha, unlike a transparent black.
    t.foreground_clear = with_alpha(p.foreground, 0);
    t.foreground = p.foreground;
    t.light_foreground = p.light_foreground;
    t.dark_foreground = p.dark_foreground;
    t.muted = p.muted;
    t.accent = p.accent;
    // A first choice by luminance alone; enforce_on_accent later compares the actual ratios for
    // the themes that pass through it.
    t.on_accent = relative_luminance(p.accent) > 0.45f ? on_accent_dark : on_accent_light;
    t.on_accent_14 = with_alpha(t.on_accent, 0.14f);
    t.on_accent_28 = with_alpha(t.on_accent, 0.28f);
    t.backdrop = p.darker_background.opacity(0.78f);
    t.accent_tint = p.accent.opacity(dark ? 0.14f : 0.12f);
    t.text_selection = p.accent.opacity(0.30f);
    t.foreground_tint = fg(dark ? 0.14f : 0.16f);
    t.red = p.red;
    t.yellow = p.yellow;
    t.green = p.green;
    t.is_dark = dark;
    return t;
}

// The foreground has to be settled before enforce_text_selection, which measures against it. The
// surfaces do not change here, so the order of the four text roles is free. Tints derived from the
// foreground earlier are not recomputed.
Theme enforce_contrast(Theme theme) {
    for (Rgba* role :
         {&theme.foreground, &theme.light_foreground, &theme.dark_foreground, &theme.muted}) {
        enforce_text_contrast(theme, *role);
    }
    enforce_on_accent(theme);
    enforce_focus_ring(theme);
    enforce_text_selection(theme);
    return theme;
}

// Has no failure result: text without one usable line still gives a complete theme made of the
// defaults.
Theme parse_palette(std::string_view text, std::string_view font_family,
                    std::string_view mono_font_family) {
    return derive_theme_colors(Palette::from_map(parse_palette_map(text)), font_family,
                               mono_font_family);
}

ui::NativeColors Theme::native_colors() const {
    return {background, darker_background, foreground, dark_foreground, accent, on_accent};
}

// The theme file is looked up only for the System choice, and afresh on each call.
Theme Theme::resolve(ThemeChoice choice, Appearance appearance) {
    return resolve(choice, appearance,
                   choice == ThemeChoice::System ? read_theme_file() : std::nullopt);
}

Theme Theme::resolve(ThemeChoice choice, Appearance appearance,
                     const std::optional<std::string>& outside_palette) {
    constexpr std::string_view sans = "sans-serif";
    constexpr std::string_view mono = "monospace";
    ThemeChoice builtin = choice;
    if (choice == ThemeChoice::System) {
        // Text that is not valid UTF-8 is treated like a missing file and leads to the built-in
        // theme for the appearance.
        if (outside_palette && base::is_valid_utf8(*outside_palette)) {
            return parse_palette(*outside_palette, sans, mono);
        }
        builtin = appearance == Appearance::Light ? ThemeChoice::QuilloraLight
                                                  : ThemeChoice::QuilloraDark;
    }
    // The numeric value of the choice is the index, so the enum and BUILTIN_PALETTES must keep the
    // same order. System has been replaced by now, and at() throws on a value beyond the table.
    const auto index = static_cast<std::size_t>(builtin);
    return enforce_contrast(parse_palette(BUILTIN_PALETTES.at(index), sans, mono));
}

}  // namespace quillora::desktop
