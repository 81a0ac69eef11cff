#pragma once

// What a window's layout and paint passes share: the text, picture and icon caches, the scroll
// positions of scrolling elements that no handle tracks, the measured rows of lazy columns, and
// the display scale.

#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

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

// The measured row heights of lazy columns, kept by element key for as long as the column is laid
// out in every frame.
class RowHeights {
  public:
    struct Column {
        std::uint64_t identity = 0;  // content key, width and text style the heights hold for
        std::vector<float> heights;  // NaN: not measured yet
        float estimate = std::numeric_limits<float>::quiet_NaN();  // for the rows not measured
    };
    // The column's heights; cleared when it now shows other content, at another width or in
    // another text style.
    Column& get(std::uint64_t key, std::uint64_t identity, std::size_t count) {
        Slot& slot = slots_[key];
        slot.frame = frame_;
        if (slot.column.identity != identity || slot.column.heights.size() != count) {
            slot.column.identity = identity;
            slot.column.heights.assign(count, std::numeric_limits<float>::quiet_NaN());
            slot.column.estimate = std::numeric_limits<float>::quiet_NaN();
        }
        return slot.column;
    }
    void end_frame() {
        std::erase_if(slots_, [this](const auto& entry) { return entry.second.frame != frame_; });
        ++frame_;
    }

  private:
    struct Slot {
        Column column;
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
    RowHeights row_heights;
    float scale = 1;

    void end_frame() {
        text.end_frame();
        images.end_frame();
        svgs.end_frame();
        scroll_states.end_frame();
        row_heights.end_frame();
    }
};

}  // namespace quillora::ui::detail
