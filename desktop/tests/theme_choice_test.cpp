/*
 * Checks how a theme choice is named, stored and located, and when a palette file is read again.
 * The file tests share one pattern: they write into the fixture's scratch directory, load or save
 * through the functions under test, and compare the result with what is then on disk. Loading has
 * no error result, so unusable content shows up as System, while saving reports failure to its
 * caller.
 */
#include "quillora/desktop/theme_choice.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "scratch_dir.hpp"
namespace quillora::desktop {
namespace {

namespace fs = std::filesystem;

using ThemeChoiceFileTest = testing::ScratchDirTest;

TEST(ThemeChoices, IdsLabelsAndOrder) {
    struct Row {
        ThemeChoice choice;
        int value;
        const char* id;
        const char* label;
    };
    // The rows must stand in the order of THEME_CHOICES, because index i is used on both. The
    // values matter too: the palettes count from 0 and serve as array indices elsewhere, while
    // System sits apart at 255.
    const Row rows[] = {
        {ThemeChoice::System, 255, "system", "System"},
        {ThemeChoice::QuilloraDark, 0, "quillora-dark", "Quillora Dark"},
        {ThemeChoice::QuilloraLight, 1, "quillora-light", "Quillora Light"},
        {ThemeChoice::CatppuccinMocha, 2, "catppuccin-mocha", "Catppuccin Mocha"},
        {ThemeChoice::CatppuccinLatte, 3, "catppuccin-latte", "Catppuccin Latte"},
        {ThemeChoice::TokyoNight, 4, "tokyo-night", "Tokyo Night"},
        {ThemeChoice::GruvboxDark, 5, "gruvbox-dark", "Gruvbox"},
        {ThemeChoice::Nord, 6, "nord", "Nord"},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(THEME_CHOICES[i], row.choice);
        EXPECT_EQ(static_cast<int>(row.choice), row.value);
        EXPECT_EQ(theme_choice_id(row.choice), row.id);
        EXPECT_EQ(theme_choice_label(row.choice), row.label);
        EXPECT_EQ(theme_choice_from_id(row.id), row.choice);
    }
    // Ids are compared with case, and an unknown id yields System.
    EXPECT_EQ(theme_choice_from_id("Nord"), ThemeChoice::System);
    EXPECT_EQ(theme_choice_from_id(""), ThemeChoice::System);
}

TEST_F(ThemeChoiceFileTest, LoadTrimsAndComparesExactly) {
    struct Case {
        const char* content;
        ThemeChoice expected;
    };
    // Only the ends are trimmed. "  \tnord \n\n\n" becomes "nord", but "nord\ngruvbox-dark\n"
    // keeps its inner line feed and so matches no id. A stray byte after the id spoils the match
    // as well.
    const Case cases[] = {
        {"nord\n", ThemeChoice::Nord},
        {"  \tnord \n\n\n", ThemeChoice::Nord},
        {"tokyo-night", ThemeChoice::TokyoNight},
        {"Nord\n", ThemeChoice::System},
        {"system\n", ThemeChoice::System},
        {"nord\ngruvbox-dark\n", ThemeChoice::System},
        {"", ThemeChoice::System},
        {"nord\xff\n", ThemeChoice::System},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load_theme_choice(write("theme", c.content)), c.expected) << c.content;
    }
    EXPECT_EQ(load_theme_choice(dir_ / "missing"), ThemeChoice::System);
    EXPECT_EQ(load_theme_choice(dir_), ThemeChoice::System);  // a directory cannot be read
}

TEST_F(ThemeChoiceFileTest, SaveWritesTheIdAndALineFeed) {
    // The old content has 25 bytes and the new one 17, so a save that did not drop the old tail
    // would leave 8 bytes behind.
    const fs::path path = write("theme", "an older, longer content\n");
    ASSERT_TRUE(save_theme_choice(path, ThemeChoice::CatppuccinLatte));
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "catppuccin-latte\n");
    EXPECT_EQ(load_theme_choice(path), ThemeChoice::CatppuccinLatte);

    ASSERT_TRUE(save_theme_choice(path, ThemeChoice::System));
    EXPECT_EQ(load_theme_choice(path), ThemeChoice::System);
    // Nothing but the file is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

    // A missing parent directory is not created; the save fails, and its message has to name the
    // path.
    const auto failed = save_theme_choice(dir_ / "no-such-dir" / "theme", ThemeChoice::Nord);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find("no-such-dir"), std::string::npos);
}

