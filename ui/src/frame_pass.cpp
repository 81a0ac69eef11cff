/*
 * Takes a laid-out element tree through the last steps of a frame. Placing turns positions
 * relative to parents into window bounds, clips and paint order, and fills the index. Resolving
 * hover tests the pointer against those clips and orders and settles the colours, opacity and
 * visibility, which painting then reads. The steps therefore run in that order, handing their
 * results on through the state kept in the elements. For an element that shows whole lines,
 * placing also moves the clip edges and the scroll offset so that they avoid cutting through a
 * line.
 */
#include "frame_pass.hpp"

#include <QTextLine>
#include <cmath>

#include "quillora/ui/painter.hpp"
#include "rounded_path.hpp"
#include "text_system.hpp"

namespace quillora::ui::detail {

namespace {

bool displayed(const Element& e) {
    return e.style().display != Display::None;
}

bool clips(const Style& s) {
    return s.overflow_x != Overflow::Visible || s.overflow_y != Overflow::Visible;
}

// `clip` narrowed to `bounds` on the axes whose overflow is clipped.
Bounds clip_for_children(const Style& s, const Bounds& bounds, const Bounds& clip) {
    Bounds narrowed = clip;
    if (s.overflow_x != Overflow::Visible) {
        const float l = std::max(clip.x, bounds.x), r = std::min(clip.right(), bounds.right());
        narrowed.x = l;
        // Ranges that do not meet give a width of zero, not a negative one.
        narrowed.width = std::max(0.0f, r - l);
    }
    if (s.overflow_y != Overflow::Visible) {
        const float t = std::max(clip.y, bounds.y), b = std::min(clip.bottom(), bounds.bottom());
        narrowed.y = t;
        narrowed.height = std::max(0.0f, b - t);
    }
    return narrowed;
}

// Only the fields a refinement sets are overwritten, so when several are applied the last one to
// set a field wins.
void apply(const StyleRefinement& r, NodeState& st) {
    if (r.background) st.background = r.background;
    if (r.border) st.border_color = *r.border;
    if (r.text) st.text_color = *r.text;
    if (r.alpha) st.opacity = *r.alpha;
    if (r.visibility) st.visible = *r.visibility;
}

QRectF to_rect(const Bounds& b) {
    return {b.x, b.y, b.width, b.height};
}

bool paints_box(const Style& s) {
    return s.background || s.border.top > 0 || s.border.right > 0 || s.border.bottom > 0 ||
           s.border.left > 0;
}

}  // namespace

// The line height must be above zero because the callers divide by it.
bool FramePass::holds_lines(const Element& node) {
    const NodeState& st = node.state_;
    return node.kind_ == Element::Kind::Text && st.text_layout && st.text_layout->line_height > 0;
}

// Such a box paints nothing of its own, so an edge through it cuts only its children, and the
// searches below look inside. A box with a background, border or scrolling, or without children,
// counts as one piece.
bool FramePass::walked_through(const Element& node) {
    return node.kind_ == Element::Kind::Div && !paints_box(node.style_) && !node.state_.scroll &&
           !node.children_.empty();
}

// Finds where a clip edge can go so as not to cut through the children. A top edge moves only down
// and a bottom edge only up, so the visible part can shrink but not grow. Both `origin`, where the
// children's positions start, and `edge` are in window coordinates.
float FramePass::uncut_edge(const Element& parent, Point origin, float edge, bool bottom,
                            float view_height) {
    // Children side by side may each be cut: the edge moves past the deepest cut of them all.
    float moved = edge;
    const auto take = [&](float cut) {
        moved = bottom ? std::min(moved, cut) : std::max(moved, cut);
    };
    for (const Element& child : parent.children_) {
        const Style& cs = child.style_;
        if (!displayed(child) || cs.position == Position::Absolute) continue;
        const NodeState& st = child.state_;
        const float top = origin.y + st.position.y, end = top + st.size.height;
        // Only children lying across the edge can be cut by it.
        if (top >= edge || end <= edge) continue;
        // Half a pixel beyond the edge is no cut: the child shows as it is.
        if ((bottom ? end - edge : edge - top) <= 0.5f) continue;
        // Less than half a pixel of it inside is left out with the rest of it: the painter rounds
        // the clip to whole pixels, and the child would paint a sliver of its edge along the
        // element's own.
        if ((bottom ? edge - top : end - edge) < 0.5f) {
            take(bottom ? top : end);
            continue;
        }
        if (holds_lines(child)) {
            // Between two lines.
            const float lines_top = top + cs.border.top + cs.padding.top;
            const float line = st.text_layout->line_height;
            const float lines_end = lines_top + st.text_layout->height();
            // The edge runs through the padding or border around the text, not through a line.
            if (edge <= lines_top || edge >= lines_end) continue;
            // With lines from 100, each 20 high, an edge at 150 is 2.5 lines down: a top edge
            // moves to 160, a bottom edge to 140.
            const float whole = (edge - lines_top) / line;
            take(lines_top + (bottom ? std::floor(whole) : std::ceil(whole)) * line);
            continue;
        }
        const bool plain = walked_through(child);
        if (plain) {
            take(uncut_edge(child, {origin.x + st.position.x, top}, edge, bottom, view_height));
            continue;
        }
        // Left out whole, unless it could never be shown whole.
        if (st.size.height <= view_height) take(bottom ? top : end);
    }
    return moved;
}

// Finds the nearest start of a line or box at or below the edge, looking inside plain boxes. Half
// a pixel above still counts as on the edge. Empty when nothing more begins.
std::optional<float> FramePass::next_start(const Element& parent, Point origin, float edge) {
    std::optional<float> first;
    const auto take = [&](float top) {
        if (top >= edge - 0.5f && (!first || top < *first)) first = top;
    };
    for (const Element& child : parent.children_) {
        const Style& cs = child.style_;
        if (!displayed(child) || cs.position == Position::Absolute) continue;
        const NodeState& st = child.state_;
        const float top = origin.y + st.position.y, end = top + st.size.height;
        if (end <= edge + 0.5f) continue;
        if (holds_lines(child)) {
            const float lines_top = top + cs.border.top + cs.padding.top;
            const float line = st.text_layout->line_height;
            const float lines_end = lines_top + st.text_layout->height();
            if (edge <= lines_top) {
                take(lines_top);
            } else if (edge < lines_end) {
                const float at = lines_top + std::ceil((edge - lines_top) / line - 1e-3f) * line;
                // Within the last line, the next start would be the end of the text, where no line
                // begins.
                if (at < lines_end - 0.5f) take(at);
            }
            continue;
        }
        const bool plain = walked_through(child);
        if (plain) {
            if (const auto inside = next_start(child, {origin.x + st.position.x, top}, edge))
                take(*inside);
            continue;
        }
        // A box that began above the edge is turned down by take; only its siblings further down
        // can count then.
        take(top);
    }
    return first;
}

// The counterpart of next_start: the nearest start of a line or box more than half a pixel above
// the edge, or empty if there is none.
std::optional<float> FramePass::last_start_above(const Element& parent, Point origin, float edge) {
    std::optional<float> last;
    const auto take = [&](float top) {
        if (top < edge - 0.5f && (!last || top > *last)) last = top;
    };
    for (const Element& child : parent.children_) {
        const Style& cs = child.style_;
        if (!displayed(child) || cs.position == Position::Absolute) continue;
        const NodeState& st = child.state_;
        const float top = origin.y + st.position.y;
        if (top >= edge - 0.5f) continue;
        if (holds_lines(child)) {
            const float lines_top = top + cs.border.top + cs.padding.top;
            const float line = st.text_layout->line_height;
            // Rounded, because the quotient of two floats may fall just short of the whole number
            // of lines.
            const float lines = std::round(st.text_layout->height() / line);
            if (lines < 1 || lines_top >= edge - 0.5f) continue;
            // Picks the line that starts before the edge, not on it: with lines from 100, each 20
            // high, an edge at 140 gives 2 - 1 = 1, the line at 120. An edge below the text is
            // held to the last line.
            const float below = std::ceil((edge - lines_top) / line - 1e-3f) - 1;
            take(lines_top + std::min(below, lines - 1) * line);
            continue;
        }
        const bool plain = walked_through(child);
        if (plain) {
            if (const auto inside = last_start_above(child, {origin.x + st.position.x, top}, edge))
                take(*inside);
            continue;
        }
        take(top);
    }
    return last;
}

// Tells whether a child lies across the edge by more than half a pixel on both sides. Plain boxes
// count only if something inside them does, so the gap between two of their children is not
// covered.
bool FramePass::covers(const Element& parent, Point origin, float edge) {
    for (const Element& child : parent.children_) {
        const Style& cs = child.style_;
        if (!displayed(child) || cs.position == Position::Absolute) continue;
        const NodeState& st = child.state_;
        const float top = origin.y + st.position.y, end = top + st.size.height;
        if (top >= edge - 0.5f || end <= edge + 0.5f) continue;
        const bool plain = walked_through(child);
        if (!plain || covers(child, {origin.x + st.position.x, top}, edge)) return true;
    }
    return false;
}

// Moves the scroll offset so that the top edge rests where a line or box begins, and moves
// `child_origin` with it so that the caller places the children accordingly. Offsets are 0 at the
// top and negative further down. The node must have scroll state.
void FramePass::rest_on_whole_lines(Element& node, float edge, Point& child_origin) {
    ScrollHandle::State& scroll = *node.state_.scroll;
    const float height = node.state_.bounds.height;
    // Takes off the room past the end that an earlier call added below, so placing the same state
    // again does not add it twice.
    const float natural_end = std::max(0.0f, scroll.max_offset.y - scroll.rest_past_end);
    const float cut_end = uncut_edge(node, child_origin, edge, false, height);
    const bool cut = cut_end > edge + 0.5f;
    const auto next = next_start(node, child_origin, cut_end);
    float offset = scroll.offset.y;
    // Scrolled away from the top, the edge rests where a line or a box begins: not inside one,
    // and not over the room between two.
    const bool between = !cut && next && *next > edge + 0.5f && !covers(node, child_origin, edge);
    if (offset < -0.5f && (cut || between)) {
        // The last resting offset tells the direction. Take an edge at 100 through a line from 90
        // to 110, with offset -50: scrolled down, the offset becomes -60 and the line is passed;
        // otherwise it becomes -40 and the line shows whole.
        const bool scrolled_down = offset < scroll.rested_at - 0.5f;
        if (scrolled_down) {
            // On past what the edge cut, to where the next line begins.
            offset -= next.value_or(cut_end) - edge;
        } else if (cut) {
            // Back to the start of what it cut.
            offset += edge - uncut_edge(node, child_origin, edge, true, height);
        } else {
            // Back to the start of the line above, or to the top.
            const auto above = last_start_above(node, child_origin, edge);
            offset = above ? offset + edge - *above : 0.0f;
        }
        // A positive offset would open a gap above the first child.
        offset = std::min(offset, 0.0f);
    }
    child_origin.y += offset - scroll.offset.y;
    scroll.offset.y = offset;
    scroll.rested_at = offset;
    // Resting on a line start can go past the natural end. With an end of 100 and an offset of
    // -108, 8 is recorded and the maximum becomes 108, so that the resting place stays within the
    // scroll range.
    scroll.rest_past_end = std::max(0.0f, -offset - natural_end);
    scroll.max_offset.y = natural_end + scroll.rest_past_end;
}

// The box inside border and padding, where texts, images and icons are drawn and text hits are
// measured. Its size stops at zero when border and padding exceed the element.
Bounds content_box(const Element& element) {
    const Style& s = element.style();
    const Bounds b = element.bounds();
    const float left = s.border.left + s.padding.left, top = s.border.top + s.padding.top;
    return {b.x + left, b.y + top,
            std::max(0.0f, b.width - left - s.border.right - s.padding.right),
            std::max(0.0f, b.height - top - s.border.bottom - s.padding.bottom)};
}

void FramePass::place(Element& root, Size viewport, FrameIndex& index) {
    index.clear();
    place_node(root, {0, 0}, {0, 0, viewport.width, viewport.height}, -1, index);
}

// Places a node and then its subtree, so parents stand before their children in the index and
// `order` is both paint order and index position.
void FramePass::place_node(Element& node, Point origin, const Bounds& clip, std::int32_t parent,
                           FrameIndex& index) {
    NodeState& st = node.state_;
    st.bounds = {origin.x + st.position.x, origin.y + st.position.y, st.size.width, st.size.height};
    st.clip = st.bounds.intersection(clip);
    // Read before the entry is pushed, so it equals the position that entry gets.
    st.order = static_cast<std::uint32_t>(index.entries.size());
    index.entries.push_back({&node, parent, st.key, st.scroll.get()});
    if (node.occlude_) index.occluders.push_back(st.order);
    if (const KeyHandling* keys = node.keys_.get()) {
        if (keys->focus) index.focusing.push_back(st.order);
        // A handler without a focus handle is not listed, as nothing would say when it has the
        // focus.
        if (keys->input && keys->input_focus) index.inputs.push_back(st.order);
    }
    const auto self = static_cast<std::int32_t>(st.order);
    Bounds inner_clip = clip_for_children(node.style_, st.bounds, clip);
    // Scrolling shifts only the children; the node's own bounds stay where they are.
    Point child_origin = st.bounds.origin();
    if (st.scroll) {
        st.scroll->bounds = st.bounds;
        child_origin.x += st.scroll->offset.x;
        child_origin.y += st.scroll->offset.y;
    }
    if (node.whole_lines_ && clips(node.style_) && !inner_clip.empty()) {
        // The offset is settled first, since both edges below are measured against the children's
        // final places.
        if (st.scroll) rest_on_whole_lines(node, inner_clip.y, child_origin);
        const float height = st.bounds.height;
        const float top = uncut_edge(node, child_origin, inner_clip.y, false, height);
        const float bottom = uncut_edge(node, child_origin, inner_clip.bottom(), true, height);
        // If the trimmed edges meet or cross, nothing would be left to show, so the untrimmed clip
        // is kept.
        if (top < bottom) {
            inner_clip.y = top;
            inner_clip.height = bottom - top;
        }
        // Kept for painting, which narrows its clip to the same edges instead of searching for
        // them again.
        st.child_clip = inner_clip;
    }
    // Grows to cover what the descendants paint, also outside the bounds, unless this node clips
    // them. Painting skips a whole subtree by it: a box 100 wide with an unclipped child reaching
    // to 130 must still be painted when only that last part is redrawn.
    Bounds extent = st.bounds;
    auto add = [&](Element& child, Point at) {
        place_node(child, at, inner_clip, self, index);
        const Bounds e = child.state_.extent;
        extent = extent.united(clips(node.style_) ? e.intersection(inner_clip) : e);
    };
    for (Element& child : node.children_) {
        if (displayed(child)) add(child, child_origin);
    }
    if (auto* image = std::get_if<Element::ImageData>(&node.payload_);
        image && image->fallback && st.image_state != ImageState::Ready) {
        // The fallback starts at the image's own corner and, not being among the children, is
        // placed separately.
        add(*image->fallback, st.bounds.origin());
    }
    st.extent = extent;
    if (auto* canvas = std::get_if<Element::CanvasData>(&node.payload_);
        canvas && canvas->after_layout) {
        // Called with window bounds while placing is still under way; elements later in paint
        // order have no new bounds yet.
        canvas->after_layout(st.bounds);
    }
}

// Returns whether any element's hover state differs from the previous pass. Without a pointer
// nothing is hovered, so elements left by it are reported as changed too.
bool FramePass::resolve_hover(Element& root, std::optional<Point> pointer, CursorStyle& cursor) {
    pointer_ = pointer;
    topmost_occluder_ = 0;
    // Searched before anything is resolved, because an occluder painted late can cover elements
    // that are visited first. Without one the order stays 0, which no element falls below.
    if (pointer_) find_occluder(root, *pointer_, topmost_occluder_);
    changed_ = false;
    cursor_ = CursorStyle::Arrow;
    std::vector<Group> groups;
    resolve_node(root, TextStyle{}.color, true, groups);
    cursor = cursor_;
    return changed_;
}

void FramePass::find_occluder(Element& node, Point pointer, std::uint32_t& topmost) {
    if (node.occlude_ && node.state_.clip.contains(pointer)) {
        topmost = std::max(topmost, node.state_.order);
    }
    for (Element& child : node.children_) {
        if (displayed(child)) find_occluder(child, pointer, topmost);
    }
}

void FramePass::resolve_node(Element& node, Hsla parent_text_color, bool parent_visible,
                             std::vector<Group>& groups) {
    NodeState& st = node.state_;
    const Style& s = node.style_;
    // The occluder's ancestors have lower orders than it has, so they are not hovered through it
    // either.
    const bool hovered = pointer_ && st.clip.contains(*pointer_) && st.order >= topmost_occluder_;
    if (hovered != st.hovered) changed_ = true;
    st.hovered = hovered;

    st.background = s.background;
    st.border_color = s.border_color;
    st.text_color = s.text.color.value_or(parent_text_color);
    st.opacity = s.opacity;
    st.visible = s.visible;
    // The element's own hover comes first and group hovers after it, so a group's value wins where
    // both set the same field.
    if (hovered && node.hover_) apply(*node.hover_, st);
    for (const auto& [name, refinement] : node.group_hover_) {
        // Searched from the innermost group outwards. The nearest one with the name decides even
        // if it is not hovered: with a "row" inside a "row", hovering only the outer one does not
        // affect elements of the inner.
        for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
            if (*it->name != name) continue;
            if (it->hovered) apply(refinement, st);
            break;
        }
    }
    // Checked after the refinements, so hover cannot show an element inside an invisible parent.
    st.visible = st.visible && parent_visible;
    // Later elements overwrite earlier ones, so the hovered element painted last among those
    // setting a cursor decides.
    if (hovered && st.visible && s.cursor) cursor_ = *s.cursor;

