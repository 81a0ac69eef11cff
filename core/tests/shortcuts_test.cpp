/*
 * Walks the shortcut table and checks it against the two lookups that depend on it. The first test
 * shows that no command code repeats and that the row lookup leads back to the row it started
 * from. The others pin chosen rows by index and compare the hints of ten commands with their
 * labels, so moving or relabelling one of those rows shows up here.
 */
#include "quillora/core/shortcuts/shortcuts.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quillora::core::shortcuts {
namespace {

TEST(Shortcuts, EveryCommandHasExactlyOneRowAndTheIndexFindsIt) {
    std::set<int> codes;
    for (std::size_t row = 0; row < SHORTCUTS.size(); ++row) {
        const auto code = static_cast<int>(SHORTCUTS[row].command);
        EXPECT_TRUE(codes.insert(code).second) << "code " << code << " twice";
        EXPECT_EQ(shortcut_row(SHORTCUTS[row].command), row);
        // Key and label are filled together or empty together, which lets an empty hint mean that
        // the command has no key.
        EXPECT_EQ(SHORTCUTS[row].key.empty(), SHORTCUTS[row].label.empty()) << "row " << row;
    }
    EXPECT_EQ(codes.size(), COMMAND_COUNT);
    // The set is sorted, so its last element is the highest code; a command numbered above 50
    // fails here until this figure is raised.
    EXPECT_EQ(*codes.rbegin(), 50);
}

TEST(Shortcuts, RowsThatListTheTableRelyOn) {
    EXPECT_EQ(SHORTCUTS[0].key, "secondary-shift-l");
    EXPECT_EQ(SHORTCUTS[0].group, "Libraries");
    EXPECT_EQ(SHORTCUTS[5].label, "Shift+D");
    EXPECT_EQ(SHORTCUTS[38].description,
              "Save / unsave episode \u00b7 subscribe (search result, preview)");
    EXPECT_EQ(SHORTCUTS[50].command, Command::PreviousChapter);
    // The rows without a key are the palette-only commands.
    std::set<int> without_key;
    for (const auto& row : SHORTCUTS) {
        if (row.key.empty()) without_key.insert(static_cast<int>(row.command));
    }
    EXPECT_EQ(without_key, (std::set<int>{43, 44, 45, 46, 47, 48}));
}

TEST(Shortcuts, HintIsTheLabelOfTheCommandsRow) {
    const struct {
        Command command;
        std::string hint;
    } cases[] = {
        {Command::CommandPalette, "⌘K"}, {Command::CyclePaneBackward, "Shift+Tab"},
        {Command::SkipBack, "←"},        {Command::SyncNow, ""},
        {Command::LevelSpeech, ""},      {Command::Back, "Esc"},
        {Command::SwitchLibrary, "⌘⇧L"}, {Command::ContextMenuF10, "Shift+F10"},
        {Command::PlayPause, "Space"},   {Command::MoveDown, "↓"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shortcut_hint(c.command), c.hint) << static_cast<int>(c.command);
    }
}

}  // namespace
}  // namespace quillora::core::shortcuts
