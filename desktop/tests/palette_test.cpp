/*
 * Checks a palette's path from text to colours: parse_palette_map splits text into a key and value
 * map, parse_hex_color reads one entry of it, and Palette::from_map settles the mode and fills the
 * gaps with defaults. The built-in palettes go through the same path and are compared with literal
 * tables. The remaining tests cover where outside text comes from: theme_file_candidates turns a
 * ThemeFileEnvironment into an ordered list of paths, and read_theme_file returns the content of
 * the first that is a regular file. Those tests fill the environment struct by hand and write
 * files into a scratch directory, so the order of the candidates can be checked one file at a
 * time.
 */
#include "quillora/desktop/palette.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quillora/desktop/theme.hpp"
#include "scratch_dir.hpp"

namespace quillora::desktop {
namespace {

namespace fs = std::filesystem;

// The whole map is compared, so a stray extra key fails a case just as a wrong value does.
struct LineCase {
    const char* name;
    std::string_view text;
    PaletteMap expected;
};

TEST(PaletteLines, ReadKeysAndValues) {
    // A # starts a comment outside quotes, even as the first character of a value: red=#ff0000
    // keeps the key with an empty value. A quoted value ends at the next matching quote, with no
    // escapes or doubling, so 'it''s' gives it. Without a closing quote the text is read as a bare
    // value, so "#112233 is cut at its # and only the quote mark is left.
    const LineCase cases[] = {
        {"plain and spaced",
         "accent = \"#112233\"\n  red=#ff0000\t\r\n",
         {{"accent", "#112233"}, {"red", ""}}},
        {"comments, tables and blank lines",
         "# a comment\n[colors]\n\n   \nmode = \"dark\" # trailing\n",
         {{"mode", "dark"}}},
        {"single quotes keep the text as written",
         "a = ' spaced # not a comment '  ignored\nb = 'it''s'\n",
         {{"a", " spaced # not a comment "}, {"b", "it"}}},
        {"double quotes and escapes taken literally", "a = \"x\\\"y\" tail\n", {{"a", "x\\"}}},
        {"an unclosed quote reads as a plain value",
         "a = \"#112233\nb = 'abc # c\n",
         {{"a", "\""}, {"b", "'abc"}}},
        {"a bare value ends at its comment", "muted = 0x112233 # grey\n", {{"muted", "0x112233"}}},
        {"lines without a key or an equals sign", "= value\nnothing here\n  =\n", {}},
        {"the first equals sign splits", "a = b = c\n", {{"a", "b = c"}}},
        {"a later line replaces an earlier one", "a = 1\na = 2\n", {{"a", "2"}}},
        {"keys keep their case and inner spaces",
         "Mode = light\nmy key = v\n",
         {{"Mode", "light"}, {"my key", "v"}}},
        {"no line feed at the end", "a = 1", {{"a", "1"}}},
        {"empty text", "", {}},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_palette_map(c.text), c.expected);
    }
}

TEST(PaletteColours, HexForms) {
    // The map is built by hand, so the spaces in "spaced" reach parse_hex_color untouched and it
    // has to trim them itself. Accepted are six or eight digits after at most one prefix, # or a
    // lower-case 0x; "long" has nine digits and "both" has two prefixes.
    const PaletteMap map = {
        {"hash", "#1E66f5"},
        {"zero_x", "0x1e66f5"},
        {"bare", "1e66f5"},
        {"alpha", "#1e66f580"},
        {"spaced", "  #1e66f5 "},
        {"short", "#fff"},
        {"long", "#1e66f5801"},
        {"not_hex", "#1e66g5"},
        {"both", "#0x1e66f5"},
        {"upper_x", "0X1e66f5"},
        {"empty", ""},
        {"word", "blue"},
    };
    const Rgba blue = ui::rgb(0x1e66f5);
    EXPECT_EQ(parse_hex_color(map, "hash"), blue);
    EXPECT_EQ(parse_hex_color(map, "zero_x"), blue);
    EXPECT_EQ(parse_hex_color(map, "bare"), blue);
    EXPECT_EQ(parse_hex_color(map, "spaced"), blue);
    // The last two digits are the alpha: hex 80 is 128, so the result is 128/255, about 0.5. The
    // comparison is exact, so the parser has to do the same float division.
    EXPECT_EQ(parse_hex_color(map, "alpha"), (Rgba{blue.r, blue.g, blue.b, 128 / 255.0f}));
    // "missing" is not in the map at all; an absent key and a malformed value give the same empty
    // result.
    for (const char* bad :
         {"short", "long", "not_hex", "both", "upper_x", "empty", "word", "missing"}) {
        EXPECT_EQ(parse_hex_color(map, bad), std::nullopt) << bad;
    }
}

TEST(PaletteDefaults, FollowTheModeAndTheResolvedColours) {
    // Only a white background: light mode from its luminance, light defaults everywhere else.
    const Palette light = Palette::from_map(parse_palette_map("background = \"#ffffff\"\n"));
    EXPECT_FALSE(light.is_dark);
    EXPECT_EQ(light.background, ui::rgb(0xffffff));
    // The darker shades do not follow the given background: it is white here, yet they equal those
    // of the built-in light palette, whose background is 0xeff1f5.
    EXPECT_EQ(light.dark_background, ui::rgb(0xe3e4e8));
    EXPECT_EQ(light.darker_background, ui::rgb(0xd7d8dc));
    EXPECT_EQ(light.foreground, ui::rgb(0x4c4f69));
    // With no key of its own this takes the foreground, not the 0x5c5f77 that the built-in light
    // palette sets. The same goes for muted below, which takes dark_foreground.
    EXPECT_EQ(light.light_foreground, ui::rgb(0x4c4f69));
    EXPECT_EQ(light.dark_foreground, ui::rgb(0x7c7f93));
    EXPECT_EQ(light.muted, ui::rgb(0x7c7f93));
    EXPECT_EQ(light.accent, ui::rgb(0x1e66f5));
    EXPECT_EQ(light.red, ui::rgb(0xd20f39));
    EXPECT_EQ(light.yellow, ui::rgb(0xdf8e1d));
    EXPECT_EQ(light.green, ui::rgb(0x40a02b));

    // Nothing usable: the dark defaults on the default background.
    const Palette empty = Palette::from_map({});
    // With neither a mode nor a background, the default background 0x1e1e2e leads to dark mode.
    EXPECT_TRUE(empty.is_dark);
    EXPECT_EQ(empty.background, ui::rgb(0x1e1e2e));
    EXPECT_EQ(empty.dark_background, ui::rgb(0x161622));
    EXPECT_EQ(empty.foreground, ui::rgb(0xcdd6f4));
    EXPECT_EQ(empty.accent, ui::rgb(0x89b4fa));

    // light_foreground and muted follow the foreground and dark_foreground given.
    const Palette derived = Palette::from_map(
        parse_palette_map("foreground = \"#010203\"\ndark_foreground = \"#040506\"\n"));
    EXPECT_EQ(derived.light_foreground, ui::rgb(0x010203));
    EXPECT_EQ(derived.muted, ui::rgb(0x040506));

    // An unquoted colour is a comment: the default background applies.
    EXPECT_EQ(Palette::from_map(parse_palette_map("background = #ffffff\n")).background,
              ui::rgb(0x1e1e2e));
}

TEST(PaletteDefaults, ModeWordsAreExact) {
    struct Case {
        const char* text;
        bool dark;
    };
    // Each background contradicts its mode word, so is_dark shows which of the two decided. An
    // exact "light" over black gives false, while "Light" over black gives true because the
    // background decides. Quotes keep the space in " dark", so that word does not match either.
    const Case cases[] = {
        {"mode = \"light\"\nbackground = \"#000000\"", false},
        {"mode = \"dark\"\nbackground = \"#ffffff\"", true},
        {"mode = \"Light\"\nbackground = \"#000000\"", true},  // falls to the background
        {"mode = \"Dark\"\nbackground = \"#ffffff\"", false},
        {"mode = \" dark\"\nbackground = \"#ffffff\"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Palette::from_map(parse_palette_map(c.text)).is_dark, c.dark) << c.text;
    }
}

TEST(BuiltinPalettes, ReadBackToTheirTableValues) {
    struct Row {
        bool dark;
        // The order is that of the got array in the loop below; the two have to change together.
        std::array<std::uint32_t, 11> colors;
    };
    // Rows are matched to BUILTIN_PALETTES by position and the loop runs to that array's size, so
    // a new built-in palette needs its row at the same index.
    const Row rows[] = {
        {true,
         {0x1e1e2e, 0x161622, 0x101019, 0xcdd6f4, 0xbac2de, 0x6c7086, 0x585b70, 0x89b4fa, 0xf38ba8,
          0xf9e2af, 0xa6e3a1}},
        {false,
         {0xeff1f5, 0xe3e4e8, 0xd7d8dc, 0x4c4f69, 0x5c5f77, 0x7c7f93, 0x9ca0b0, 0x1e66f5, 0xd20f39,
          0xdf8e1d, 0x40a02b}},
        {true,
         {0x1e1e2e, 0x181825, 0x11111b, 0xcdd6f4, 0xbac2de, 0x7f849c, 0x585b70, 0xcba6f7, 0xf38ba8,
          0xf9e2af, 0xa6e3a1}},
        {false,
         {0xeff1f5, 0xe6e9ef, 0xdce0e8, 0x4c4f69, 0x5c5f77, 0x6c6f85, 0x9ca0b0, 0x8839ef, 0xd20f39,
          0xdf8e1d, 0x40a02b}},
        {true,
         {0x1a1b26, 0x16161e, 0x16161e, 0xc0caf5, 0xa9b1d6, 0x787c99, 0x565f89, 0x7aa2f7, 0xf7768e,
          0xe0af68, 0x9ece6a}},
        {true,
         {0x282828, 0x1d2021, 0x1d2021, 0xebdbb2, 0xd5c4a1, 0xa89984, 0x928374, 0x83a598, 0xfb4934,
          0xfabd2f, 0xb8bb26}},
        {true,
         {0x2e3440, 0x3b4252, 0x3b4252, 0xeceff4, 0xd8dee9, 0x4c566a, 0x4c566a, 0x88c0d0, 0xbf616a,
          0xebcb8b, 0xa3be8c}},
    };
    for (std::size_t i = 0; i < BUILTIN_PALETTES.size(); ++i) {
        SCOPED_TRACE(i);
        const Palette p = Palette::from_map(parse_palette_map(BUILTIN_PALETTES[i]));
        const auto& want = rows[i].colors;
        EXPECT_EQ(p.is_dark, rows[i].dark);
        const Rgba got[] = {p.background,
                            p.dark_background,
                            p.darker_background,
                            p.foreground,
                            p.light_foreground,
                            p.dark_foreground,
                            p.muted,
                            p.accent,
                            p.red,
                            p.yellow,
                            p.green};
        for (std::size_t k = 0; k < want.size(); ++k)
            EXPECT_EQ(got[k], ui::rgb(want[k])) << k;
        // The leading # also makes that line a comment to parse_palette_map, so the name adds no
        // key.
        EXPECT_TRUE(BUILTIN_PALETTES[i].starts_with("# ")) << "names itself in a comment";
    }
}

// A scratch directory with the four locations of the outside palette file.
class ThemeFileTest : public testing::ScratchDirTest {
  protected:
    // The base set-up comes first because the paths are built on dir_. These lines only name
    // locations and create nothing, and quillora_theme_file stays unset until a test chooses it.
    void SetUp() override {
        ScratchDirTest::SetUp();
        env_.xdg_state_home = (dir_ / "state").string();
        env_.home = (dir_ / "home").string();
        env_.xdg_config_home = (dir_ / "config").string();
    }

    fs::path omarchy(const char* base) { return dir_ / base / "omarchy/current/theme/colors.toml"; }

    ThemeFileEnvironment env_;
};

TEST_F(ThemeFileTest, CandidatesInOrder) {
    env_.quillora_theme_file = "/chosen/colors.toml";
    // The home directory gives two candidates, .local/state and .config, which sit between the two
    // XDG locations. /chosen/colors.toml is listed without being there: existence is a matter for
    // read_theme_file.
    const std::vector<fs::path> expected = {"/chosen/colors.toml", omarchy("state"),
                                            omarchy("home/.local/state"), omarchy("home/.config"),
                                            omarchy("config")};
    EXPECT_EQ(theme_file_candidates(env_), expected);

    // Empty values are set values; unset variables add nothing.
    const ThemeFileEnvironment sparse{"", std::nullopt, std::nullopt, ""};
    // The first empty value becomes an empty path, and the last one joined to the fixed tail
    // becomes a relative path.
    EXPECT_EQ(theme_file_candidates(sparse),
              (std::vector<fs::path>{"", "omarchy/current/theme/colors.toml"}));
    EXPECT_TRUE(theme_file_candidates({}).empty());
}

TEST_F(ThemeFileTest, FirstRegularFileWins) {
    EXPECT_EQ(read_theme_file(env_), std::nullopt);

    // Files are added from the lowest priority upwards and the earlier ones stay in place, so each
    // new answer proves precedence and not mere presence.
    write(omarchy("config"), "from config");
    EXPECT_EQ(read_theme_file(env_), "from config");
    write(omarchy("home/.config"), "from home config");
    EXPECT_EQ(read_theme_file(env_), "from home config");
    write(omarchy("state"), "from state");
    EXPECT_EQ(read_theme_file(env_), "from state");

    // QUILLORA_THEME_FILE comes first; a directory or a missing file there is passed over.
    env_.quillora_theme_file = write("mine.toml", "mine\n").string();
    EXPECT_EQ(read_theme_file(env_), "mine\n");
    env_.quillora_theme_file = dir_.string();
    EXPECT_EQ(read_theme_file(env_), "from state");
    env_.quillora_theme_file = (dir_ / "missing.toml").string();
    EXPECT_EQ(read_theme_file(env_), "from state");
    // A FIFO is passed over too, without waiting for a writer.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.toml").c_str(), 0600), 0);
    env_.quillora_theme_file = (dir_ / "fifo.toml").string();
    // An ordinary blocking open would hang here instead of failing, because nothing ever opens the
    // other end of the FIFO.
    EXPECT_EQ(read_theme_file(env_), "from state");

    // Symbolic links are followed.
    fs::create_symlink(omarchy("config"), dir_ / "link.toml");
    env_.quillora_theme_file = (dir_ / "link.toml").string();
    // The state file outranks the config file, so this text can only have come through the link.
    EXPECT_EQ(read_theme_file(env_), "from config");
}

TEST_F(ThemeFileTest, OversizedFileCountsAsNone) {
    write(omarchy("config"), "later candidate");
    env_.quillora_theme_file = write("big.toml", std::string(MAX_THEME_FILE_SIZE, 'x')).string();
    EXPECT_EQ(read_theme_file(env_)->size(), MAX_THEME_FILE_SIZE);  // at the cap: still read

    // The same path gets one byte more, so size is the only thing that differs from the read that
    // succeeded.
    write("big.toml", std::string(MAX_THEME_FILE_SIZE + 1, 'x'));
    // Too large: no palette, and the later candidates stay hidden as for an unreadable file.
    EXPECT_EQ(read_theme_file(env_), std::nullopt);
}

TEST_F(ThemeFileTest, UnreadableFileHidesLaterCandidates) {
    write(omarchy("config"), "later candidate");
    // A regular file that nobody can read from its start, whatever the permissions.
    env_.quillora_theme_file = "/proc/self/mem";
    // Were this not a regular file it would be passed over like the FIFO, and the later candidate
    // would be returned.
    ASSERT_TRUE(fs::is_regular_file("/proc/self/mem"));
    EXPECT_EQ(read_theme_file(env_), std::nullopt);
}

}  // namespace
}  // namespace quillora::desktop