    const bool grouped = !node.group_.empty();
    // Pushed only after the element's own refinements are applied, so it answers to groups around
    // it and not to its own.
    if (grouped) groups.push_back({&node.group_, hovered});
    for (Element& child : node.children_) {
        // Passes on the colour after hover, so texts without a colour of their own follow a
        // hovered parent.
        if (displayed(child)) resolve_node(child, st.text_color, st.visible, groups);
    }
    if (auto* image = std::get_if<Element::ImageData>(&node.payload_);
        image && image->fallback && st.image_state != ImageState::Ready) {
        resolve_node(*image->fallback, st.text_color, st.visible, groups);
    }
    if (grouped) groups.pop_back();
}

void FramePass::paint(Element& root, QPainter& painter, Size viewport) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    paint_node(root, painter, {0, 0, viewport.width, viewport.height}, 1);
}

void FramePass::paint(Element& root, QPainter& painter, Size viewport, const Bounds& region) {
    const Bounds area = region.intersection({0, 0, viewport.width, viewport.height});
    if (area.empty()) return;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Saved so that the region's clip does not outlast this call.
    painter.save();
    painter.setClipRect(to_rect(area), Qt::IntersectClip);
    // Elements outside the region are skipped whole: their extent does not meet the clip.
    paint_node(root, painter, area, 1);
    painter.restore();
}

