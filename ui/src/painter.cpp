#include "quillora/ui/painter.hpp"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "rounded_path.hpp"
#include "text_system.hpp"

namespace quillora::ui {

const TextStyle& Painter::text_style() const {
    static const TextStyle defaults;
    return text_style_ ? *text_style_ : defaults;
}

namespace detail {

Corners clamped_radius(Corners r, const Bounds& b) {
    const float limit = std::min(b.width, b.height) / 2;
    return {std::clamp(r.top_left, 0.0f, limit), std::clamp(r.top_right, 0.0f, limit),
            std::clamp(r.bottom_right, 0.0f, limit), std::clamp(r.bottom_left, 0.0f, limit)};
}

QPainterPath rounded_path(const Bounds& b, Corners radius) {
    const Corners r = clamped_radius(radius, b);
    QPainterPath path;
    if (r.top_left == r.top_right && r.top_left == r.bottom_right && r.top_left == r.bottom_left) {
        path.addRoundedRect(QRectF(b.x, b.y, b.width, b.height), r.top_left, r.top_left);
        return path;
    }
    path.moveTo(b.x + r.top_left, b.y);
    path.lineTo(b.right() - r.top_right, b.y);
    path.arcTo(b.right() - 2 * r.top_right, b.y, 2 * r.top_right, 2 * r.top_right, 90, -90);
    path.lineTo(b.right(), b.bottom() - r.bottom_right);
    path.arcTo(b.right() - 2 * r.bottom_right, b.bottom() - 2 * r.bottom_right, 2 * r.bottom_right,
               2 * r.bottom_right, 0, -90);
    path.lineTo(b.x + r.bottom_left, b.bottom());
    path.arcTo(b.x, b.bottom() - 2 * r.bottom_left, 2 * r.bottom_left, 2 * r.bottom_left, 270, -90);
    path.lineTo(b.x, b.y + r.top_left);
    path.arcTo(b.x, b.y, 2 * r.top_left, 2 * r.top_left, 180, -90);
    path.closeSubpath();
    return path;
}

}  // namespace detail

void Painter::paint_quad(const Quad& quad) {
    const Bounds& b = quad.bounds;
    if (b.empty()) return;
    const bool rounded = quad.radius.any();
    if (quad.background && !quad.background->is_transparent()) {
        const QColor color = detail::to_qcolor(*quad.background);
        if (rounded) {
            painter_.fillPath(detail::rounded_path(b, quad.radius), color);
        } else {
            painter_.fillRect(QRectF(b.x, b.y, b.width, b.height), color);
        }
    }

    const Edges<float>& w = quad.border;
    if ((w.top <= 0 && w.right <= 0 && w.bottom <= 0 && w.left <= 0) ||
        quad.border_color.is_transparent()) {
        return;
    }
    const QColor color = detail::to_qcolor(quad.border_color);
    if (!rounded) {
        painter_.fillRect(QRectF(b.x, b.y, b.width, w.top), color);
        painter_.fillRect(QRectF(b.x, b.bottom() - w.bottom, b.width, w.bottom), color);
        const float middle = b.height - w.top - w.bottom;
        painter_.fillRect(QRectF(b.x, b.y + w.top, w.left, middle), color);
        painter_.fillRect(QRectF(b.right() - w.right, b.y + w.top, w.right, middle), color);
        return;
    }
    const Bounds inner{b.x + w.left, b.y + w.top, b.width - w.left - w.right,
                       b.height - w.top - w.bottom};
    const float thickest = std::max({w.top, w.right, w.bottom, w.left});
    const Corners r = detail::clamped_radius(quad.radius, b);
    QPainterPath ring = detail::rounded_path(b, quad.radius);
    if (!inner.empty()) {
        ring.addPath(detail::rounded_path(
            inner,
            {std::max(0.0f, r.top_left - thickest), std::max(0.0f, r.top_right - thickest),
             std::max(0.0f, r.bottom_right - thickest), std::max(0.0f, r.bottom_left - thickest)}));
    }
    ring.setFillRule(Qt::OddEvenFill);
    painter_.fillPath(ring, color);
}

}  // namespace quillora::ui
