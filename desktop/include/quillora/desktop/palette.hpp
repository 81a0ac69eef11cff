#pragma once

// Palettes: short texts of `key = value` lines naming a light or dark mode and eleven colours.
// The program carries seven of them and can read one outside palette file ("colors.toml", the
// Omarchy desktop's current theme file or the file named by QUILLORA_THEME_FILE). Both go through
// the same line parser; it is not a TOML parser, only the small subset such files use.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/ui/color.hpp"

namespace quillora::desktop {

using ui::Rgba;

// Key to value, as the line parser read them (later lines replace earlier ones).
using PaletteMap = std::map<std::string, std::string, std::less<>>;

// Reads the `key = value` lines of a palette text. Blank lines, comments ("#") and table headers
// ("[") are skipped, as are lines without "=" or with an empty key. A value in single or double
// quotes is the text between them as written; an unquoted value ends at its first "#".
PaletteMap parse_palette_map(std::string_view text);

// The colour of `key`: "#RRGGBB", "#RRGGBBAA", the same with "0x" or with no prefix, hexadecimal
// digits of either case. Nothing when the key is absent or its value is not such a colour.
std::optional<Rgba> parse_hex_color(const PaletteMap& map, std::string_view key);

// The mode and the eleven colours of a palette, every missing or unusable key replaced by the
// default of the mode.
struct Palette {
    bool is_dark = true;
    Rgba background;
    Rgba dark_background;
    Rgba darker_background;
    Rgba foreground;
    Rgba light_foreground;
    Rgba dark_foreground;
    Rgba muted;
    Rgba accent;
    Rgba red;
    Rgba yellow;
    Rgba green;

    // The mode is the "mode" value when it is exactly "dark" or "light", else dark when the
    // background's relative luminance is below 0.5.
    static Palette from_map(const PaletteMap& map);

    bool operator==(const Palette&) const = default;
};

// The built-in palette texts, indexed by the value of a built-in theme choice: Quillora Dark,
// Quillora Light, Catppuccin Mocha, Catppuccin Latte, Tokyo Night, Gruvbox and Nord.
extern const std::array<std::string_view, 7> BUILTIN_PALETTES;

// Outside palette files larger than this are taken for no file at all: the file is read again
// every second, and no palette comes near this size.
inline constexpr std::uintmax_t MAX_THEME_FILE_SIZE = 256 * 1024;

// The variables that locate the outside palette file; unset is nothing, set to the empty text is
// an empty value (and still makes a candidate).
struct ThemeFileEnvironment {
    std::optional<std::string> quillora_theme_file;
    std::optional<std::string> xdg_state_home;
    std::optional<std::string> home;
    std::optional<std::string> xdg_config_home;

    // The variables of the process environment, read now.
    static ThemeFileEnvironment current();
};

// Where the outside palette file is looked for, in order: QUILLORA_THEME_FILE, then the Omarchy
// desktop's current theme under XDG_STATE_HOME, HOME/.local/state, HOME/.config and
// XDG_CONFIG_HOME.
std::vector<std::filesystem::path> theme_file_candidates(const ThemeFileEnvironment& env);

// The whole content of the first candidate that is a regular file (symbolic links followed).
// Nothing when no candidate is one, when that file cannot be read or when it is larger than
// MAX_THEME_FILE_SIZE; the candidates after it are not tried then. Read afresh on every call.
std::optional<std::string> read_theme_file(const ThemeFileEnvironment& env);
std::optional<std::string> read_theme_file();

}  // namespace quillora::desktop
