#pragma once

// A window shows one root view. Each frame the window asks the view for a fresh element tree,
// lays it out and paints it. `View::notify` asks for the next frame; several notifies before it
// make one render. A view that knows that only one element looks different (a clock's text, a
// progress bar) asks with `View::notify_part`: the tree is still rendered and laid out whole, but
// only where that element lies is painted again.
//
// The window routes input through the last frame it drew: mouse events by hit testing (see
// events.hpp), key presses and actions along the focus path. A key press first runs the actions
// of the key bindings it matches (keymap.hpp); when none handles it, the key-down listeners of
// the focus path see it; when none stops it and it typed text, the text goes to the focused
// text-input handler.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/ui/assets.hpp"
#include "quillora/ui/element.hpp"
#include "quillora/ui/focus.hpp"
#include "quillora/ui/frame.hpp"
#include "quillora/ui/geometry.hpp"
#include "quillora/ui/input_handler.hpp"
#include "quillora/ui/keymap.hpp"
#include "quillora/ui/platform.hpp"
#include "quillora/ui/tooltip.hpp"

class QAccessibleInterface;
class QObject;
class QPainter;

namespace quillora::ui {

class Window;
namespace detail {
struct WindowContext;
struct WindowInput;
class Accessibility;
}  // namespace detail

class View {
  public:
    virtual ~View();
    virtual Element render(Window& window) = 0;

    // Schedules one re-render of the window that shows this view (UI thread only).
    void notify();
    // Schedules one re-render in which only the element with this id (in the last frame) draws
    // anything differently, and no element moves: only its area is painted again. A `notify`
    // before the frame is drawn makes the frame a whole one again.
    void notify_part(std::string_view id);

  private:
    friend class Window;
    Window* window_ = nullptr;
};

struct WindowOptions {
    std::string title = "Quillora";
    Size size{1220, 800};
    Size min_size{480, 320};
    float scale_factor = 1;  // headless windows; a native window takes its screen's
    std::shared_ptr<const AssetSource> assets;
    // The application's services and bindings; none: `Platform::system()`.
    std::shared_ptr<Platform> platform{};
    // Native windows: no system title bar and frame; the view draws its own title strip.
    bool frameless = false;
    // Native windows: the application's id on the desktop (its desktop file's name); none:
    // left as it is.
    std::string app_id{};
    // Native windows: opened in the middle of the primary screen.
    bool centred = false;
};

class Window {
  public:
    Window(std::shared_ptr<View> root, WindowOptions options);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    Size viewport_size() const { return viewport_; }
    float scale_factor() const { return scale_; }
    const WindowOptions& options() const { return options_; }

    // A new viewport or display scale; the next draw renders anew.
    void resize(Size viewport, float scale_factor);
    // Asks for a new render (what `View::notify` calls).
    void request_render();
    // Asks for a new render that changes only what the element `id` of the last frame draws
    // (what `View::notify_part` calls). When that element is not in the last frame, or the new
    // frame moves it, the whole window is painted again.
    void request_render_of(std::string_view id);
    bool needs_render() const { return dirty_; }
    // Where the frame asked for (or the last one drawn) differs from the one before it: the area
    // of the parts asked for in whole logical pixels, or none for the whole window. Hosts paint
    // this much again.
    std::optional<Bounds> damage() const;
    // Renders, lays out and resolves hover for a new frame.
    const Frame& draw();
    // The last frame drawn; draws the first when there is none.
    const Frame& frame();
    // A frame of the state as it is now: drawn anew when a render was asked for. Keys route
    // through it, so that a key that opened a field types its next key into that field even
    // when no frame showing the field has been painted yet (keys queued on a busy machine).
    const Frame& current_frame();
    // How many frames were drawn so far.
    std::uint64_t renders() const { return renders_; }

    // The pointer's position in the window (none: outside it). Returns whether the hover state
    // of the current frame changed, so that it needs painting again.
    bool set_mouse_position(std::optional<Point> position);

    // Paints the current frame in logical pixels.
    void paint(QPainter& painter);
    // Paints only the elements of the current frame that reach into `region`, clipped to it, as
    // a host repaints the damage over the picture it keeps (the caller clears the region first).
    void paint(QPainter& painter, const Bounds& region);

    // The host's hook, run when a render is requested and none was pending, and again each time
    // the damage of the pending render grows (read it with `damage()`).
    void set_render_requested_callback(std::function<void()> callback);
    // Waits until the pictures being decoded are done (for headless use).
    bool wait_for_images(int timeout_ms);

    Platform& platform() const { return *platform_; }

