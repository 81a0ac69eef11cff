/*
 * Keeps the known action names and the key bindings to them, and finds which bindings a pressed
 * key triggers. Names must go in through register_action first, since add refuses a binding whose
 * action is unknown. From then on match ranks the stored bindings by context and age, while
 * keystroke_for goes the other way, from an action to a key that can be shown for it.
 */
#include "quillora/ui/keymap.hpp"

#include <algorithm>

namespace quillora::ui {

namespace {

// "namespace::Name": two non-empty parts of letters, digits and "_".
bool is_action_name(std::string_view name) {
    // The first "::" splits the name, so "a::b::c" fails: its second part "b::c" holds colons,
    // which the word test refuses. An empty second part is caught by the size test, as in "a::"
    // with sep 1 and size 3.
    const std::size_t sep = name.find("::");
    if (sep == std::string_view::npos || sep == 0 || sep + 2 >= name.size()) return false;
    auto word = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_';
        });
    };
    return word(name.substr(0, sep)) && word(name.substr(sep + 2));
}

}  // namespace

base::Result<KeyBinding> KeyBinding::parse(std::string_view keystroke, std::string action,
                                           std::string context) {
    auto stroke = Keystroke::parse(keystroke);
    if (!stroke) return std::move(stroke).error();
    return KeyBinding{std::move(*stroke), std::move(action), std::move(context)};
}

base::Status Keymap::register_action(std::string_view name) {
    if (!is_action_name(name)) return base::Error::format("invalid action name \"{}\"", name);
    if (!has_action(name)) actions_.emplace_back(name);
    return {};
}

bool Keymap::has_action(std::string_view name) const {
    return std::find(actions_.begin(), actions_.end(), name) != actions_.end();
}

base::Result<Action> Keymap::build_action(std::string_view name) const {
    if (!has_action(name)) return base::Error::format("unknown action \"{}\"", name);
    return Action(std::string(name));
}

base::Status Keymap::add(std::vector<KeyBinding> bindings) {
    // The whole batch is checked before anything is stored, so one unknown action leaves bindings_
    // as it was.
    for (const KeyBinding& b : bindings) {
        if (!has_action(b.action)) {
            return base::Error::format("key binding \"{}\": unknown action \"{}\"",
                                       b.keystroke.notation(), b.action);
        }
    }
    for (KeyBinding& b : bindings)
        bindings_.push_back(std::move(b));
    return {};
}

// The returned pointers lead into bindings_; a later add can reallocate that vector and leave them
// dangling.
std::vector<const KeyBinding*> Keymap::match(const Keystroke& pressed,
                                             const std::vector<std::string_view>& contexts) const {
    // Depth of the context a binding applies in: its index in `contexts` (innermost first);
    // bindings without a context rank after every context.
    struct Candidate {
        std::size_t depth;
        std::size_t index;
    };
    std::vector<Candidate> found;
    for (std::size_t i = 0; i < bindings_.size(); ++i) {
        const KeyBinding& b = bindings_[i];
        if (!b.keystroke.matches(pressed)) continue;
        std::size_t depth = contexts.size();
        if (!b.context.empty()) {
            const auto at = std::find(contexts.begin(), contexts.end(), b.context);
            if (at == contexts.end()) continue;
            depth = static_cast<std::size_t>(at - contexts.begin());
        }
        found.push_back({depth, i});
    }
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        // With contexts {"editor", "window"} the depth is 0 for an "editor" binding, 1 for
        // "window" and 2 for one without a context. At equal depth the higher index, added later,
        // comes first.
        return a.depth != b.depth ? a.depth < b.depth : a.index > b.index;
    });
    std::vector<const KeyBinding*> out;
    out.reserve(found.size());
    for (const Candidate& c : found)
        out.push_back(&bindings_[c.index]);
    return out;
}

std::optional<Keystroke> Keymap::keystroke_for(std::string_view action) const {
    const KeyBinding* any = nullptr;
    // Runs from the newest binding back: the newest one without a context is returned at once, and
    // the newest one tied to a context is kept as the fallback.
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
        if (it->action != action) continue;
        if (it->context.empty()) return it->keystroke;
        if (!any) any = &*it;
    }
    if (any) return any->keystroke;
    return std::nullopt;
}

}  // namespace quillora::ui
