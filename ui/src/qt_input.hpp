#pragma once

// The bridge from Qt's input events to a window: mouse buttons, click counts, wheel deltas, key
// names and typed text, input-method composition and the input method's queries. The on-screen
// host and the headless harness feed their Qt events through the same `QtInput`.

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QVariant>
#include <QWheelEvent>
#include <cstdint>
#include <memory>
#include <optional>

#include "quillora/ui/window.hpp"

namespace quillora::ui::detail {

Modifiers modifiers_from_qt(Qt::KeyboardModifiers modifiers);
std::optional<MouseButton> button_from_qt(Qt::MouseButton button);
Qt::MouseButton qt_button(MouseButton button);
// The key press a Qt key event stands for; none for keys that only modify others.
std::optional<KeyDownEvent> key_down_from_qt(const QKeyEvent& event);
// The Qt key event of a keystroke as a US keyboard sends it (for the headless harness).
std::unique_ptr<QKeyEvent> qt_key_event(const Keystroke& keystroke);
// The Qt key event that types one character (a UTF-8 sequence).
std::unique_ptr<QKeyEvent> qt_key_event_typing(std::string_view character);
// Logical pixels to scroll for a wheel event (positive: towards the top of the content).
Point wheel_delta(const QWheelEvent& event);

// Counts the presses of a double or triple click.
class ClickCounter {
  public:
    // The click count of a press: one more than the previous press's when that was of the same
    // button, no longer ago than the double-click interval and close by; otherwise 1.
    int press(MouseButton button, Point position, std::uint64_t timestamp_ms);
    // The count of the last press.
    int count() const { return count_; }

  private:
    std::optional<MouseButton> button_;
    Point position_;
    std::uint64_t timestamp_ = 0;
    int count_ = 0;
};

class QtInput {
  public:
    explicit QtInput(Window& window) : window_(window) {}

    void mouse_press(const QMouseEvent& event);
    void mouse_release(const QMouseEvent& event);
    // Returns whether hover styles changed.
    bool mouse_move(const QMouseEvent& event);
    bool mouse_leave();
    void wheel(const QWheelEvent& event);
    // Returns whether anything handled the key.
    bool key_press(const QKeyEvent& event);
    void input_method(const QInputMethodEvent& event);
    // The answer to an input-method query; `argument` carries a point for ImCursorPosition when
    // the input method asks for the character at that point.
    QVariant query(Qt::InputMethodQuery query, const QVariant& argument = {}) const;

  private:
    Window& window_;
    ClickCounter clicks_;
};

}  // namespace quillora::ui::detail