    // ---- input from the host (positions in logical pixels, window coordinates) ----
    void dispatch_mouse_down(const MouseDownEvent& event);
    // A release anywhere, also outside the window: elements under the pointer get their mouse-up
    // and click listeners, every other element its release-outside listeners.
    void dispatch_mouse_up(const MouseUpEvent& event);
    // Moves and exits return whether hover styles changed, so that the frame needs painting.
    bool dispatch_mouse_move(const MouseMoveEvent& event);
    // The pointer left the window.
    bool dispatch_mouse_exit();
    void dispatch_scroll_wheel(const ScrollWheelEvent& event);
    // Returns whether anything handled the key.
    bool dispatch_key_down(const KeyDownEvent& event);
    // Dispatches an action along the focus path (menus, tests); returns whether it was handled.
    bool dispatch_action(const Action& action);
    // Clicks `element` of the last frame as a press and release of the left button at its
    // centre would, whatever lies over it there: its mouse-down, mouse-up and click listeners and
    // those of the elements it lies in hear it (assistive technology pressing a control). Returns
    // whether the element belongs to the last frame.
    bool click_element(const Element& element);
    // Text typed without a key press of its own (committed input-method text, for instance):
    // goes to the focused text-input handler. Returns whether there was one.
    bool insert_text(std::string_view text);

    // ---- focus ----
    void focus(const FocusHandle& handle);
    // Leaves no handle focused: keys go to the root.
    void blur();
    std::optional<FocusHandle> focused() const;
    bool is_focused(const FocusHandle& handle) const;
    // Whether the focused element is the one tracking `handle` or lies inside it (last frame).
    bool contains_focused(const FocusHandle& handle) const;
    // Moves focus to the next (previous) tab stop of the last frame, wrapping around.
    void focus_next();
    void focus_previous();
    // The focus path of the last frame drawn: the element tracking the focused handle, the
    // elements it lies in, and the root last. Just the root when no element tracks the handle;
    // empty before the first frame.
    std::vector<const Element*> focus_path() const;

    // The text-input handler of the focused handle in the last frame drawn, with the bounds of
    // the element that installed it.
    struct FocusedInput {
        InputHandler* handler = nullptr;
        Bounds bounds;
    };
    std::optional<FocusedInput> focused_input() const;

    // ---- the window on screen ----
    void start_window_move();
    void title_bar_double_click();
    void minimize();
    void zoom();
    void close();
    void show_about(std::string_view name, std::string_view version,
                    std::string_view build_version);
    // Called once the window has closed.
    void on_closed(std::function<void()> observer);
    // For the host: what the operations above do, and the notice that the window closed.
    void set_controls(std::shared_ptr<WindowControls> controls);
    void report_closed();

    // ---- assistive technology ----
    // The accessible interface of the window's content (Qt's accessibility); its children are
    // made from the last frame's element tree as they are asked for.
    QAccessibleInterface* accessible();
    // For the host: the widget that shows the frame, which the content's interface belongs to.
    void set_accessible_host(QObject* host);

    // ---- tooltips (see tooltip.hpp) ----
    // How tooltips look and how long the pointer rests before one shows; until a view sets one,
    // a neutral style for the window's appearance.
    void set_tooltip_style(TooltipStyle style);
    TooltipStyle tooltip_style() const;

    // ---- appearance ----
    Appearance appearance() const;
    // Calls `observer` whenever the appearance changes, for as long as it returns true.
    void observe_appearance(std::function<bool(Window&)> observer);
    // For the host: the system appearance as it is now.
    void set_appearance(Appearance appearance);

  private:
    bool resolve_hover();
    bool move_pointer(Point position);
    void fire_hover_listeners();
    // Follows the pointer to the element whose tooltip it rests on (`drawing`: inside `draw`,
    // which paints the outcome anyway), and puts the shown tooltip into the frame.
    void update_tooltip(bool drawing);
    void hide_tooltip(bool drawing);
    // A press, key or wheel turn: the tooltip goes until the pointer leaves its element.
    void dismiss_tooltip();
    void place_tooltip();
    std::vector<std::uint32_t> focus_path_entries() const;
    bool dispatch_action_along(const std::vector<std::uint32_t>& path, const Action& action);
    void move_focus(bool forward);
    void end_composition();

    std::shared_ptr<View> root_;
    WindowOptions options_;
    std::shared_ptr<Platform> platform_;
    Size viewport_;
    float scale_;
    std::unique_ptr<detail::WindowContext> context_;
    std::unique_ptr<detail::WindowInput> input_;
    std::optional<Frame> frame_;
    std::optional<Point> mouse_;
    bool dirty_ = true;
    // What a frame changes against the one before: the whole window, or the parts asked for,
    // each with where it lay in the frame before, and the area they cover in both.
    struct Damage {
        struct Part {
            std::string id;
            Bounds bounds;
        };
        bool whole = true;
        std::vector<Part> parts;
        Bounds area;
    };
    Damage pending_damage_;  // of the render asked for
    Damage drawn_damage_;    // of the last frame drawn
    std::uint64_t renders_ = 0;
    std::function<void()> on_render_requested_;
    std::unique_ptr<detail::Accessibility> accessibility_;
};

// Runs the Qt application: creates it (once), opens native windows and runs the event loop.
class App {
  public:
    App(int& argc, char** argv);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The application's services, actions, key bindings and menus.
    Platform& platform();
    // Opens a window on screen showing `root`, with the application's platform unless the
    // options name another.
    Window& open_window(std::shared_ptr<View> root, WindowOptions options);
    // Runs until the last window closes or the application quits; returns the exit status.
    int run();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Makes sure a Qt application object exists (a headless one when the process has none and no
// platform is chosen), for tests and tools that draw without opening a window.
void ensure_application();

}  // namespace quillora::ui
