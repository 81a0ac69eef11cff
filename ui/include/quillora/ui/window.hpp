#pragma once

// A window shows one root view. Each frame the window asks the view for a fresh element tree,
// lays it out and paints it. `View::notify` asks for the next frame; several notifies before it
// make one render.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillora/ui/assets.hpp"
#include "quillora/ui/element.hpp"
#include "quillora/ui/frame.hpp"
#include "quillora/ui/geometry.hpp"

class QPainter;

namespace quillora::ui {

class Window;
namespace detail {
struct WindowContext;
}

class View {
  public:
    virtual ~View();
    virtual Element render(Window& window) = 0;

    // Schedules one re-render of the window that shows this view (UI thread only).
    void notify();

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
};

class Window {
  public:
    Window(std::shared_ptr<View> root, WindowOptions options);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::shared_ptr<View>& root_view() const { return root_; }
    Size viewport_size() const { return viewport_; }
    float scale_factor() const { return scale_; }
    const WindowOptions& options() const { return options_; }

    // A new viewport or display scale; the next draw renders anew.
    void resize(Size viewport, float scale_factor);
    // Asks for a new render (what `View::notify` calls).
    void request_render();
    bool needs_render() const { return dirty_; }
    // Renders, lays out and resolves hover for a new frame.
    const Frame& draw();
    // The last frame drawn; draws the first when there is none.
    const Frame& frame();
    std::uint64_t render_count() const { return renders_; }

    // The pointer's position in the window (none: outside it). Returns whether the hover state
    // of the current frame changed, so that it needs painting again.
    bool set_mouse_position(std::optional<Point> position);
    std::optional<Point> mouse_position() const { return mouse_; }

    // Paints the current frame in logical pixels.
    void paint(QPainter& painter);

    // The host's hook, run when a render is requested and none was pending.
    void set_render_requested_callback(std::function<void()> callback);
    // Waits until the pictures being decoded are done (for headless use).
    bool wait_for_images(int timeout_ms);

  private:
    bool resolve_hover();

    std::shared_ptr<View> root_;
    WindowOptions options_;
    Size viewport_;
    float scale_;
    std::unique_ptr<detail::WindowContext> context_;
    std::optional<Frame> frame_;
    std::optional<Point> mouse_;
    bool dirty_ = true;
    std::uint64_t renders_ = 0;
    std::function<void()> on_render_requested_;
};

// Runs the Qt application: creates it (once), opens native windows and runs the event loop.
class App {
  public:
    App(int& argc, char** argv);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Opens a window on screen showing `root`.
    Window& open_window(std::shared_ptr<View> root, WindowOptions options);
    // Runs until the last window closes; returns the exit status.
    int run();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Makes sure a Qt application object exists (a headless one when the process has none and no
// platform is chosen), for tests and tools that draw without opening a window.
void ensure_application();

}  // namespace quillora::ui
