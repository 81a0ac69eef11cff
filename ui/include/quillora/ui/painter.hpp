#pragma once

// Drawing for custom elements: the paint callback of a canvas element gets a Painter that draws
// into the window's frame in logical pixels.

#include <optional>

#include "quillora/ui/color.hpp"
#include "quillora/ui/geometry.hpp"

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
    Painter(QPainter& painter, float scale_factor) : painter_(painter), scale_(scale_factor) {}

    void paint_quad(const Quad& quad);
    float scale_factor() const { return scale_; }

    QPainter& qt() { return painter_; }

  private:
    QPainter& painter_;
    float scale_;
};

}  // namespace quillora::ui
