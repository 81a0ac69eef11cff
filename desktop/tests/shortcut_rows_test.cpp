/*
 * Pins the text a user reads in the shortcut list and where a context menu opens. The row tests
 * ask for one group by title, with a flag for whether a "Continue here" offer exists, and compare
 * rows by position, so reordering a group breaks them as surely as rewording it. The last two
 * tests check key labels and menu geometry with plain values, without a window.
 */
#include <gtest/gtest.h>

#include "quillora/desktop/overlays.hpp"

namespace quillora::desktop {
namespace {

using Keys = std::vector<std::string>;

TEST(ShortcutRows, PaneKeysShareOneLinePerDirection) {
    const auto rows = shortcut_rows("Navigation", false);
    // The fatal size check comes first because indexing a shorter vector below would be undefined.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (ShortcutRow{"Move selection down", Keys{"\u2193", "j"}}));
    EXPECT_EQ(rows[1], (ShortcutRow{"Move selection up", Keys{"\u2191", "k"}}));
    EXPECT_EQ(rows[2], (ShortcutRow{"Focus previous pane (\u2190 when nothing loaded)",
                                    Keys{"h", "\u2190", "Shift+Tab"}}));
    EXPECT_EQ(rows[3], (ShortcutRow{"Focus next pane (\u2192 when nothing loaded)",
                                    Keys{"l", "\u2192", "Tab"}}));
}

TEST(ShortcutRows, ContinueHereIsListedOnlyWithAnOffer) {
    const auto without = shortcut_rows("Playback", false);
    const auto with = shortcut_rows("Playback", true);
    ASSERT_EQ(without.size(), 10u);
    ASSERT_EQ(with.size(), 11u);
    // The offer adds its row at index 2 and pushes "Pause / resume" down from there.
    EXPECT_EQ(with[2], (ShortcutRow{"Continue here", Keys{}}));
    EXPECT_EQ(with[0], (ShortcutRow{"Level speech volume: turn on or off", Keys{}}));
    EXPECT_EQ(without[2].description, "Pause / resume");
}

TEST(ShortcutRows, CommandKeysReadAsCtrlAndOtherGroupsAreLeftOut) {
    const auto general = shortcut_rows("General", false);
    ASSERT_EQ(general.size(), 8u);
    EXPECT_EQ(general[0], (ShortcutRow{"About Quillora and licences", Keys{}}));
    EXPECT_EQ(general[3], (ShortcutRow{"Toggle shortcut overlay", Keys{"?", "Ctrl+/"}}));
    EXPECT_EQ(general[4], (ShortcutRow{"Open global settings", Keys{"Ctrl+,"}}));
    EXPECT_EQ(general[5], (ShortcutRow{"Open command palette", Keys{"Ctrl+K", "Ctrl+Shift+P"}}));
    EXPECT_EQ(general[6].keys, (Keys{"Menu", "Shift+F10"}));
    EXPECT_EQ(shortcut_rows("Subscriptions", false)[0].keys, Keys{"Ctrl+Shift+A"});
}

// A command sign becomes "Ctrl+" and a shift sign after it "Shift+"; labels without a command
// sign, the empty one included, come back unchanged.
TEST(PlatformKeyLabel, OnlyTheCommandModifierChanges) {
    EXPECT_EQ(platform_key_label("\u2318K"), "Ctrl+K");
    EXPECT_EQ(platform_key_label("\u2318\u21e7L"), "Ctrl+Shift+L");
    EXPECT_EQ(platform_key_label("\u2318,"), "Ctrl+,");
    EXPECT_EQ(platform_key_label("Shift+D"), "Shift+D");
    EXPECT_EQ(platform_key_label("\u2193"), "\u2193");
    EXPECT_EQ(platform_key_label(""), "");
}

TEST(ContextMenuPlacement, KeepsAMarginWhereItFits) {
    const float show_menu = context_menu_height(6, 1);
    EXPECT_EQ(show_menu, 187);
    // The expected origins imply a menu 216 wide and a margin of 8: 1024 - 216 - 8 = 800 and 768 -
    // 187 - 8 = 573. At height 150 the menu cannot fit, as 150 - 187 - 8 is negative, so the top
    // margin wins and y is 8.
    const struct {
        ui::Point anchor;
        ui::Size viewport;
        ui::Point expected;
    } cases[] = {
        {{1000, 700}, {1024, 768}, {800, 573}}, {{2, 2}, {1024, 768}, {8, 8}},
        {{100, 100}, {232, 768}, {8, 100}},     {{100, 100}, {1024, 150}, {100, 8}},
        {{216, 273}, {1220, 800}, {216, 273}},
    };
    for (const auto& c : cases) {
        const ui::Point at = context_menu_origin(c.anchor, c.viewport, show_menu);
        EXPECT_EQ(at.x, c.expected.x);
        EXPECT_EQ(at.y, c.expected.y);
    }
}

}  // namespace
}  // namespace quillora::desktop
