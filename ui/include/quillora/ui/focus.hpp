#pragma once

// Keyboard focus. A view makes a focus handle once and keeps it; the element that tracks the
// handle (`Element::track_focus`) receives key events and actions while the handle has focus,
// and so do the elements around it, in order, up to the root: the focus path. Copies of a handle
// are the same handle.

#include <cstdint>
#include <memory>

namespace quillora::ui {

class Window;

class FocusHandle {
  public:
    // A new handle, unlike every other.
    FocusHandle();

    std::uint64_t id() const;

    // Tab stops are what `Window::focus_next` and `Window::focus_previous` move between, in the
    // order of their tab index and then of paint order.
    void set_tab_stop(bool tab_stop);
    bool is_tab_stop() const;
    void set_tab_index(int index);
    int tab_index() const;

    void focus(Window& window) const;
    // Whether this handle has the window's focus.
    bool is_focused(const Window& window) const;
    // Whether the focused element is the one tracking this handle or lies inside it.
    bool contains_focused(const Window& window) const;

    bool operator==(const FocusHandle& other) const { return state_ == other.state_; }

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quillora::ui
