/*
 * Keeps the user's theme choice between runs and notices changes to the outside theme file. A
 * single table ties each choice to its stored id and its label, and both directions of lookup go
 * through it. Saving writes the id as one line beside the database, and loading turns anything
 * unreadable or unknown into System. PaletteFileWatch remembers the last text it read and compares
 * it on some of its polls.
 */
#include "quillora/desktop/theme_choice.hpp"

#include "quillora/base/files.hpp"
#include "quillora/base/unicode.hpp"

namespace quillora::desktop {

namespace {

// The file holds one short id; anything much longer is not ours.
constexpr std::size_t kMaxThemeChoiceBytes = 4096;

// The id is what the saved file contains, so renaming one makes existing files load as System. The
// label can change freely.
struct ChoiceNames {
    ThemeChoice choice;
    std::string_view id;
    std::string_view label;
};

// System must stay in the first row, because names_of falls back to that row for a choice it does
// not find.
constexpr std::array<ChoiceNames, 8> choice_names = {{
    {ThemeChoice::System, "system", "System"},
    {ThemeChoice::QuilloraDark, "quillora-dark", "Quillora Dark"},
    {ThemeChoice::QuilloraLight, "quillora-light", "Quillora Light"},
    {ThemeChoice::CatppuccinMocha, "catppuccin-mocha", "Catppuccin Mocha"},
    {ThemeChoice::CatppuccinLatte, "catppuccin-latte", "Catppuccin Latte"},
    {ThemeChoice::TokyoNight, "tokyo-night", "Tokyo Night"},
    {ThemeChoice::GruvboxDark, "gruvbox-dark", "Gruvbox"},
    {ThemeChoice::Nord, "nord", "Nord"},
}};

const ChoiceNames& names_of(ThemeChoice choice) {
    for (const ChoiceNames& names : choice_names) {
        if (names.choice == choice) return names;
    }
    return choice_names[0];
}

}  // namespace

std::string_view theme_choice_id(ThemeChoice choice) {
    return names_of(choice).id;
}

std::string_view theme_choice_label(ThemeChoice choice) {
    return names_of(choice).label;
}

// The comparison is exact, so "Nord" is not "nord" and gives System.
ThemeChoice theme_choice_from_id(std::string_view id) {
    for (const ChoiceNames& names : choice_names) {
        if (names.id == id) return names.choice;
    }
    return ThemeChoice::System;
}

// The file sits beside the database: /data/q/quillora.sqlite gives /data/q/theme. A database path
// that cannot be determined is treated as empty.
std::filesystem::path theme_file_path(const core::paths::PathEnvironment& env) {
    auto database = core::paths::database_path(env);
    const std::filesystem::path path = database ? *database : std::filesystem::path();
    // A path with no parent (empty, or the root itself) puts the file in the current directory.
    if (path.empty() || path == path.root_path()) return std::filesystem::path(".") / "theme";
    return path.parent_path() / "theme";
}

std::filesystem::path theme_file_path() {
    return theme_file_path(core::paths::read_path_environment());
}

ThemeChoice load_theme_choice(const std::filesystem::path& path) {
    const auto text = base::read_file(path, kMaxThemeChoiceBytes);
    if (!text || !base::is_valid_utf8(*text)) return ThemeChoice::System;
    // Trimming removes the newline that save_theme_choice adds, without which no id would match.
    return theme_choice_from_id(base::trim_white_space(*text));
}

base::Status save_theme_choice(const std::filesystem::path& path, ThemeChoice choice) {
    std::string line(theme_choice_id(choice));
    line += '\n';
    return base::replace_file(path, line);
}

// Reads the file only when the count is a multiple of 5, such as 5 or 10; the calls between cost
// no file access. True means that the theme in use should be resolved again.
bool PaletteFileWatch::poll(ThemeChoice choice, const ThemeFileEnvironment& env) {
    ++poll_count;
    if (poll_count % 5 != 0) return false;
    std::optional<std::string> fresh = read_theme_file(env);
    // Both sides are optional, so a file that appears or disappears counts as a change too.
    if (fresh == file_text) return false;
    // Stored whatever the choice is, so a change seen under another theme is not reported later,
    // after a switch to System.
    file_text = std::move(fresh);
    return choice == ThemeChoice::System;
}

bool PaletteFileWatch::poll(ThemeChoice choice) {
    return poll(choice, ThemeFileEnvironment::current());
}

}  // namespace quillora::desktop
