// The window's tooltip: which element the pointer rests on, the delay before its tooltip shows,
// and the box laid out over the frame, kept inside the window.

#include <algorithm>

#include "frame_pass.hpp"
#include "layout.hpp"
#include "quillora/ui/window.hpp"
#include "window_context.hpp"
#include "window_input.hpp"

namespace quillora::ui {

namespace {

TooltipStyle dark_tooltip_style() {
    TooltipStyle style;
    style.background = rgb(0x2c2c2e);
    style.border = rgb(0x5a5a5e);
    style.text = rgb(0xececec);
    return style;
}

// The box of a tooltip at `position` (window coordinates) in a layer as large as the window.
Element tooltip_layer(const TooltipStyle& style, const std::string& text, Size viewport,
                      Point position) {
    // Leaves the margin free on both sides. In a window 10 wide with a margin of 8, 10 - 16 = -6
    // is raised to 0, so the box is never given a negative width.
    const float widest =
        std::max(0.0f, std::min(style.max_width, viewport.width - 2 * style.edge_margin));
    Element box = div()
                      .id(kTooltipId)
                      .absolute()
                      .left(px(position.x))
                      .top(px(position.y))
                      .max_w(px(widest))
                      .p_x(style.padding_x)
                      .p_y(style.padding_y)
                      .rounded(style.corner_radius)
                      .border(1)
                      .border_color(style.border)
                      .bg(style.background)
                      .text_color(style.text)
                      .text_size(style.text_size)
                      .line_height(frac(1.35f))
                      .child(ui::text(text).id(kTooltipTextId));
    if (!style.font_family.empty()) box.font_family(style.font_family);
    // The box has to stay the layer's first child: `place_tooltip` reads its size through
    // `children().front()`.
    return div().w(px(viewport.width)).h(px(viewport.height)).child(std::move(box));
}

}  // namespace

void Window::set_tooltip_style(TooltipStyle style) {
    input_->tooltip.style = std::move(style);
}

// Worked out at each call, so without a style of the view's own the colours follow a change of
// appearance.
TooltipStyle Window::tooltip_style() const {
    if (input_->tooltip.style) return *input_->tooltip.style;
    return appearance() == Appearance::Dark ? dark_tooltip_style() : TooltipStyle{};
}

// Moves the tooltip between waiting, shown and dismissed, by the first element hit that has a text
// to show. `drawing` is true when `draw` calls this: the frame in progress then picks the change
// up through `place_tooltip`, and asking for another would be redundant.
void Window::update_tooltip(bool drawing) {
    detail::TooltipState& tip = input_->tooltip;
    const Element* target = nullptr;
    std::uint64_t key = 0;
    if (mouse_) {
        for (const std::uint32_t i : input_->index.hits(*mouse_)) {
            const auto& entry = input_->index.entries[i];
            const Tooltip* wanted = entry.element->tooltip();
            if (!wanted || wanted->text.empty()) continue;
            if (wanted->only_when_cut && !entry.element->holds_cut_text()) continue;
            target = entry.element;
            key = entry.key;
            break;
        }
    }
    // Leaving every element with a tooltip also ends a dismissal, so coming back starts the delay
    // afresh.
    if (!target) {
        tip.dismissed.reset();
        hide_tooltip(drawing);
        tip.key.reset();
        return;
    }
    if (tip.dismissed == key) return;
    tip.dismissed.reset();
    // The timer is left running here, so moving about within one element does not prolong the
    // wait.
    if (tip.key == key) {
        // The same element, drawn anew: its text may have changed.
        if (tip.shown && tip.text != target->tooltip()->text && !drawing) request_render();
        tip.text = target->tooltip()->text;
        return;
    }
    // Also cancels the timer of the element the pointer came from, which may still be waiting.
    hide_tooltip(drawing);
    tip.key = key;
    tip.text = target->tooltip()->text;
    // The task holds a bare `this`; the window's destructor cancels the timer for that reason. The
    // anchor is where the pointer is once the delay ends, not where it entered the element.
    tip.timer = platform_->executor().spawn_after(tooltip_style().delay, [this] {
        detail::TooltipState& t = input_->tooltip;
        if (!t.key || t.shown || !mouse_) return;
        t.shown = true;
        t.anchor = *mouse_;
        request_render();
    });
}

// The timer goes first, since a tooltip that is still waiting has nothing else to undo. The key
// stays as it is; callers reset or replace it.
void Window::hide_tooltip(bool drawing) {
    detail::TooltipState& tip = input_->tooltip;
    tip.timer.cancel();
    if (!tip.shown) return;
    tip.shown = false;
    if (!drawing) request_render();
}

void Window::dismiss_tooltip() {
    detail::TooltipState& tip = input_->tooltip;
    // Without a key there is nothing to put away, and an earlier dismissal keeps holding.
    if (!tip.key) return;
    tip.dismissed = tip.key;
    hide_tooltip(false);
    tip.key.reset();
}

void Window::place_tooltip() {
    const detail::TooltipState& tip = input_->tooltip;
    if (!tip.shown || !frame_) {
        if (frame_) frame_->set_tooltip_layer(std::nullopt);
        return;
    }
    const TooltipStyle style = tooltip_style();
    // Collects the entries of the tooltip's own elements, which keeps them out of the index that
    // `update_tooltip` searches.
    detail::FrameIndex scratch;
    // Laid out once to learn its size, then again where it fits: below the pointer, else above
    // it, and never past the window's edges.
    Element layer = tooltip_layer(style, tip.text, viewport_, {0, 0});
    detail::LayoutEngine(*context_).layout_root(layer, viewport_);
    detail::FramePass(*context_).place(layer, viewport_, scratch);
    const Size size = layer.children().front().bounds().size();
    const float margin = style.edge_margin;
    // `std::clamp` needs its lower bound no greater than its upper one; a box too large for the
    // window therefore starts at the margin.
    const float right_most = std::max(margin, viewport_.width - margin - size.width);
    const float bottom_most = std::max(margin, viewport_.height - margin - size.height);
    const float x = std::clamp(tip.anchor.x, margin, right_most);
    float y = tip.anchor.y + style.offset_below;
    // In a window 600 high with margin 8 and a box 30 high, `bottom_most` is 562. A pointer at 570
    // with `offset_below` 20 gives 590, too low, so with `offset_above` 8 the box goes to 570 - 8
    // - 30 = 532.
    if (y > bottom_most) y = tip.anchor.y - style.offset_above - size.height;
    y = std::clamp(y, margin, bottom_most);

    layer = tooltip_layer(style, tip.text, viewport_, {x, y});
    detail::LayoutEngine(*context_).layout_root(layer, viewport_);
    detail::FramePass pass(*context_);
    pass.place(layer, viewport_, scratch);
    CursorStyle unused = CursorStyle::Arrow;
    // Resolved without a pointer, and the cursor is discarded: the frame keeps the one its own
    // tree chose.
    pass.resolve_hover(layer, std::nullopt, unused);
    frame_->set_tooltip_layer(std::move(layer));
}

}  // namespace quillora::ui
