#pragma once

// A window's content as Qt's accessibility sees it. The window's canvas (or, headless, an object
// of the window's own) gets a root interface through a factory; below it, one interface per exposed
// element, made only when an assistive technology asks for it and kept by the element's key, so
// that it stays the same object from frame to frame for as long as the element is laid out. While
// an assistive technology listens, every frame rebuilds the accessible tree (one pass over the
// frame's index) and sends what changed: the focus, the focused element's name, and each brief
// status line once.

#include <QAccessible>
#include <QPointer>
#include <QRect>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "accessible_tree.hpp"
#include "frame_index.hpp"

class QAccessibleInterface;
class QObject;

namespace quillora::ui {
class Window;
}

namespace quillora::ui::detail {

// The events of a test's listener (see AccessibilityListener); null without one.
extern std::vector<std::string>* recorded_accessibility_events;

class Accessibility {
  public:
    Accessibility(Window& window, const FrameIndex& index);
    ~Accessibility();
    Accessibility(const Accessibility&) = delete;
    Accessibility& operator=(const Accessibility&) = delete;

    // The object the root interface belongs to: the host's widget, else one of this window's own.
    void set_host(QObject* host);
    QObject* host();
    QAccessibleInterface* root();

    // A new frame replaces the elements: the tree is out of date until rebuilt.
    void frame_started() { stale_ = true; }
    // After layout and placing: while an assistive technology listens, rebuilds the tree and
    // sends the focus, name and status events of this frame.
    void frame_drawn(Size viewport);

    // The tree of the last frame (rebuilt first when out of date).
    const AccessibleTree& tree();
    const FrameIndex& index() const { return index_; }
    Window& window() const { return window_; }
    // The interface of a node (made on the first ask); the root's for -1.
    QAccessibleInterface* interface_for(std::int32_t node);
    // Window coordinates to the screen's.
    QRect screen_rect(const Bounds& bounds) const;
    QPoint window_point(QPoint screen) const;
    // What the interfaces hold of this object: null once it is gone.
    const std::shared_ptr<Accessibility*>& owner() const { return owner_; }

  private:
    void announce(std::uint32_t node, QAccessible::Event type);
    // The focused control's value or check changed.
    void announce_value(std::uint32_t node, const std::string& value);
    void announce_checked(std::uint32_t node, bool checked);

    Window& window_;
    const FrameIndex& index_;
    std::shared_ptr<Accessibility*> owner_;
    QPointer<QObject> host_;
    std::unique_ptr<QObject> own_host_;
    AccessibleTree tree_;
    Size viewport_;
    bool stale_ = true;
    std::unordered_map<std::uint64_t, QAccessible::Id> interfaces_;
    std::optional<std::uint64_t> focus_key_;
    std::string focus_name_;
    std::string focus_value_;
    std::optional<bool> focus_checked_;
    std::unordered_map<std::uint64_t, std::string> spoken_;  // status lines, by key
};

}  // namespace quillora::ui::detail
