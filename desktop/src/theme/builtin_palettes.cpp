/*
 * Holds the built-in colour palettes as text, one string per palette, and gathers them into a
 * single array for the rest of the program. Each string has a comment line with the palette's
 * name, then the same twelve keys: a mode and eleven colours. The strings are literals, so the
 * views in the array stay valid for the whole run. Nothing is parsed here, so a misspelt key or a
 * bad colour still compiles.
 */
#include "quillora/desktop/palette.hpp"

namespace quillora::desktop {

namespace {

// The "#" lines are part of the string, not C++ comments, so editing them changes the data. The
// raw literal lets the quotes stand unescaped and ends at the closing parenthesis and quote.
constexpr std::string_view quillora_dark = R"(# Quillora Dark
# The default dark palette, on Catppuccin Mocha's surfaces and text colours.
mode = "dark"
background = "#1e1e2e"
dark_background = "#161622"
darker_background = "#101019"
foreground = "#cdd6f4"
light_foreground = "#bac2de"
dark_foreground = "#6c7086"
muted = "#585b70"
accent = "#89b4fa"
red = "#f38ba8"
yellow = "#f9e2af"
green = "#a6e3a1"
)";

// The two darker backgrounds are the background scaled down: its red channel 239 becomes 227 and
// then 215, about 95 and 90 per cent.
constexpr std::string_view quillora_light = R"(# Quillora Light
# The default light palette, on Catppuccin Latte's text and accent colours.
mode = "light"
background = "#eff1f5"
dark_background = "#e3e4e8"
darker_background = "#d7d8dc"
foreground = "#4c4f69"
light_foreground = "#5c5f77"
dark_foreground = "#7c7f93"
muted = "#9ca0b0"
accent = "#1e66f5"
red = "#d20f39"
yellow = "#df8e1d"
green = "#40a02b"
)";

// Shares its background with quillora_dark but differs in four keys: the two darker backgrounds,
// dark_foreground and accent.
constexpr std::string_view catppuccin_mocha = R"(# Catppuccin Mocha
# Colours of the Catppuccin project's Mocha flavour.
mode = "dark"
background = "#1e1e2e" # base
dark_background = "#181825" # mantle
darker_background = "#11111b" # crust
foreground = "#cdd6f4" # text
light_foreground = "#bac2de" # subtext 1
dark_foreground = "#7f849c" # overlay 1
muted = "#585b70" # surface 2
accent = "#cba6f7" # mauve
red = "#f38ba8" # red
yellow = "#f9e2af" # yellow
green = "#a6e3a1" # green
)";

constexpr std::string_view catppuccin_latte = R"(# Catppuccin Latte
# Colours of the Catppuccin project's Latte flavour.
mode = "light"
background = "#eff1f5" # base
dark_background = "#e6e9ef" # mantle
darker_background = "#dce0e8" # crust
foreground = "#4c4f69" # text
light_foreground = "#5c5f77" # subtext 1
dark_foreground = "#6c6f85" # subtext 0
muted = "#9ca0b0" # overlay 0
accent = "#8839ef" # mauve
red = "#d20f39" # red
yellow = "#df8e1d" # yellow
green = "#40a02b" # green
)";

// dark_background and darker_background are the same colour here, so they can't be relied on to
// tell two surfaces apart.
constexpr std::string_view tokyo_night = R"(# Tokyo Night
# Colours of the Tokyo Night theme, night variant.
mode = "dark"
background = "#1a1b26" # bg
dark_background = "#16161e" # bg dark
darker_background = "#16161e" # bg dark
foreground = "#c0caf5" # fg
light_foreground = "#a9b1d6" # fg dark
dark_foreground = "#787c99"
muted = "#565f89" # comment
accent = "#7aa2f7" # blue
red = "#f7768e" # red
yellow = "#e0af68" # yellow
green = "#9ece6a" # green
)";

constexpr std::string_view gruvbox_dark = R"(# Gruvbox
# Colours of the Gruvbox dark palette.
mode = "dark"
background = "#282828" # bg0
dark_background = "#1d2021" # bg0 hard
darker_background = "#1d2021" # bg0 hard
foreground = "#ebdbb2" # fg1
light_foreground = "#d5c4a1" # fg2
dark_foreground = "#a89984" # fg4
muted = "#928374" # gray
accent = "#83a598" # bright blue
red = "#fb4934" # bright red
yellow = "#fabd2f" # bright yellow
green = "#b8bb26" # bright green
)";

// Here dark_background and darker_background are lighter than background, against their names, and
// dark_foreground equals muted.
constexpr std::string_view nord = R"(# Nord
# Colours of the Nord palette.
mode = "dark"
background = "#2e3440" # nord0
dark_background = "#3b4252" # nord1
darker_background = "#3b4252" # nord1
foreground = "#eceff4" # nord6
light_foreground = "#d8dee9" # nord4
dark_foreground = "#4c566a" # nord3
muted = "#4c566a" # nord3
accent = "#88c0d0" # nord8
red = "#bf616a" # nord11
yellow = "#ebcb8b" # nord13
green = "#a3be8c" # nord14
)";

}  // namespace

// A new palette needs its own entry and a larger count. Too many entries fail to compile, but too
// few leave empty views at the end without an error. The array is constant-initialised, so code
// that runs during static initialisation can read it.
const std::array<std::string_view, 7> BUILTIN_PALETTES = {
    quillora_dark, quillora_light, catppuccin_mocha, catppuccin_latte, tokyo_night,
    gruvbox_dark,  nord,
};

}  // namespace quillora::desktop