void FramePass::paint_node(Element& node, QPainter& painter, const Bounds& clip,
                           float parent_opacity) {
    NodeState& st = node.state_;
    // The whole subtree can go: invisibility was passed down when hover was resolved, and the
    // extent covers the descendants.
    if (!st.visible || !st.extent.intersects(clip)) return;
    // QPainter's opacity is absolute, not nested, so the product is carried down: 0.5 inside 0.5
    // paints at 0.25.
    const float opacity = parent_opacity * std::clamp(st.opacity, 0.0f, 1.0f);
    if (opacity <= 0) return;
    painter.setOpacity(opacity);
    const Style& s = node.style_;
    Painter wrapper(painter, context_.scale);
    wrapper.paint_quad({st.bounds, s.radius, st.background, s.border, st.border_color});

    switch (node.kind_) {
        case Element::Kind::Text:
            paint_text(node, painter, clip);
            break;
        case Element::Kind::Image:
            paint_image(node, painter, clip, opacity);
            break;
        case Element::Kind::Svg:
            paint_svg(node, painter);
            break;
        case Element::Kind::Canvas:
            if (const auto& paint = std::get<Element::CanvasData>(node.payload_).paint) {
                // A copy, because the colour has to be the one resolved for this frame, not the
                // style's own.
                TextStyle style = node.text_style();
                style.color = st.text_color;
                Painter canvas_painter(painter, context_.scale, &style);
                // Undoes whatever the callback changes on the painter before the rest is painted.
                painter.save();
                paint(st.bounds, canvas_painter);
                painter.restore();
            }
            break;
        case Element::Kind::Div:
        case Element::Kind::List:
            break;
    }
    if (node.children_.empty()) return;

    const bool clipping = clips(s);
    Bounds inner = clip;
    if (clipping) {
        inner = clip_for_children(s, st.bounds, clip);
        if (node.whole_lines_) inner = inner.intersection(st.child_clip);
        painter.save();
        if (s.radius.any()) {
            // The rounded path follows the full bounds, so with whole lines the trimmed rectangle
            // has to be applied on top.
            painter.setClipPath(rounded_path(st.bounds, s.radius), Qt::IntersectClip);
            if (node.whole_lines_) painter.setClipRect(to_rect(inner), Qt::IntersectClip);
        } else {
            painter.setClipRect(to_rect(inner), Qt::IntersectClip);
        }
    }
    for (Element& child : node.children_) {
        // `inner` also lets children that are scrolled out of view be skipped.
        if (displayed(child)) paint_node(child, painter, inner, opacity);
    }
    if (clipping) painter.restore();
}

