#pragma once

#include <QPainterPath>

#include "quillora/ui/geometry.hpp"

namespace quillora::ui::detail {

// Radii reduced to at most half the shorter side of `bounds`.
Corners clamped_radius(Corners radius, const Bounds& bounds);
// The outline of `bounds` with rounded corners.
QPainterPath rounded_path(const Bounds& bounds, Corners radius);

}  // namespace quillora::ui::detail
