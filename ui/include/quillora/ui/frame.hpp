#pragma once

// One laid-out frame: the element tree a render built, with every element's rectangle, text and
// paint style resolved. Tests and event routing read it; it lives until the next frame.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/ui/element.hpp"
#include "quillora/ui/geometry.hpp"
#include "quillora/ui/style.hpp"

namespace quillora::ui {

class Frame {
  public:
    Frame(Element root, Size viewport, float scale_factor)
        : root_(std::move(root)), viewport_(viewport), scale_factor_(scale_factor) {}

    const Element& root() const { return root_; }
    Element& root() { return root_; }
    Size viewport() const { return viewport_; }
    float scale_factor() const { return scale_factor_; }

    // The first element in paint order with this id (elements that take no space are skipped).
    const Element* find(std::string_view id) const;
    // The first element with `id` inside the first element with the id `within`.
    const Element* find(std::string_view id, std::string_view within) const;
    // Every element with this id, in paint order.
    std::vector<const Element*> find_all(std::string_view id) const;
    // The cursor shape of the topmost element under the pointer that sets one.
    CursorStyle cursor() const { return cursor_; }
    void set_cursor(CursorStyle cursor) { cursor_ = cursor; }

    // The tooltip shown over the frame, if any: its box (id `kTooltipId`), laid out and placed in
    // window coordinates like the tree's elements.
    const Element* tooltip() const {
        return tooltip_layer_ ? &tooltip_layer_->children().front() : nullptr;
    }
    // For the window: the layer that holds the box, as large as the viewport.
    Element* tooltip_layer() { return tooltip_layer_ ? &*tooltip_layer_ : nullptr; }
    void set_tooltip_layer(std::optional<Element> layer) { tooltip_layer_ = std::move(layer); }

    // The laid-out tree as indented text, one element per line.
    std::string dump() const;

  private:
    Element root_;
    std::optional<Element> tooltip_layer_;
    Size viewport_;
    float scale_factor_;
    CursorStyle cursor_ = CursorStyle::Arrow;
};

}  // namespace quillora::ui
