#include "quillora/ui/painter.hpp"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <optional>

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

namespace {

// Qt's raster engine hands a fill of 96 spans or more (a span is a run of pixels on one row) to
// the threads of its pool in pieces and waits for them. For the tall and narrow fills a frame is
// made of (borders, panes, cards) the hand-over costs more than the pixels, and on a busy
// processor the window's thread waits for those threads to be given a core: a frame of 4 ms of
// work took 10-20 ms. Fills are made here in bands of fewer rows, cut at whole device rows, so
// that each is filled in place. A band's pixels are those the whole fill gives them.
// A rectangle's row is up to three spans: its two anti-aliased edges and what lies between.
constexpr int kRectBandRows = 30;
// A rounded outline's row is up to six (a ring's four edges and what lies between), and its
// rows along a corner's curve many more, one for each pixel the curve crosses.
constexpr int kPathBandRows = 15;
constexpr int kCornerBandRows = 4;

// The device rows [top, bottom) that `r` touches and the painter's transformation to the device,
// when it only moves and scales (what the window's painter does); none otherwise.
struct DeviceRows {
    QTransform to_device;
    qreal top = 0;
    qreal bottom = 0;
};
std::optional<DeviceRows> device_rows(const QPainter& painter, const QRectF& r) {
    const QTransform& t = painter.deviceTransform();
    if (t.type() > QTransform::TxScale) return std::nullopt;
    const QRectF d = t.mapRect(r);
    return DeviceRows{t, std::floor(d.top()), std::ceil(d.bottom())};
}

bool whole(qreal v) {
    return std::abs(v - std::round(v)) < 1e-3;
}

void fill_rect_in_bands(QPainter& painter, const QRectF& r, const QColor& color) {
    const std::optional<DeviceRows> rows = device_rows(painter, r);
    if (!rows || rows->bottom - rows->top <= kRectBandRows || rows->to_device.m22() <= 0) {
        painter.fillRect(r, color);
        return;
    }
    const QTransform& t = rows->to_device;
    const QRectF d = t.mapRect(r);
    const QTransform back = t.inverted();
    for (qreal y = d.top(); y < d.bottom();) {
        const qreal next = std::min(d.bottom(), std::floor(y) + kRectBandRows);
        painter.fillRect(back.mapRect(QRectF(d.left(), y, d.width(), next - y)), color);
        y = next;
    }
}

// A rectangle on whole device pixels covers each of its pixels whole: it is filled without
// anti-aliasing, which gives the same pixels, and an opaque one is then written row by row in
// place rather than rasterized.
void fill_rect(QPainter& painter, const QRectF& r, const QColor& color) {
    const QTransform& t = painter.deviceTransform();
    bool aligned = false;
    if (t.type() <= QTransform::TxScale && painter.testRenderHint(QPainter::Antialiasing)) {
        const QRectF d = t.mapRect(r);
        aligned = whole(d.left()) && whole(d.top()) && whole(d.right()) && whole(d.bottom());
    }
    if (!aligned) {
        fill_rect_in_bands(painter, r, color);
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing, false);
    fill_rect_in_bands(painter, r, color);
    painter.setRenderHint(QPainter::Antialiasing, true);
}

// `corner` is the largest corner radius, in device pixels.
void fill_path(QPainter& painter, const QPainterPath& path, const QColor& color, qreal corner) {
    const QRectF area = path.boundingRect();
    const std::optional<DeviceRows> rows = device_rows(painter, area);
    if (!rows || rows->bottom - rows->top <= kCornerBandRows || rows->to_device.m22() <= 0) {
        painter.fillPath(path, color);
        return;
    }
    const QTransform back = rows->to_device.inverted();
    const QRectF d = rows->to_device.mapRect(area);
    const qreal curved_top = rows->top + std::ceil(corner) + 1;
    const qreal curved_bottom = rows->bottom - std::ceil(corner) - 1;
    for (qreal y = rows->top; y < rows->bottom;) {
        qreal next = y + kPathBandRows;
        if (y < curved_top || next > curved_bottom) next = y + kCornerBandRows;
        next = std::min(next, rows->bottom);
        const QRectF band(std::floor(d.left()) - 1, y, std::ceil(d.width()) + 2, next - y);
        painter.save();
        painter.setClipRect(back.mapRect(band), Qt::IntersectClip);
        painter.fillPath(path, color);
        painter.restore();
        y = next;
    }
}

}  // namespace

void Painter::paint_quad(const Quad& quad) {
    const Bounds& b = quad.bounds;
    if (b.empty()) return;
    const bool rounded = quad.radius.any();
    const Corners clamped = detail::clamped_radius(quad.radius, b);
    const qreal corner =
        std::max({clamped.top_left, clamped.top_right, clamped.bottom_right, clamped.bottom_left}) *
        painter_.deviceTransform().m22();
    if (quad.background && !quad.background->is_transparent()) {
        const QColor color = detail::to_qcolor(*quad.background);
        if (rounded) {
            fill_path(painter_, detail::rounded_path(b, quad.radius), color, corner);
        } else {
            fill_rect(painter_, QRectF(b.x, b.y, b.width, b.height), color);
        }
    }

    const Edges<float>& w = quad.border;
    if ((w.top <= 0 && w.right <= 0 && w.bottom <= 0 && w.left <= 0) ||
        quad.border_color.is_transparent()) {
        return;
    }
    const QColor color = detail::to_qcolor(quad.border_color);
    if (!rounded) {
        fill_rect(painter_, QRectF(b.x, b.y, b.width, w.top), color);
        fill_rect(painter_, QRectF(b.x, b.bottom() - w.bottom, b.width, w.bottom), color);
        const float middle = b.height - w.top - w.bottom;
        fill_rect(painter_, QRectF(b.x, b.y + w.top, w.left, middle), color);
        fill_rect(painter_, QRectF(b.right() - w.right, b.y + w.top, w.right, middle), color);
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
    fill_path(painter_, ring, color, corner);
}

}  // namespace quillora::ui
