#pragma once

// The layout pass: a flexbox subset over the element tree. It resolves inherited text styles,
// sizes every element (flex grow and shrink with min and max sizes and the automatic content
// minimum, wrapping, gaps, margins, padding, borders, fractions), places absolute children in
// their parent's padding box, scrolls scrolling elements and builds the visible rows of uniform
// lists and lazy columns. Positions are relative to the parent; the frame pass turns them into
// window coordinates.

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "quillora/ui/element.hpp"
#include "window_context.hpp"

namespace quillora::ui::detail {

class LayoutEngine {
  public:
    explicit LayoutEngine(WindowContext& context) : context_(context) {}

    void layout_root(Element& root, Size viewport);

  private:
    static constexpr float none = std::numeric_limits<float>::quiet_NaN();
    static constexpr float unlimited = std::numeric_limits<float>::infinity();

    // What the parent imposes on a child's border box.
    struct Constraints {
        float width = none;         // definite width (none: the child decides)
        float height = none;        // definite height
        float avail_w = unlimited;  // room for a width the child decides
        float avail_h = unlimited;
        float pct_w = none;  // basis of fractional widths (the parent's content box)
        float pct_h = none;
    };

    // Resolves inherited text styles and gives every element its key (frame_index.hpp).
    void resolve_styles(Element& node, const std::shared_ptr<const TextStyle>& parent,
                        std::uint64_t key);

    Size compute(Element& node, const Constraints& c, bool perform);
    Size compute_uncached(Element& node, const Constraints& c, bool perform);
    Size flex(Element& node, float inner_w, float inner_h, bool perform);
    void place_absolute_children(Element& node);
    void layout_list(Element& node);
    // A uniform list's header measured at the list's inner width; 0 without one.
    float list_header_height(Element& node, float inner_w);
    // Lazy columns: the height of every row (measured or estimated), and the rows in view built.
    float lazy_height(Element& node, float inner_w);
    void layout_lazy(Element& node);
    RowHeights::Column& lazy_rows(Element& node, float inner_w);
    // Builds row `index` of a lazy column and measures its outer height (margins included) at the
    // column's inner width.
    std::pair<Element, float> measure_row(Element& node, std::size_t index, float inner_w);
    // Forgets what the last pass measured on every element, before the tree is laid out again.
    void forget_measures(Element& node);
    void layout_image_fallback(Element& node);
    void scroll_children(Element& node);

    float min_content_width(Element& node);
    float max_content_width(Element& node);
    float content_width(Element& node, bool minimum);
    float width_contribution(Element& node, bool minimum);
    float fit_content_width(Element& node, float available);
    // The node's text laid out at `width`; once laid out, the node shows its last layout.
    const TextLayout& text_layout(Element& node, float width);

    std::shared_ptr<ScrollHandle::State> scroll_state(Element& node);
    // An element found inside another: its top below the other's top, its height, and whether
    // it lies in rows only up to the other.
    struct Inside {
        float top = 0;
        float height = 0;
        bool in_rows = true;
    };
    static std::optional<Inside> find_inside(const Element& element, std::string_view id);
    static std::optional<std::string> resolve_pending_child(ScrollHandle::State& state,
                                                            const std::vector<Element>& children);
    void scroll_to_inside(Element& node, ScrollHandle::State& state, std::string_view id,
                          float content_height);
    void apply_scroll(Element& node, ScrollHandle::State& state, float content_height,
                      float item_top, float item_height);

    WindowContext& context_;
    // The part of the window that shows, as a vertical range in the coordinates of the element
    // being laid out: lazy columns build the rows that fall in it.
    float window_top_ = 0;
    float window_bottom_ = 0;
    // A lazy column measured rows that it had counted at another height in this pass.
    bool remeasured_ = false;
};

}  // namespace quillora::ui::detail
