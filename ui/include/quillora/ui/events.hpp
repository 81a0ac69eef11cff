#pragma once

// Mouse events and the listeners an element can carry. Listeners are attached while the view
// builds its element tree; the window routes events to them through the laid-out frame.

#include <functional>
#include <optional>

#include "quillora/ui/geometry.hpp"

namespace quillora::ui {

enum class MouseButton : unsigned char { Left, Right, Middle };

struct Modifiers {
    bool shift = false;
    bool control = false;
    bool alt = false;
    bool platform = false;  // the "super"/"meta" key
    bool operator==(const Modifiers&) const = default;
};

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

struct ClickEvent {
    MouseDownEvent down;
    MouseUpEvent up;
};

// Handed to every listener: a listener that handles an event may keep it from the elements
// under and around it.
class EventContext {
  public:
    void stop_propagation() { stopped_ = true; }
    bool propagation_stopped() const { return stopped_; }

  private:
    bool stopped_ = false;
};

using MouseDownListener = std::function<void(const MouseDownEvent&, EventContext&)>;
using MouseUpListener = std::function<void(const MouseUpEvent&, EventContext&)>;
using MouseMoveListener = std::function<void(const MouseMoveEvent&, EventContext&)>;
using ScrollWheelListener = std::function<void(const ScrollWheelEvent&, EventContext&)>;
using ClickListener = std::function<void(const ClickEvent&, EventContext&)>;
using HoverListener = std::function<void(bool hovered)>;
// A click whose press and release fall in the same clickable range of a text; gets the index of
// that range in the list the text was given.
using RangeClickListener = std::function<void(std::size_t range_index, EventContext&)>;

}  // namespace quillora::ui
