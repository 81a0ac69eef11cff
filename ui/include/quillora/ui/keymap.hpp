#pragma once

// Named actions and the keymap that binds keystrokes to them.
//
// An action is known by its full name, a namespace and a type name joined by "::"
// ("app_menu::PlayPause", "text_input::DeleteWordLeft"). Elements listen for actions by name; a
// key binding raises one when its keystroke is pressed, and a menu item when it is chosen. The
// window dispatches an action from the focused element to the root; a listener handles it unless
// it declines, and a declined action goes on to the listeners further out.
//
// A binding applies in a key context (an element that names the context lies on the focus path)
// or, without a context, everywhere in the window. When several bindings match a key press, the
// one whose context lies nearest the focused element runs first; bindings without a context come
// last; among equals the binding added later comes first. When every listener declines the
// action of one binding, the next binding's action is tried.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/base/result.hpp"
#include "quillora/ui/keystroke.hpp"

namespace quillora::ui {

class Action {
  public:
    explicit Action(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    bool operator==(const Action&) const = default;

  private:
    std::string name_;
};

struct KeyBinding {
    Keystroke keystroke;
    std::string action;   // the action's full name
    std::string context;  // the key context it applies in; empty: everywhere

    // A binding from its keystroke in the keymap notation.
    static base::Result<KeyBinding> parse(std::string_view keystroke, std::string action,
                                          std::string context = {});
};

class Keymap {
  public:
    // Makes an action known. Fails on a name that is not "namespace::Name"; registering a name
    // twice is no error.
    base::Status register_action(std::string_view name);
    bool has_action(std::string_view name) const;
    // The action of a registered name.
    base::Result<Action> build_action(std::string_view name) const;

    // Adds bindings after the present ones. Refuses the whole list, adding none, when one of
    // them names an action that is not registered.
    base::Status add(std::vector<KeyBinding> bindings);
    const std::vector<KeyBinding>& bindings() const { return bindings_; }

    // The bindings a key press matches, best first. `contexts` are the key contexts named along
    // the focus path, innermost first.
    std::vector<const KeyBinding*> match(const Keystroke& pressed,
                                         const std::vector<std::string_view>& contexts) const;
    // The keystroke shown beside an action in a menu: its last binding without a context, else
    // its last binding in any context.
    std::optional<Keystroke> keystroke_for(std::string_view action) const;

  private:
    std::vector<std::string> actions_;
    std::vector<KeyBinding> bindings_;
};

}  // namespace quillora::ui
