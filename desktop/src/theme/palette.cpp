/*
 * Turns theme file text into a Palette and finds that file on disk. parse_palette_map splits the
 * text into string keys and values, and Palette::from_map reads the colours out of that map
 * through parse_hex_color, so a missing or malformed colour costs only itself and falls back to a
 * default. Separately, read_theme_file asks theme_file_candidates for paths in order of priority
 * and returns the text of the first regular file among them. The two halves share no state.
 */
#include "quillora/desktop/palette.hpp"

#include <cstdlib>

#include "quillora/base/ascii.hpp"
#include "quillora/base/files.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/desktop/theme.hpp"

namespace quillora::desktop {

namespace {

using base::trim_white_space;

// The value part of a line, after the "=" and trimmed: quoted text as written, or the text before
// a trailing comment.
std::string_view palette_value(std::string_view raw) {
    // Text after the closing quote is dropped, so '"#1e1e2e" # base' gives #1e1e2e. An unquoted
    // value ends at its first '#', so a colour written with a leading '#' needs quotes, while
    // 0x1e1e2e does not.
    for (const char quote : {'\'', '"'}) {
        if (raw.empty() || raw.front() != quote) continue;
        const std::size_t close = raw.find(quote, 1);
        if (close != std::string_view::npos) return raw.substr(1, close - 1);
        break;  // an unclosed quote reads as an unquoted value
    }
    return trim_white_space(raw.substr(0, raw.find('#')));
}

// The fallback colours that depend on the mode. The background is not among them, because it must
// be known before the mode can be worked out from it.
struct ModeDefaults {
    std::uint32_t dark_background;
    std::uint32_t darker_background;
    std::uint32_t foreground;
    std::uint32_t dark_foreground;
    std::uint32_t accent;
    std::uint32_t red;
    std::uint32_t yellow;
    std::uint32_t green;
};

// Its luminance is about 0.014, so a map with neither a background nor a mode comes out dark.
constexpr std::uint32_t default_background = 0x1e1e2e;
constexpr ModeDefaults dark_defaults{0x161622, 0x101019, 0xcdd6f4, 0x6c7086,
                                     0x89b4fa, 0xf38ba8, 0xf9e2af, 0xa6e3a1};
constexpr ModeDefaults light_defaults{0xe3e4e8, 0xd7d8dc, 0x4c4f69, 0x7c7f93,
                                      0x1e66f5, 0xd20f39, 0xdf8e1d, 0x40a02b};

// An unset variable gives none, while one set to nothing gives an empty string. The value is
// copied because a later change to the environment may overwrite what getenv points at.
std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

// Malformed lines are skipped, never reported. Section headers are skipped too and do not qualify
// the keys below them, so the keys of all sections share one map.
PaletteMap parse_palette_map(std::string_view text) {
    PaletteMap map;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trim_white_space(text.substr(0, end));
        // The line is taken off the text before any of the checks below can skip it; otherwise a
        // skipped line would be read again for ever.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

        if (line.empty() || line.front() == '#' || line.front() == '[') continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = trim_white_space(line.substr(0, equals));
        if (key.empty()) continue;
        // A repeated key keeps its last value. The value is trimmed first because palette_value
        // looks for the quote at the very front.
        map.insert_or_assign(std::string(key),
                             std::string(palette_value(trim_white_space(line.substr(equals + 1)))));
    }
    return map;
}

// Gives none for a missing key, a wrong length or a digit that is not hex. For example "#89b4fa"
// reads as 137, 180 and 250, which become about 0.537, 0.706 and 0.980 with alpha 1.
std::optional<Rgba> parse_hex_color(const PaletteMap& map, std::string_view key) {
    const auto found = map.find(key);
    if (found == map.end()) return std::nullopt;
    std::string_view digits = trim_white_space(found->second);
    if (digits.starts_with('#')) {
        digits.remove_prefix(1);
    } else if (digits.starts_with("0x")) {
        digits.remove_prefix(2);
    }
    // Besides refusing short forms such as "#fff", this keeps the length even, which the loop
    // needs to read digits[i + 1].
    if (digits.size() != 6 && digits.size() != 8) return std::nullopt;

    // Alpha starts at 1, so six digits give an opaque colour; the last pair of eight overwrites
    // it.
    std::array<float, 4> channels{0, 0, 0, 1};
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = base::hex_digit_value(digits[i]);
        const int low = base::hex_digit_value(digits[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        channels[i / 2] = static_cast<float>(high * 16 + low) / 255.0f;
    }
    return Rgba{channels[0], channels[1], channels[2], channels[3]};
}

// The order matters: the background may decide the mode, the mode picks the defaults, and
// light_foreground and muted fall back to colours resolved just before them.
Palette Palette::from_map(const PaletteMap& map) {
    auto color = [&](std::string_view key, Rgba fallback) {
        return parse_hex_color(map, key).value_or(fallback);
    };
    Palette p;
    p.background = color("background", ui::rgb(default_background));
    // The match is exact: any other value, "Dark" included, leaves the decision to the
    // background's luminance.
    const auto mode = map.find("mode");
    if (mode != map.end() && (mode->second == "dark" || mode->second == "light")) {
        p.is_dark = mode->second == "dark";
    } else {
        p.is_dark = relative_luminance(p.background) < 0.5f;
    }
    const ModeDefaults& d = p.is_dark ? dark_defaults : light_defaults;
    p.dark_background = color("dark_background", ui::rgb(d.dark_background));
    p.darker_background = color("darker_background", ui::rgb(d.darker_background));
    p.foreground = color("foreground", ui::rgb(d.foreground));
    p.light_foreground = color("light_foreground", p.foreground);
    p.dark_foreground = color("dark_foreground", ui::rgb(d.dark_foreground));
    p.muted = color("muted", p.dark_foreground);
    p.accent = color("accent", ui::rgb(d.accent));
    p.red = color("red", ui::rgb(d.red));
    p.yellow = color("yellow", ui::rgb(d.yellow));
    p.green = color("green", ui::rgb(d.green));
    return p;
}

ThemeFileEnvironment ThemeFileEnvironment::current() {
    return {environment_value("QUILLORA_THEME_FILE"), environment_value("XDG_STATE_HOME"),
            environment_value("HOME"), environment_value("XDG_CONFIG_HOME")};
}

// Earlier paths win. Unset variables add nothing, and nothing here checks that a path exists. With
// only HOME=/home/u the list is the .local/state path, then the .config one.
std::vector<std::filesystem::path> theme_file_candidates(const ThemeFileEnvironment& env) {
    using std::filesystem::path;
    // This has to stay relative, since joining an absolute path with "/" would discard the folder
    // in front of it.
    const path omarchy_theme = "omarchy/current/theme/colors.toml";
    std::vector<path> candidates;
    if (env.quillora_theme_file) candidates.emplace_back(*env.quillora_theme_file);
    if (env.xdg_state_home) candidates.push_back(path(*env.xdg_state_home) / omarchy_theme);
    if (env.home) {
        candidates.push_back(path(*env.home) / ".local/state" / omarchy_theme);
        candidates.push_back(path(*env.home) / ".config" / omarchy_theme);
    }
    if (env.xdg_config_home) candidates.push_back(path(*env.xdg_config_home) / omarchy_theme);
    return candidates;
}

std::optional<std::string> read_theme_file(const ThemeFileEnvironment& env) {
    for (const std::filesystem::path& candidate : theme_file_candidates(env)) {
        std::error_code error;
        // The error_code overload does not throw on a file system error, so a path that is missing
        // or cannot be examined just passes the turn to the next one.
        if (!std::filesystem::is_regular_file(candidate, error)) continue;
        // The user's own file, which may well be a link into a dotfile tree; never a FIFO, never
        // more than the cap.
        auto text = base::read_file(candidate, MAX_THEME_FILE_SIZE, base::Links::follow);
        // The first regular file settles the search: when it cannot be read, the result is none
        // and later candidates are not tried.
        if (!text) return std::nullopt;
        return std::move(text).value();
    }
    return std::nullopt;
}

std::optional<std::string> read_theme_file() {
    return read_theme_file(ThemeFileEnvironment::current());
}

}  // namespace quillora::desktop
