#include "quillora/ui/test_window.hpp"

#include <QImage>
#include <QPainter>
#include <cmath>

namespace quillora::ui {

struct Snapshot::Image {
    QImage pixels;
};

Snapshot::Snapshot(Size viewport, float scale_factor)
    : image_(std::make_unique<Image>()), scale_(scale_factor) {
    image_->pixels = QImage(static_cast<int>(std::ceil(viewport.width * scale_factor)),
                            static_cast<int>(std::ceil(viewport.height * scale_factor)),
                            QImage::Format_ARGB32_Premultiplied);
    image_->pixels.setDevicePixelRatio(scale_factor);
    image_->pixels.fill(Qt::white);
}

Snapshot::~Snapshot() = default;
Snapshot::Snapshot(Snapshot&&) noexcept = default;
Snapshot& Snapshot::operator=(Snapshot&&) noexcept = default;

Rgba Snapshot::pixel(Point point) const {
    const int x = static_cast<int>(std::floor(point.x * scale_));
    const int y = static_cast<int>(std::floor(point.y * scale_));
    if (!image_->pixels.valid(x, y)) return {0, 0, 0, 0};
    const QColor c = image_->pixels.pixelColor(x, y);
    return {static_cast<float>(c.redF()), static_cast<float>(c.greenF()),
            static_cast<float>(c.blueF()), static_cast<float>(c.alphaF())};
}

base::Status Snapshot::save_png(const std::string& path) const {
    if (!image_->pixels.save(QString::fromStdString(path), "PNG")) {
        return base::Error::format("cannot write PNG file {}", path);
    }
    return {};
}

TestWindow::TestWindow(std::shared_ptr<View> root, Size viewport, float scale_factor,
                       std::shared_ptr<const AssetSource> assets)
    : window_(std::move(root),
              WindowOptions{"Quillora", viewport, {0, 0}, scale_factor, std::move(assets)}) {}

const Frame& TestWindow::frame() {
    if (window_.needs_render()) return window_.draw();
    return window_.frame();
}

bool TestWindow::wait_for_images(int timeout_ms) {
    const bool idle = window_.wait_for_images(timeout_ms);
    window_.draw();
    return idle;
}

Snapshot TestWindow::paint() {
    const Frame& current = frame();
    Snapshot snapshot(current.viewport(), current.scale_factor());
    QPainter painter(&snapshot.image().pixels);
    window_.paint(painter);
    return snapshot;
}

}  // namespace quillora::ui
