#pragma once

// SVG icons rendered as single-colour masks and tinted, cached by path, pixel size and colour
// from one frame to the next.

#include <QImage>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "quillora/ui/assets.hpp"
#include "quillora/ui/color.hpp"

namespace quillora::ui::detail {

class SvgCache {
  public:
    explicit SvgCache(std::shared_ptr<const AssetSource> assets) : assets_(std::move(assets)) {}

    // The icon at `path` in `color`, `width` x `height` pixels; a null image when the asset is
    // missing or is not a valid SVG.
    QImage tinted(const std::string& path, int width, int height, Hsla color);
    void end_frame();

  private:
    using MaskKey = std::tuple<std::string, int, int>;
    using TintKey = std::tuple<std::string, int, int, unsigned>;
    struct Entry {
        QImage image;
        std::uint64_t frame;  // the last frame that used it
    };

    QImage mask(const std::string& path, int width, int height);

    std::shared_ptr<const AssetSource> assets_;
    std::map<MaskKey, Entry> masks_;
    std::map<TintKey, Entry> tints_;
    std::uint64_t frame_ = 0;
};

}  // namespace quillora::ui::detail