TEST_F(ThemeChoiceFileTest, PlantedFilesAreRefusedWithoutBeingFollowedAndThenReplaced) {
    const fs::path victim = write("victim", "nord\n");
    // The link's target holds a valid id, so following it would give Nord instead of System.
    const fs::path link = dir_ / "theme-link";
    fs::create_symlink(victim, link);
    const fs::path fifo = dir_ / "theme-fifo";
    // Opening a FIFO for reading normally blocks until a writer comes, so a careless load would
    // hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // At 4100 bytes this would still trim to "nord"; getting System shows that size alone rules it
    // out.
    const fs::path oversized = write("theme-oversized", "nord" + std::string(4096, ' '));
    for (const fs::path& path : {link, fifo, oversized}) {
        SCOPED_TRACE(path.filename().string());
        EXPECT_EQ(load_theme_choice(path), ThemeChoice::System);
        ASSERT_TRUE(save_theme_choice(path, ThemeChoice::TokyoNight));
        EXPECT_FALSE(fs::is_symlink(path));
        EXPECT_EQ(load_theme_choice(path), ThemeChoice::TokyoNight);
    }
    // The untouched target proves that the save replaced the link itself and did not write through
    // it.
    std::ifstream in(victim, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "nord\n");
}

TEST(ThemeFilePath, BesideTheFirstLibraryDatabase) {
    auto path_for = [](std::optional<std::string> db) {
        core::paths::PathEnvironment env;
        env.quillora_db = std::move(db);
        // A fixed platform keeps the result independent of the machine running the test.
        env.platform = core::paths::Platform::Linux;
        return theme_file_path(env);
    };
    EXPECT_EQ(path_for("/data/lib/quillora.sqlite"), fs::path("/data/lib/theme"));
    // Paths compare by their text, so "theme" and "./theme" are different results here.
    EXPECT_EQ(path_for("quillora.sqlite"), fs::path("theme"));
    EXPECT_EQ(path_for("/"), fs::path("./theme"));
    // No database path at all (no QUILLORA_DB, no home): the current directory.
    EXPECT_EQ(path_for(std::nullopt), fs::path("./theme"));

    core::paths::PathEnvironment home;
    home.home = "/home/pat";
    home.platform = core::paths::Platform::Linux;
    EXPECT_EQ(theme_file_path(home), core::paths::database_path(home)->parent_path() / "theme");
}

TEST_F(ThemeChoiceFileTest, PaletteWatchReadsEveryFifthPoll) {
    ThemeFileEnvironment env;
    env.quillora_theme_file = (dir_ / "colors.toml").string();
    PaletteFileWatch watch;
    // Returns the number of the poll that asked for a refresh, or 0 if none of five did. Either a
    // full round or a refresh on the fifth poll advances the count by 5, which keeps the next call
    // aligned.
    auto polls_until_refresh = [&](ThemeChoice choice) {
        for (int i = 1; i <= 5; ++i) {
            if (watch.poll(choice, env)) return i;
        }
        return 0;
    };

    // No file at the start and none now: nothing to do.
    EXPECT_EQ(polls_until_refresh(ThemeChoice::System), 0);
    EXPECT_EQ(watch.poll_count, 5u);

    // The file appears: noticed on the fifth poll.
    write("colors.toml", "accent = \"#ff0000\"\n");
    EXPECT_EQ(polls_until_refresh(ThemeChoice::System), 5);
    EXPECT_EQ(watch.file_text, "accent = \"#ff0000\"\n");
    // Unchanged text: no refresh.
    EXPECT_EQ(polls_until_refresh(ThemeChoice::System), 0);

    // With a built-in choice a change is remembered but asks for nothing.
    write("colors.toml", "accent = \"#00ff00\"\n");
    EXPECT_EQ(polls_until_refresh(ThemeChoice::Nord), 0);
    EXPECT_EQ(watch.file_text, "accent = \"#00ff00\"\n");

    // Removing the file is a change too.
    fs::remove(dir_ / "colors.toml");
    EXPECT_EQ(polls_until_refresh(ThemeChoice::System), 5);
    EXPECT_EQ(watch.file_text, std::nullopt);

    // The count wraps (0 counts as a fifth poll).
    watch.poll_count = 0xffffffffu;
    EXPECT_FALSE(watch.poll(ThemeChoice::System, env));
    EXPECT_EQ(watch.poll_count, 0u);
}

}  // namespace
}  // namespace quillora::desktop