void FramePass::paint_text(Element& node, QPainter& painter, const Bounds& clip) {
    const NodeState& st = node.state_;
    if (!st.text_layout || !st.text_layout->layout) return;
    const TextLayout& text = *st.text_layout;
    const Bounds box = content_box(node);
    const QColor color = to_qcolor(st.text_color);
    painter.setPen(color);
    const int lines = std::min(text.shown_lines, text.layout->lineCount());
    for (int i = 0; i < lines; ++i) {
        const float top = box.y + static_cast<float>(i) * text.line_height;
        if (top >= clip.bottom() || top + text.line_height <= clip.y) continue;
        // Qt adds the line's own position within the layout, so each line is drawn from the same
        // corner.
        text.layout->lineAt(i).draw(&painter, QPointF(box.x, box.y));
    }
    for (const UnderlineSegment& u : text.underlines) {
        // Underlines are kept relative to the content box; one without a colour takes the text's.
        painter.fillRect(to_rect(u.rect.translated(box.x, box.y)),
                         u.color ? to_qcolor(*u.color) : color);
    }
}

void FramePass::paint_image(Element& node, QPainter& painter, const Bounds& clip, float opacity) {
    NodeState& st = node.state_;
    if (st.image_state == ImageState::Ready && st.image) {
        const Bounds box = content_box(node);
        const Style& s = node.style_;
        if (s.radius.any()) {
            painter.save();
            // The corners follow the element's outer bounds, not the content box the image is
            // drawn into.
            painter.setClipPath(rounded_path(st.bounds, s.radius), Qt::IntersectClip);
            painter.drawImage(to_rect(box), st.image->image);
            painter.restore();
        } else {
            painter.drawImage(to_rect(box), st.image->image);
        }
        return;
    }
    auto& image = std::get<Element::ImageData>(node.payload_);
    // Goes through paint_node with this image's opacity, which the fallback's own then multiplies.
    if (image.fallback) paint_node(*image.fallback, painter, clip, opacity);
}

void FramePass::paint_svg(Element& node, QPainter& painter) {
    const Bounds box = content_box(node);
    // Rendered at device resolution and drawn into the logical box: 16 units at scale 1.5 make a
    // 24 pixel image, which keeps the icon sharp.
    const int w = static_cast<int>(std::lround(box.width * context_.scale));
    const int h = static_cast<int>(std::lround(box.height * context_.scale));
    const auto& path = std::get<Element::SvgData>(node.payload_).path;
    const QImage icon = context_.svgs.tinted(path, w, h, node.state_.text_color);
    if (!icon.isNull()) painter.drawImage(to_rect(box), icon);
}

}  // namespace quillora::ui::detail
