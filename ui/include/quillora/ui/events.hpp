#pragma once

// Mouse and key events and the listeners an element can carry. Listeners are attached while the
// view builds its element tree; the window routes events to them through the laid-out frame.
//
// Mouse events go to the elements under the pointer, topmost first in paint order: the innermost
// element first, then the elements it lies in, with overlays (painted later) before what they
// cover. An element that occludes keeps the pointer from everything painted before it. Key events
// and actions go along the focus path, from the focused element to the root.

#include <functional>
#include <optional>

#include "quillora/ui/geometry.hpp"
#include "quillora/ui/keystroke.hpp"

namespace quillora::ui {

class Window;
class Action;

enum class MouseButton : unsigned char { Left, Right, Middle };

struct MouseDownEvent {
    Point position;
    MouseButton button = MouseButton::Left;
    int click_count = 1;
    Modifiers modifiers;
};

struct MouseUpEvent {
    Point position;
    MouseButton button = MouseButton::Left;
    int click_count = 1;
    Modifiers modifiers;
};

struct MouseMoveEvent {
    Point position;
    std::optional<MouseButton> pressed_button;
    Modifiers modifiers;
};

struct ScrollWheelEvent {
    Point position;
    Point delta;  // logical pixels; positive y scrolls towards the top of the content
    Modifiers modifiers;
};

// A press and a release of the left button, both on the element; it clicks only when the press
// reached it (no element inside it stopped the press), and may have been redrawn in between.
struct ClickEvent {
    MouseDownEvent down;
    MouseUpEvent up;
};

struct KeyDownEvent {
    Keystroke keystroke;
    bool is_held = false;  // a repeat while the key stays down
};

// Handed to every listener of one event. A listener that handles the event may keep it from the
// elements further along (`stop_propagation`); an action listener handles its action unless it
// declines (`propagate`). `prevent_default` leaves a mark that the listeners after it can read,
// for instance so that an outer element does not take focus from an inner one that did.
class EventContext {
  public:
    EventContext() = default;
    explicit EventContext(Window& window) : window_(&window) {}

    // The window the event arrived in.
    Window& window() const { return *window_; }

    void stop_propagation() { stopped_ = true; }
    void propagate() { stopped_ = false; }
    bool propagation_stopped() const { return stopped_; }

    void prevent_default() { default_prevented_ = true; }
    bool default_prevented() const { return default_prevented_; }

  private:
    Window* window_ = nullptr;
    bool stopped_ = false;
    bool default_prevented_ = false;
};

using MouseDownListener = std::function<void(const MouseDownEvent&, EventContext&)>;
using MouseUpListener = std::function<void(const MouseUpEvent&, EventContext&)>;
using MouseMoveListener = std::function<void(const MouseMoveEvent&, EventContext&)>;
using ScrollWheelListener = std::function<void(const ScrollWheelEvent&, EventContext&)>;
using ClickListener = std::function<void(const ClickEvent&, EventContext&)>;
using HoverListener = std::function<void(bool hovered)>;
using KeyDownListener = std::function<void(const KeyDownEvent&, EventContext&)>;
using ActionListener = std::function<void(const Action&, EventContext&)>;
// A click whose press and release fall in the same clickable range of a text; gets the index of
// that range in the list the text was given.
using RangeClickListener = std::function<void(std::size_t range_index, EventContext&)>;

}  // namespace quillora::ui
