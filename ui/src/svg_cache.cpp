/*
 * Draws SVG icons in two cached steps: the shape for a path and size, then a colour fill cut to
 * that shape. Lookups and inserts stamp entries with the current frame number, and end_frame drops
 * those without it.
 */
#include "svg_cache.hpp"

#include <QByteArray>
#include <QPainter>
#include <QSvgRenderer>

#include "text_system.hpp"

namespace quillora::ui::detail {

namespace {

// A hit also renews the stamp, which keeps the entry through the next end_frame.
template <typename Map, typename Key>
const QImage* find_in(Map& entries, const Key& key, std::uint64_t frame) {
    auto it = entries.find(key);
    if (it == entries.end()) return nullptr;
    it->second.frame = frame;
    return &it->second.image;
}

}  // namespace

QImage SvgCache::mask(const std::string& path, int width, int height) {
    const MaskKey key{path, width, height};
    if (const QImage* found = find_in(masks_, key, frame_)) return *found;

    QImage image;
    const auto bytes = assets_ ? assets_->load(path) : std::nullopt;
    if (bytes) {
        // fromRawData doesn't copy, so `bytes` must outlive the renderer.
        QSvgRenderer renderer(
            QByteArray::fromRawData(bytes->data(), static_cast<qsizetype>(bytes->size())));
        if (renderer.isValid()) {
            renderer.setAspectRatioMode(Qt::KeepAspectRatio);
            image = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            renderer.render(&painter, QRectF(0, 0, width, height));
        }
    }
    // A null image is cached too, so a missing or invalid asset isn't loaded again on each use.
    return masks_.emplace(key, Entry{std::move(image), frame_}).first->second.image;
}

QImage SvgCache::tinted(const std::string& path, int width, int height, Hsla color) {
    if (width <= 0 || height <= 0) return {};
    const QColor qcolor = to_qcolor(color);
    const TintKey key{path, width, height, qcolor.rgba()};
    // A hit here doesn't renew the mask, which may expire while its tint lives on.
    if (const QImage* found = find_in(tints_, key, frame_)) return *found;

    const QImage shape = mask(path, width, height);
    QImage image;
    if (!shape.isNull()) {
        // The mask's coverage becomes the alpha of a plain fill in the colour.
        image = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
        image.fill(qcolor);
        QPainter painter(&image);
        painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        painter.drawImage(0, 0, shape);
    }
    return tints_.emplace(key, Entry{std::move(image), frame_}).first->second.image;
}

// Compares before counting up; the other way round, every entry would be stale.
void SvgCache::end_frame() {
    auto stale = [&](const auto& item) { return item.second.frame < frame_; };
    std::erase_if(masks_, stale);
    std::erase_if(tints_, stale);
    ++frame_;
}

}  // namespace quillora::ui::detail
