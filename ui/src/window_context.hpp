#pragma once

// What a window's layout and paint passes share: the text, picture and icon caches and the
// display scale.

#include <memory>

#include "image_cache.hpp"
#include "svg_cache.hpp"
#include "text_system.hpp"

namespace quillora::ui::detail {

struct WindowContext {
    WindowContext(std::shared_ptr<const AssetSource> assets, std::function<void()> on_image_loaded)
        : images(std::move(on_image_loaded)), svgs(std::move(assets)) {}

    TextSystem text;
    ImageCache images;
    SvgCache svgs;
    float scale = 1;

    void end_frame() {
        text.end_frame();
        images.end_frame();
        svgs.end_frame();
    }
};

}  // namespace quillora::ui::detail
