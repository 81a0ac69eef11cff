#pragma once

// The headless harness: a window that renders a root view at a chosen viewport size without a
// display (QT_QPA_PLATFORM=offscreen), so that tests can find elements by id, read their
// rectangles, texts and styles, and paint the frame to a PNG.

#include <memory>
#include <optional>
#include <string>

#include "quillora/base/result.hpp"
#include "quillora/ui/frame.hpp"
#include "quillora/ui/window.hpp"

namespace quillora::ui {

// A painted frame.
class Snapshot {
  public:
    Snapshot(Size viewport, float scale_factor);
    ~Snapshot();
    Snapshot(Snapshot&&) noexcept;
    Snapshot& operator=(Snapshot&&) noexcept;

    // The colour at a point in logical pixels (the device pixel under it).
    Rgba pixel(Point point) const;
    base::Status save_png(const std::string& path) const;

    struct Image;
    Image& image() { return *image_; }

  private:
    std::unique_ptr<Image> image_;
    float scale_;
};

class TestWindow {
  public:
    explicit TestWindow(std::shared_ptr<View> root, Size viewport = {1220, 800},
                        float scale_factor = 1, std::shared_ptr<const AssetSource> assets = {});

    Window& window() { return window_; }
    // Renders and lays out a new frame.
    const Frame& draw() { return window_.draw(); }
    // The current frame (drawn anew when the view asked for it).
    const Frame& frame();
    void resize(Size viewport, float scale_factor = 1) { window_.resize(viewport, scale_factor); }
    // Moves the pointer (none: out of the window); hover styles follow at once.
    void hover(std::optional<Point> position) { window_.set_mouse_position(position); }
    // Waits for pictures being decoded, then draws the frame again.
    bool wait_for_images(int timeout_ms = 5000);
    // Paints the current frame.
    Snapshot paint();

  private:
    Window window_;
};

}  // namespace quillora::ui
