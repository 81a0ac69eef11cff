#pragma once

// Modifier keys and keystrokes.
//
// A keystroke is written in the keymap notation: modifier words joined by "-" in front of a key
// name, as in "ctrl-l", "shift-tab", "cmd-shift-z" or "alt-backspace". The modifier words are
// "ctrl" (or "control"), "alt" (or "option"), "shift", "super" (or "platform", "meta", "win"),
// "fn" (or "function"), and "cmd" and "secondary", which name the command modifier of the
// platform: Ctrl on Linux. Key names are single characters ("a", "/", "?", "[") or the names of
// the special keys: "backspace", "delete", "enter", "escape", "tab", "space", "left", "right",
// "up", "down", "home", "end", "pageup", "pagedown", "insert", "menu" and "f1" to "f35".
// Letters are named in lower case; shift is a modifier of its own.

#include <optional>
#include <string>
#include <string_view>

#include "quillora/base/result.hpp"

namespace quillora::ui {

struct Modifiers {
    bool shift = false;
    bool control = false;
    bool alt = false;
    bool platform = false;  // the "super"/"meta" key
    bool function = false;  // the "fn" key, where the keyboard reports it

    bool any() const { return shift || control || alt || platform || function; }
    bool operator==(const Modifiers&) const = default;
};

struct Keystroke {
    Modifiers modifiers;
    std::string key;  // the key name (see above)
    // What the key typed, when it typed printable text ("J" for shift and "j"); none for special
    // keys and for combinations with ctrl, alt or super.
    std::optional<std::string> text;

    // Reads the keymap notation. Fails on an empty text, an unknown modifier word or key name.
    static base::Result<Keystroke> parse(std::string_view notation);

    // The keymap notation, modifiers in a fixed order: "ctrl-alt-shift-super-fn-" then the key.
    std::string notation() const;
    // How menus show it: "Ctrl+Shift+Z", "Ctrl+,", "Esc", "F10".
    std::string label() const;
    // Whether a key press matches this keystroke as written in a binding: the same key with the
    // same modifiers, or a binding's character that the press typed with shift ("?" typed as
    // shift and "/") with the other modifiers the same.
    bool matches(const Keystroke& pressed) const;

    bool operator==(const Keystroke&) const = default;
};

// Whether `name` is a key name of the keymap notation.
bool is_key_name(std::string_view name);

}  // namespace quillora::ui
