#pragma once

// A window's input state: the index of the frame input is routed through, the focused handle,
// the presses waiting for their release, the hovered elements that listen for hover, and the
// window's appearance, controls and observers.

#include <QObject>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "frame_index.hpp"
#include "quillora/ui/events.hpp"
#include "quillora/ui/executor.hpp"
#include "quillora/ui/focus.hpp"
#include "quillora/ui/platform.hpp"
#include "quillora/ui/tooltip.hpp"

namespace quillora::ui::detail {

// A press waiting for its release: which elements saw it and listen for clicks, and the
// character a clickable text was pressed on.
struct PendingPress {
    MouseDownEvent event;
    std::vector<std::uint64_t> clickable;
    std::vector<std::pair<std::uint64_t, std::size_t>> text_indexes;
};

// The tooltip of the element under the pointer: waiting for the pointer to rest, or shown.
struct TooltipState {
    std::optional<std::uint64_t> key;  // the element's, while its tooltip waits or shows
    std::string text;
    bool shown = false;
    Point anchor;  // the pointer when it showed
    TaskHandle timer;
    // A press, key or wheel turn put this element's tooltip away: it stays away until the
    // pointer leaves the element.
    std::optional<std::uint64_t> dismissed;
    std::optional<TooltipStyle> style;  // the view's; none: the default for the appearance
};

struct WindowInput {
    FrameIndex index;
    std::optional<FocusHandle> focused;
    std::array<std::optional<PendingPress>, 3> presses;  // by button
    std::unordered_set<std::uint64_t> hovered;           // keys, of elements with hover listeners
    int dispatching = 0;                                 // nesting of event dispatches
    TooltipState tooltip;

    Appearance appearance = Appearance::Light;
    std::vector<std::function<bool(Window&)>> appearance_observers;
    std::unique_ptr<QObject> appearance_watcher;

    std::shared_ptr<WindowControls> controls;
    std::vector<std::function<void()>> closed_observers;
};

// Marks a dispatch in progress: the frame it routes through stays in place until it ends.
class DispatchScope {
  public:
    explicit DispatchScope(WindowInput& input) : input_(input) { ++input_.dispatching; }
    ~DispatchScope() { --input_.dispatching; }
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;

  private:
    WindowInput& input_;
};

// The system's appearance from the application palette, and an object that keeps a window's
// appearance current as the palette changes.
Appearance system_appearance();
std::unique_ptr<QObject> watch_appearance(Window& window);

}  // namespace quillora::ui::detail
