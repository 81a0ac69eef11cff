#pragma once

// The theme: the one record every view takes its colours, font families and fixed sizes from.
// It is derived from a palette and, for the built-in palettes, adjusted until text and focus
// colours reach fixed contrast ratios against the surfaces they are drawn on.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillora/desktop/palette.hpp"
#include "quillora/desktop/theme_choice.hpp"
#include "quillora/ui/color.hpp"
#include "quillora/ui/geometry.hpp"
#include "quillora/ui/platform.hpp"

namespace quillora::desktop {

// The window's system appearance; Unknown before the window reports it.
enum class Appearance : std::uint8_t { Unknown, Light, Dark };

// The fixed layout sizes, in pixels unless noted; the same for every palette. Views address them
// by number, counting from 1 (`theme.metric(metric::artwork_radius)`).
// clang-format off
inline constexpr std::array<float, 80> THEME_METRICS = {
    1,   1.5, 3,   0,   0,    999, 2,   4,    // 1-8
    6,   8,   10,  12,  14,   16,  20,  24,   // 9-16
    32,  11,  12.5, 13.5, 15, 18,  20,  12,   // 17-24
    14,  16,  20,  24,  42,   224, 380, 280,  // 25-32
    118, 62,  32,  8,   4,    12,  6,   8,    // 33-40
    3,   22,  10,  18,  52,   76,  36,  44,   // 41-48
    200, 220, 860, 720, 260,  520, 88,  280,  // 49-56
    580, 380, 760, 1120, 216, 28,  168, 152,  // 57-64
    7,   2,   36,  1,   88,   4,   20,  3,    // 65-72
    5,   10,  13,  0.5, 12,   1,   52,  420,  // 73-80
};
// clang-format on

// Names of the metrics this library's builders and the root view read.
namespace metric {
inline constexpr std::size_t key_cap_radius = 4;
inline constexpr std::size_t artwork_radius = 5;
inline constexpr std::size_t key_cap_padding_y = 7;
inline constexpr std::size_t key_cap_padding_x = 8;  // also the gap of a key hint row
inline constexpr std::size_t key_cap_text_size = 18;
inline constexpr std::size_t text_small = 19;  // 12.5
inline constexpr std::size_t text_body = 20;   // 13.5
inline constexpr std::size_t text_large = 21;  // 15
inline constexpr std::size_t compact_layout_width = 51;
inline constexpr std::size_t seek_bar_min_width = 78;
inline constexpr std::size_t text_block_max_width = 80;
}  // namespace metric

struct Theme {
    std::string font_family = "sans-serif";
    std::string mono_font_family = "monospace";
    Rgba background;
    Rgba dark_background;
    Rgba background_alt;
    Rgba dark_background_alt;
    Rgba darker_background;
    Rgba darker_background_alt;  // artwork and key-cap fill
    Rgba foreground_04;
    Rgba foreground_09;
    Rgba foreground_05;
    Rgba border;
    Rgba focus_ring;
    Rgba foreground_clear;
    Rgba foreground;        // foreground text
    Rgba light_foreground;  // body text
    Rgba dark_foreground;   // muted text
    Rgba muted;             // key hints and secondary labels
    Rgba accent;
    Rgba on_accent;  // text on accent fills
    Rgba on_accent_14;
    Rgba on_accent_28;
    Rgba backdrop;     // behind overlays
    Rgba accent_tint;  // laid over the background
    Rgba text_selection;
    Rgba foreground_tint;
    Rgba red;
    Rgba yellow;
    Rgba green;
    float metric_zero = 0;
    ui::Size window_size{1220, 800};
    std::array<float, 80> metrics = THEME_METRICS;
    bool is_dark = true;

    // Metric `number`, counting from 1.
    float metric(std::size_t number) const { return metrics.at(number - 1); }

    // The theme of a choice. System takes the outside palette file as it stands when there is one
    // (valid UTF-8), else the built-in light palette for a light appearance and the dark one
    // otherwise; built-in palettes then get the contrast adjustments. Reads the outside palette
    // file on every call with System.
    static Theme resolve(ThemeChoice choice, Appearance appearance);
    // The same with the outside palette file's content already read (nothing: no file).
    static Theme resolve(ThemeChoice choice, Appearance appearance,
                         const std::optional<std::string>& outside_palette);

    // The colours of what the system draws for the window (menu bar, menus, file dialogs).
    ui::NativeColors native_colors() const;

    bool operator==(const Theme&) const = default;
};

// The theme of a palette before any contrast adjustment: copies, alpha multiples of the palette
// colours (some depending on the mode), the text colour on the accent, and the fixed metrics.
Theme derive_theme_colors(const Palette& palette, std::string_view font_family,
                          std::string_view mono_font_family);

// The contrast adjustments of the built-in palettes: the four text colours move towards white
// (dark themes) or black (light themes) until they reach 4.5:1 on every text surface, the text on
// the accent becomes the near-black or near-white that reads on it, the focus ring grows opaque
// until it reaches 3:1, and the selection fill thins until the foreground reads on it.
Theme enforce_contrast(Theme theme);

// Parses a palette text and derives its theme. Never fails: what cannot be used falls back to
// the defaults of the mode.
Theme parse_palette(std::string_view text, std::string_view font_family,
                    std::string_view mono_font_family);

// WCAG relative luminance of the colour's red, green and blue (alpha ignored).
float relative_luminance(Rgba color);
// WCAG contrast ratio of two colours, from 1 to 21.
float contrast_ratio(Rgba a, Rgba b);
// The opaque colour of `color` (with its alpha, clamped to 0..1) laid over an opaque surface.
Rgba lay_over(Rgba color, Rgba surface);

// The lowest contrast of `color` against the five text surfaces: background, dark_background,
// dark_background_alt, darker_background, and accent_tint laid over background.
float min_text_contrast(const Theme& theme, Rgba color);
// The lower contrast of the focus ring laid over background and over dark_background, each
// against its surface.
float focus_ring_contrast(const Theme& theme);

}  // namespace quillora::desktop
