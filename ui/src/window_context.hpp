#pragma once

// What a window's layout and paint passes share: the text, picture and icon caches, the scroll
// positions of scrolling elements that no handle tracks, and the display scale.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "image_cache.hpp"
#include "quillora/ui/scroll.hpp"
#include "svg_cache.hpp"
#include "text_system.hpp"

namespace quillora::ui::detail {

// Scroll positions of scrolling elements without a handle, kept by element key for as long as the
// element is laid out in every frame.
class ScrollStates {
  public:
    std::shared_ptr<ScrollHandle::State> get(std::uint64_t key) {
        Slot& slot = slots_[key];
        if (!slot.state) slot.state = std::make_shared<ScrollHandle::State>();
        slot.frame = frame_;
        return slot.state;
    }
    void end_frame() {
        std::erase_if(slots_, [this](const auto& entry) { return entry.second.frame != frame_; });
        ++frame_;
    }

  private:
    struct Slot {
        std::shared_ptr<ScrollHandle::State> state;
        std::uint64_t frame = 0;
    };
    std::unordered_map<std::uint64_t, Slot> slots_;
    std::uint64_t frame_ = 0;
};

struct WindowContext {
    WindowContext(std::shared_ptr<const AssetSource> assets, std::function<void()> on_image_loaded)
        : images(std::move(on_image_loaded)), svgs(std::move(assets)) {}

    TextSystem text;
    ImageCache images;
    SvgCache svgs;
    ScrollStates scroll_states;
    float scale = 1;

    void end_frame() {
        text.end_frame();
        images.end_frame();
        svgs.end_frame();
        scroll_states.end_frame();
    }
};

}  // namespace quillora::ui::detail
