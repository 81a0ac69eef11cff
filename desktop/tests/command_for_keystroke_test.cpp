/*
 * Pins the mapping from a keystroke to a command as plain numbers. Both tests build a keystroke
 * with press, pass it to command_for_keystroke and turn the result into an int with code_of, so a
 * match and a refusal are compared the same way. The first test checks chosen keystrokes one by
 * one, refusals included; the second sweeps printable characters to show that a range of codes
 * stays out of reach. No window or application state is involved.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quillora/desktop/commands.hpp"

namespace quillora::desktop {
namespace {

// Modifier letters: c Ctrl (the command modifier), s shift, a alt, p super (where other platforms
// have Control), f function.
ui::Keystroke press(std::string key, std::string_view mods = "",
                    std::optional<std::string> text = std::nullopt) {
    ui::Keystroke k;
    k.key = std::move(key);
    // An absent text stays nullopt, which is distinct from a present but empty string.
    k.text = std::move(text);
    // The order of the letters does not matter, and a letter outside the five is skipped without
    // an error, so a mistyped one would test the key with fewer modifiers.
    for (char m : mods) {
        switch (m) {
            case 'c':
                k.modifiers.control = true;
                break;
            case 's':
                k.modifiers.shift = true;
                break;
            case 'a':
                k.modifiers.alt = true;
                break;
            case 'p':
                k.modifiers.platform = true;
                break;
            case 'f':
                k.modifiers.function = true;
                break;
        }
    }
    return k;
}

// The command's byte in the table, 255 for none.
int code_of(std::optional<Command> command) {
    // Zero cannot stand for none because it is a real command's byte: Ctrl-shift-"a" gives 0 in
    // the table below.
    return command ? static_cast<int>(*command) : 255;
}

TEST(CommandForKeystroke, EveryRuleOfTheTable) {
    const struct {
        const char* key;
        const char* mods;
        std::optional<std::string> text;
        // Written as a number, not an enumerator, so renumbering the commands fails here.
        int expected;
    } cases[] = {
        // Plain keys: byte for byte, shift not examined, command modifiers refused.
        {"j", "", {}, 4},
        {"j", "s", {}, 4},
        {"J", "", {}, 255},
        {"j", "p", {}, 255},
        {"j", "c", {}, 255},
        {"j", "f", {}, 255},
        {"escape", "", {}, 28},
        {"escape", "s", {}, 28},
        {"escape", "a", {}, 255},
        {"down", "", {}, 3},
        {"up", "", {}, 5},
        {"k", "", {}, 6},
        {"1", "", {}, 18},
        {"5", "", {}, 22},
        {"enter", "", {}, 9},
        {"space", "", {}, 10},
        {"left", "", {}, 7},
        {"right", "", {}, 8},
        {"[", "", {}, 16},
        {"]", "", {}, 17},
        {"z", "", {}, 50},
        {"p", "", {}, 42},
        {"t", "", {}, 40},
        // "d" and shift-"d".
        {"d", "", {}, 13},
        {"D", "", {}, 13},
        {"d", "s", {}, 49},
        {"D", "s", {}, 49},
        {"d", "c", {}, 255},
        {"d", "sa", {}, 255},
        // "/", "?" and the command modifier with "/".
        {"/", "", {}, 27},
        {"/", "s", {}, 29},
        {"?", "s", {}, 29},
        {"?", "", {}, 29},
        {"x", "s", "?", 29},
        {"x", "sp", "?", 255},
        {"/", "c", {}, 30},
        {"/", "cs", {}, 255},
        {"/", "f", {}, 255},
        // Tab.
        {"tab", "", {}, 26},
        {"tab", "s", {}, 25},
        {"tab", "p", {}, 255},
        {"tab", "c", {}, 255},
        // Context menu keys.
        {"menu", "", {}, 38},
        {"ContextMenu", "", {}, 38},
        {"menu", "s", {}, 255},
        {"F10", "s", {}, 39},
        {"f10", "s", {}, 39},
        {"f10", "", {}, 255},
        {"f10", "sc", {}, 255},
        // The command modifier.
        {"k", "c", {}, 36},
        {"K", "c", {}, 36},
        {"k", "cf", {}, 36},
        {"k", "cp", {}, 255},
        {"k", "cs", {}, 255},
        {"p", "cs", {}, 37},
        {"P", "cs", {}, 37},
        {"p", "c", {}, 255},
        {",", "c", {}, 31},
        {",", "cs", {}, 255},
        {"L", "cs", {}, 32},
        {"l", "cs", {}, 32},
        {"a", "cs", {}, 0},
        {"i", "cs", {}, 1},
        {"e", "cs", {}, 2},
        {"e", "csa", {}, 255},
        {"l", "", {}, 24},
        // Nothing matches.
        {"x", "", {}, 255},
        {"f1", "", {}, 255},
        {"home", "", {}, 255},
        {"", "", {}, 255},
    };
    for (const auto& c : cases) {
        // EXPECT lets the remaining rows run after a mismatch.
        EXPECT_EQ(code_of(command_for_keystroke(press(c.key, c.mods, c.text))), c.expected)
            << "key \"" << c.key << "\" modifiers \"" << c.mods << "\"";
    }
}

TEST(CommandForKeystroke, NoKeystrokeReachesThePaletteOnlyCommands) {
    const char* mods[] = {"", "s", "c", "cs", "a", "p", "f"};
    // Covers 0x20 to 0x7e, 95 characters under 7 modifier sets; named keys such as "tab" are left
    // to the table above.
    for (int ch = 0x20; ch < 0x7f; ++ch) {
        for (const char* m : mods) {
            // The character is passed as both key and text, so a rule that looks at either one
            // sees it.
            const int code = code_of(command_for_keystroke(press(
                std::string(1, static_cast<char>(ch)), m, std::string(1, static_cast<char>(ch)))));
            // The closed range 43 to 48 is barred. Its neighbours are reachable, "p" giving 42 and
            // shift-"d" 49, and 255 for no command passes too. A failure prints the character as
            // its number, 97 for "a".
            EXPECT_TRUE(code < 43 || code > 48) << ch << " " << m;
        }
    }
}

}  // namespace
}  // namespace quillora::desktop
