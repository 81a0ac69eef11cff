/*
 * Turns a keystroke into a command by walking SHORTCUTS in order and returning the first row that
 * matches. The keystroke's modifiers are first mapped to the table's flags, and row_matches then
 * reads each row's key text, such as "shift-d" or "secondary-k", as a key plus the modifiers it
 * demands. Nothing is remembered between calls.
 */
#include <string_view>

#include "quillora/base/ascii.hpp"
#include "quillora/desktop/commands.hpp"

namespace quillora::desktop {

namespace {

using core::shortcuts::SHORTCUTS;

// The table's five flags: the command modifier is Ctrl here, and super takes the place of the
// Control key of the platforms where the command modifier is a key of its own.
struct Flags {
    bool command;
    bool control;
    bool alt;
    bool shift;
    bool function;
};

// The order follows the fields of Flags: Ctrl+K arrives with control set and becomes command =
// true, control = false.
Flags flags_of(const ui::Modifiers& m) {
    return {m.control, m.platform, m.alt, m.shift, m.function};
}

bool no_modifiers(const Flags& f) {
    return !f.command && !f.control && !f.alt && !f.shift && !f.function;
}
// Shift may be either.
bool no_command_modifiers(const Flags& f) {
    return !f.command && !f.control && !f.alt && !f.function;
}
bool shift_alone(const Flags& f) {
    return f.shift && no_command_modifiers(f);
}
// The function flag is not examined.
bool secondary(const Flags& f, bool shift) {
    return f.command && !f.control && !f.alt && f.shift == shift;
}

// Accepts both cases, since shift or caps lock may change the reported letter: for 'k', 107 - 97 +
// 65 = 75, which is 'K'.
bool is_letter(std::string_view key, char lower) {
    return key.size() == 1 && (key[0] == lower || key[0] == lower - 'a' + 'A');
}

bool row_matches(std::string_view row_key, const ui::Keystroke& pressed, const Flags& f) {
    const std::string_view key = pressed.key;
    if (row_key.empty()) return false;
    if (row_key == "/") return key == "/" && no_modifiers(f);
    if (row_key == "d") return is_letter(key, 'd') && no_modifiers(f);
    // Layouts report a question mark differently, so the key, shift with the slash key, or the
    // typed text each suffice.
    if (row_key == "?") {
        return no_command_modifiers(f) &&
               (key == "?" || (key == "/" && f.shift) || pressed.text == std::string("?"));
    }
    if (row_key == "tab") return key == "tab" && no_modifiers(f);
    if (row_key == "shift-tab") return key == "tab" && shift_alone(f);
    if (row_key == "shift-d") return is_letter(key, 'd') && shift_alone(f);
    if (row_key == "shift-f10")
        return base::equals_ignoring_ascii_case(key, "f10") && shift_alone(f);
    if (row_key == "menu") {
        return no_modifiers(f) && (base::equals_ignoring_ascii_case(key, "menu") ||
                                   base::equals_ignoring_ascii_case(key, "contextmenu"));
    }
    if (row_key == "secondary-/") return key == "/" && secondary(f, false);
    if (row_key == "secondary-,") return key == "," && secondary(f, false);
    if (row_key == "secondary-k") return is_letter(key, 'k') && secondary(f, false);
    constexpr std::string_view shifted = "secondary-shift-";
    if (row_key.starts_with(shifted)) {
        // The last character is the letter, so "secondary-shift-p" needs P with both Ctrl and
        // shift.
        return is_letter(key, row_key.back()) && secondary(f, true);
    }
    // Other rows compare exactly and ignore shift. A new "secondary-" row needs its own branch
    // above, because here its whole text would be compared with the key.
    return key == row_key && no_command_modifiers(f);
}

}  // namespace

std::optional<Command> command_for_keystroke(const ui::Keystroke& keystroke) {
    const Flags flags = flags_of(keystroke.modifiers);
    for (const auto& row : SHORTCUTS) {
        if (row_matches(row.key, keystroke, flags)) return row.command;
    }
    return std::nullopt;
}

}  // namespace quillora::desktop
