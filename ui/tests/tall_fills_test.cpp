// Tall fills (panes, borders, cards) are painted on the painting thread, with the pixels a
// single anti-aliased fill gives them.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "quillora/ui/color.hpp"
#include "quillora/ui/painter.hpp"

namespace quillora::ui {
namespace {

// Alpha goes along with the colour, so the translucent cases blend with the white ground in the
// reference too.
QColor qcolor(Hsla color) {
    const Rgba c = color.to_rgba();
    return QColor::fromRgbF(c.r, c.g, c.b, c.a);
}

// The quad as one fill of Qt's each: the rectangle or rounded outline, and the border's
// rectangles or ring.
void paint_whole(QPainter& painter, const Quad& quad) {
    const Bounds& b = quad.bounds;
    // One corner stands for all four, so the reference fits only quads with equal corners, such as
    // Corners::all(12).
    const float r = quad.radius.top_left;
    const QRectF outer(b.x, b.y, b.width, b.height);
    if (quad.background) {
        if (r > 0) {
            QPainterPath path;
            path.addRoundedRect(outer, r, r);
            painter.fillPath(path, qcolor(*quad.background));
        } else {
            painter.fillRect(outer, qcolor(*quad.background));
        }
    }
    const Edges<float>& w = quad.border;
    if (w.top <= 0 && w.right <= 0 && w.bottom <= 0 && w.left <= 0) return;
    const QColor color = qcolor(quad.border_color);
    if (r <= 0) {
        // The top and bottom take the whole width and the sides only the height between them: with
        // 1 px borders on a 701 px pane the sides are 699 px. Were they to overlap, a translucent
        // border would blend twice at the corners.
        painter.fillRect(QRectF(b.x, b.y, b.width, w.top), color);
        painter.fillRect(QRectF(b.x, b.bottom() - w.bottom, b.width, w.bottom), color);
        const float middle = b.height - w.top - w.bottom;
        painter.fillRect(QRectF(b.x, b.y + w.top, w.left, middle), color);
        painter.fillRect(QRectF(b.right() - w.right, b.y + w.top, w.right, middle), color);
        return;
    }
    QPainterPath ring;
    ring.addRoundedRect(outer, r, r);
    const float thickest = std::max({w.top, w.right, w.bottom, w.left});
    // A 12 px corner with a 1 px border gets an inner radius of 11. A border thicker than the
    // radius gives square inner corners, not a negative radius.
    const float inner = std::max(0.0f, r - thickest);
    ring.addRoundedRect(
        QRectF(b.x + w.left, b.y + w.top, b.width - w.left - w.right, b.height - w.top - w.bottom),
        inner, inner);
    // A point inside both outlines counts as even and stays unfilled, which leaves the ring
    // between them.
    ring.setFillRule(Qt::OddEvenFill);
    painter.fillPath(ring, color);
}

QImage blank(float scale) {
    // Sized in device pixels: 325 by 950 at scale 1.25. The pixel ratio set below lets the painter
    // go on using the quads' own coordinates.
    QImage image(static_cast<int>(260 * scale), static_cast<int>(760 * scale),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::white);
    return image;
}

// The threads of Qt's pool this process has started: the raster engine's hand-over of a fill.
int pool_threads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // Qt gives this name to its pool's threads, and at 15 characters it just fits in what
        // Linux keeps in comm.
        if (name == "Thread (pooled)") ++count;
    }
    return count;
}

TEST(TallFills, ArePaintedOnThePaintingThreadWithTheSamePixelsAsOneFill) {
    const Edges<float> one{1, 1, 1, 1};
    const struct {
        const char* what;
        Quad quad;
    } cases[] = {
        {"an opaque pane on whole pixels with a translucent border",
         {{10, 10, 224, 701}, {}, Hsla(rgb(0x3366cc)), one, rgba(0x00000040)}},
        {"a translucent fill between pixels with a left border",
         {{10.3f, 20.55f, 150.4f, 600.25f},
          {},
          Hsla(rgba(0xff000080)),
          {0, 0, 0, 2},
          rgba(0x0000ffc0)}},
        {"a translucent rounded card with a ring",
         {{20.5f, 30.25f, 168, 224.02f},
          Corners::all(12),
          Hsla(rgba(0x00ff00c0)),
          one,
          rgba(0x0000ff80)}},
        {"a tall opaque rounded fill", Quad::filled({5, 5, 100, 740}, 8, rgb(0x884422))},
    };
    const float scales[] = {1.0f, 2.0f, 1.25f};

    // All the quads go through Painter before any reference is drawn. The references start pool
    // threads, so mixing the two would spoil the count of zero below.
    std::vector<QImage> painted;
    for (const float scale : scales) {
        for (const auto& c : cases) {
            QImage image = blank(scale);
            QPainter qt(&image);
            qt.setRenderHint(QPainter::Antialiasing);
            Painter(qt, scale).paint_quad(c.quad);
            // The painter has to let go of the image before the image is moved away.
            qt.end();
            painted.push_back(std::move(image));
        }
    }
    EXPECT_EQ(pool_threads(), 0) << "a fill was handed to Qt's pool";

    std::size_t next = 0;
    for (const float scale : scales) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at scale " + std::to_string(scale));
            QImage whole = blank(scale);
            QPainter qt(&whole);
            qt.setRenderHint(QPainter::Antialiasing);
            paint_whole(qt, c.quad);
            qt.end();
            // The loops run in the order that filled the vector, so next matches by position:
            // index 5 is the second case at scale 2.
            EXPECT_TRUE(painted[next++] == whole);
        }
    }
    // The one fills of the reference were handed over: the count above would have seen it.
    EXPECT_GT(pool_threads(), 0);
}

}  // namespace
}  // namespace quillora::ui
