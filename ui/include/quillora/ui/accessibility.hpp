#pragma once

// What an element tells the desktop's assistive technology (a screen reader) about itself. The
// window exposes the laid-out element tree through Qt's accessibility: most of what a reader needs
// follows from the tree itself (a list and its rows, an element with a click listener is a button
// named by its text, a text-input element is an editable text, a text is a static text); a view
// adds here what only it knows: a role, a name for a button that shows only an icon, the facts of
// a row, a check or a slider's value, the key that does what a control does, and which row the
// keyboard is on. A list tells a reader its row count and each row its index (Qt's table
// interfaces), also for rows the list has not built.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quillora::ui {

class Window;

enum class AccessibleRole : std::uint8_t {
    Inferred,  // from the element tree (the default)
    Hidden,    // neither the element nor anything inside it is exposed
    Group,
    Pane,
    Dialog,
    Heading,
    Text,
    EditableText,
    Button,
    CheckBox,
    RadioButton,
    Link,
    List,
    ListItem,
    Menu,
    MenuItem,
    TabList,
    Tab,
    Slider,
    // One value of several, changed in place (a setting's row): its value is `text`.
    ComboBox,
    ProgressBar,
    ToolBar,
    Image,
    // A brief line the window shows (a refresh finished, "Now playing"): read out once when its
    // text changes.
    Status,
    // A brief error line: read out once like a status, as an alert.
    Alert,
    // A key cap beside a control: not exposed itself; its text is the key of the control around
    // it, where the view gave that control none.
    Shortcut,
};

struct AccessibleValue {
    double current = 0;
    double minimum = 0;
    double maximum = 1;
    double step = 0;  // 0: no set step
};

struct AccessibleInfo {
    AccessibleRole role = AccessibleRole::Inferred;
    // None: a button, row or text takes the text it shows.
    std::optional<std::string> name;
    std::string description;
    // Editable texts: the text the field holds, where the element installs no input handler
    // itself (none is read from a secret field). Combo boxes: the value chosen.
    std::optional<std::string> text;
    // The key that does what pressing the element does ("q", "Ctrl+K").
    std::string shortcut;
    std::optional<bool> checked;
    std::optional<bool> expanded;
    bool selected = false;
    bool disabled = false;
    // Where the keyboard is inside the focused element: the selected row of the pane that has the
    // keys. The accessible focus goes there.
    bool current = false;
    std::optional<AccessibleValue> value;
    // Sliders: sets the value as dragging to it would.
    std::function<void(double, Window&)> set_value;
};

// Whether an assistive technology listens (Qt's accessibility is active). Nothing accessible is
// built while none does; a view can leave out what only a reader would use.
bool accessibility_active();

}  // namespace quillora::ui
