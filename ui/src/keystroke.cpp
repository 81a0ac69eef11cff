/*
 * Turns text such as "ctrl-shift-a" into a key with modifiers, writes it back as notation or as a
 * label for display, and decides whether a pressed key triggers a binding. Parsing splits off the
 * key first, reads the modifiers one by one, and lower-cases everything, so the later comparisons
 * can work on plain equality of the key text.
 */
#include "quillora/ui/keystroke.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "quillora/base/ascii.hpp"
#include "quillora/base/unicode.hpp"

namespace quillora::ui {

namespace {

// The name is the lower-case form that stands in a keystroke's key; the label is used for display
// alone.
struct NamedKey {
    std::string_view name;
    std::string_view label;
};

constexpr std::array<NamedKey, 16> named_keys{{
    {"backspace", "Backspace"},
    {"delete", "Delete"},
    {"enter", "Enter"},
    {"escape", "Esc"},
    {"tab", "Tab"},
    {"space", "Space"},
    {"left", "Left"},
    {"right", "Right"},
    {"up", "Up"},
    {"down", "Down"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "PgUp"},
    {"pagedown", "PgDown"},
    {"insert", "Insert"},
    {"menu", "Menu"},
}};

const NamedKey* find_named(std::string_view name) {
    for (const NamedKey& k : named_keys) {
        if (k.name == name) return &k;
    }
    return nullptr;
}

bool is_function_key(std::string_view name) {
    // Wants "f" and one or two digits without a leading zero, so "f" alone is left to the
    // single-character test and "f05" is refused. The number must also use up the whole text:
    // "f1x" stops before the "x" and fails, and "f36" is out of range.
    if (name.size() < 2 || name.size() > 3 || name[0] != 'f' || name[1] == '0') return false;
    int number = 0;
    const auto [end, error] = std::from_chars(name.data() + 1, name.data() + name.size(), number);
    return error == std::errc() && end == name.data() + name.size() && number >= 1 && number <= 35;
}

// One visible character: a single scalar value that is neither a control character nor white
// space.
bool is_single_character(std::string_view name) {
    if (name.empty()) return false;
    const base::DecodedChar c = base::decode_utf8(name, 0);
    // A decoded length shorter than the text means more than one character. U+FFFD is refused even
    // when the text really holds it.
    if (c.length != name.size() || c.value == 0xFFFD) return false;
    // The space itself is excluded here and has to be written by its name, "space".
    return c.value > 0x20 && c.value != 0x7F && !(c.value >= 0x80 && c.value < 0xA0) &&
           !base::is_white_space(c.value);
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    base::lower_ascii_in_place(out);
    return out;
}

// Several words set the same flag, so "cmd-a" and "ctrl-a" give equal keystrokes, and repeating a
// modifier changes nothing. An unknown word leaves the modifiers untouched.
bool set_modifier(std::string_view word, Modifiers& m) {
    if (word == "ctrl" || word == "control" || word == "cmd" || word == "secondary") {
        m.control = true;
    } else if (word == "alt" || word == "option") {
        m.alt = true;
    } else if (word == "shift") {
        m.shift = true;
    } else if (word == "super" || word == "platform" || word == "meta" || word == "win") {
        m.platform = true;
    } else if (word == "fn" || word == "function") {
        m.function = true;
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Named and function keys are compared in lower case, so callers have to lower the text first, as
// parse does: "Enter" is no key name here, "enter" is.
bool is_key_name(std::string_view name) {
    return find_named(name) || is_function_key(name) || is_single_character(name);
}

base::Result<Keystroke> Keystroke::parse(std::string_view notation) {
    if (notation.empty()) return base::Error("empty keystroke");
    // The key is what follows the last "-", unless the text ends in "-": then "-" is the key.
    std::string_view modifiers_text, key;
    // "ctrl--" gives the key "-" and the modifiers "ctrl-"; a lone "-" gives the same key without
    // modifiers.
    if (notation.back() == '-') {
        key = notation.substr(notation.size() - 1);
        modifiers_text = notation.substr(0, notation.size() - 1);
    } else {
        const std::size_t dash = notation.rfind('-');
        key = dash == std::string_view::npos ? notation : notation.substr(dash + 1);
        modifiers_text =
            dash == std::string_view::npos ? std::string_view{} : notation.substr(0, dash + 1);
    }
    Keystroke stroke;
    // The modifier text keeps its closing dash, so "ctrl-shift-" is eaten as "ctrl" and then
    // "shift" until nothing is left. A leading dash, as in "-a", yields an empty word, which is
    // refused as an unknown modifier.
    while (!modifiers_text.empty()) {
        const std::size_t dash = modifiers_text.find('-');
        const std::string_view word = modifiers_text.substr(0, dash);
        if (!set_modifier(lower_ascii(word), stroke.modifiers)) {
            return base::Error::format("invalid keystroke \"{}\": unknown modifier \"{}\"",
                                       notation, word);
        }
        modifiers_text.remove_prefix(dash == std::string_view::npos ? modifiers_text.size()
                                                                    : dash + 1);
    }
    // Lowering the key does not imply shift: "ctrl-A" means the same as "ctrl-a".
    stroke.key = lower_ascii(key);
    if (!is_key_name(stroke.key)) {
        return base::Error::format("invalid keystroke \"{}\": unknown key \"{}\"", notation, key);
    }
    return stroke;
}

// Writes the modifiers in a fixed order with words that parse accepts, so different spellings meet
// in one form: "shift-cmd-K" comes back as "ctrl-shift-k".
std::string Keystroke::notation() const {
    std::string out;
    if (modifiers.control) out += "ctrl-";
    if (modifiers.alt) out += "alt-";
    if (modifiers.shift) out += "shift-";
    if (modifiers.platform) out += "super-";
    if (modifiers.function) out += "fn-";
    return out + key;
}

std::string Keystroke::label() const {
    std::string out;
    if (modifiers.control) out += "Ctrl+";
    if (modifiers.alt) out += "Alt+";
    if (modifiers.shift) out += "Shift+";
    if (modifiers.platform) out += "Super+";
    if (modifiers.function) out += "Fn+";
    if (const NamedKey* named = find_named(key)) return out + std::string(named->label);
    // The key "f5" becomes "F5". A plain "f" does not count as a function key and reaches the
    // letter case below.
    if (is_function_key(key)) return out + "F" + key.substr(1);
    if (key.size() == 1 && key[0] >= 'a' && key[0] <= 'z') {
        return out + static_cast<char>(key[0] - 'a' + 'A');
    }
    return out + key;
}

bool Keystroke::matches(const Keystroke& pressed) const {
    if (key == pressed.key && modifiers == pressed.modifiers) return true;
    // A character typed with shift ("?" as shift and "/") matches a binding of the character.
    const Modifiers& p = pressed.modifiers;
    // A binding that names shift itself can match only through the equality test above. The other
    // four modifiers still have to agree, so "ctrl-?" needs control held as well as shift.
    return !modifiers.shift && p.shift && pressed.text && *pressed.text == key &&
           p.control == modifiers.control && p.alt == modifiers.alt &&
           p.platform == modifiers.platform && p.function == modifiers.function;
}

}  // namespace quillora::ui
