#pragma once

// Drawing for custom elements: the paint callback of a canvas element gets a Painter that draws
// into the window's frame in logical pixels.

#include <optional>

#include "quillora/ui/color.hpp"
#include "quillora/ui/geometry.hpp"
#include "quillora/ui/style.hpp"

class QPainter;

namespace quillora::ui {

// A rectangle with optional rounded corners, fill and border. Corner radii larger than half the
// shorter side are reduced to it, so a huge radius draws a pill or a circle.
struct Quad {
    Bounds bounds;
    Corners radius;
    std::optional<Hsla> background;
    Edges<float> border;
    Hsla border_color;

    // A filled rectangle without a border.
    static Quad filled(const Bounds& bounds, float radius, Hsla color) {
        return {bounds, Corners::all(radius), color, {}, {}};
    }
};

class Painter {
  public:
    Painter(QPainter& painter, float scale_factor, const TextStyle* text_style = nullptr)
        : painter_(painter), scale_(scale_factor), text_style_(text_style) {}

    void paint_quad(const Quad& quad);
    float scale_factor() const { return scale_; }
    // The text style in force at the element being painted (inherited settings and the colour
    // after hover refinements); the defaults where the painter has none.
    const TextStyle& text_style() const;

    QPainter& qt() { return painter_; }

  private:
    QPainter& painter_;
    float scale_;
    const TextStyle* text_style_;
};

}  // namespace quillora::ui
