#pragma once

// The user's theme choice: System (follow the outside palette file, else the window's light or
// dark appearance) or one of the seven built-in palettes. It is kept in the one-line file "theme"
// beside the first library's database, shared by every library of the device.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quillora/base/result.hpp"
#include "quillora/core/paths.hpp"
#include "quillora/desktop/palette.hpp"

namespace quillora::desktop {

// The built-in values index BUILTIN_PALETTES.
enum class ThemeChoice : std::uint8_t {
    QuilloraDark = 0,
    QuilloraLight = 1,
    CatppuccinMocha = 2,
    CatppuccinLatte = 3,
    TokyoNight = 4,
    GruvboxDark = 5,
    Nord = 6,
    System = 255,
};

// Every choice in the order lists show them: System first, then the built-in palettes.
inline constexpr std::array<ThemeChoice, 8> THEME_CHOICES = {
    ThemeChoice::System,          ThemeChoice::QuilloraDark,
    ThemeChoice::QuilloraLight,   ThemeChoice::CatppuccinMocha,
    ThemeChoice::CatppuccinLatte, ThemeChoice::TokyoNight,
    ThemeChoice::GruvboxDark,     ThemeChoice::Nord,
};

// The id written to the choice file and used in element ids ("system", "quillora-dark", ...).
std::string_view theme_choice_id(ThemeChoice choice);
// The name shown to the user ("System", "Quillora Dark", ..., "Gruvbox", "Nord").
std::string_view theme_choice_label(ThemeChoice choice);
// The choice whose id is exactly `id` (case-sensitive); System for any other text.
ThemeChoice theme_choice_from_id(std::string_view id);

// The theme-choice file: "theme" in the directory of the first library's database. When that
// database path cannot be resolved, "theme" in the current directory.
std::filesystem::path theme_file_path(const core::paths::PathEnvironment& env);
std::filesystem::path theme_file_path();

// The choice named by the file's text, trimmed of white space. A missing or unreadable file, text
// that is not UTF-8 or names no choice all give System; nothing is reported.
ThemeChoice load_theme_choice(const std::filesystem::path& path);

// Writes the choice's id and a line feed to `path`, replacing the file as a whole.
base::Status save_theme_choice(const std::filesystem::path& path, ThemeChoice choice);

// The watch of the outside palette file that the root view's periodic poll runs: every fifth poll
// (about once a second) the file is read again and compared with the text last seen.
struct PaletteFileWatch {
    std::uint32_t poll_count = 0;          // polls so far, wrapping
    std::optional<std::string> file_text;  // the file's content as last read; nothing: no file

    // One poll. Returns true when the theme must be resolved again: the file appeared, changed or
    // disappeared while the choice is System. With another choice a change is only remembered.
    bool poll(ThemeChoice choice, const ThemeFileEnvironment& env);
    bool poll(ThemeChoice choice);
};

}  // namespace quillora::desktop
