#pragma once

// The passes that follow layout: placing every element in window coordinates (with scroll
// offsets and clipping), resolving hover and the paint style for a pointer position, and
// painting through QPainter.

#include <QPainter>
#include <optional>

#include "frame_index.hpp"
#include "quillora/ui/element.hpp"
#include "window_context.hpp"

namespace quillora::ui::detail {

class FramePass {
  public:
    explicit FramePass(WindowContext& context) : context_(context) {}

    // Places every element in window coordinates and indexes the frame for input routing.
    void place(Element& root, Size viewport, FrameIndex& index);
    // Sets hover flags and paint styles; returns whether any hover flag changed, and the cursor.
    bool resolve_hover(Element& root, std::optional<Point> pointer, CursorStyle& cursor);
    void paint(Element& root, QPainter& painter, Size viewport);
    // Paints only what reaches into `region`, clipped to it.
    void paint(Element& root, QPainter& painter, Size viewport, const Bounds& region);

  private:
    struct Group {
        const std::string* name;
        bool hovered;
    };

    void place_node(Element& node, Point origin, const Bounds& clip, std::int32_t parent,
                    FrameIndex& index);
    void find_occluder(Element& node, Point pointer, std::uint32_t& topmost);
    // A text element laid out in lines, whose line edges the walks below stop at.
    static bool holds_lines(const Element& node);
    // A plain container (no painted box, no scrolling of its own) that the walks below look into.
    static bool walked_through(const Element& node);
    // Where to move a clipping edge at `edge` (the top edge, or the bottom one) so that it cuts
    // no line of text and no painted box among `parent`'s descendants, whose children lie at
    // `origin`; what is taller than `view_height` may be cut.
    static float uncut_edge(const Element& parent, Point origin, float edge, bool bottom,
                            float view_height);
    // The top of the first line of text or painted box among `parent`'s descendants that starts
    // at `edge` or below it; none when none does.
    static std::optional<float> next_start(const Element& parent, Point origin, float edge);
    // The top of the last line of text or painted box among them that starts above `edge`; none
    // when none does.
    static std::optional<float> last_start_above(const Element& parent, Point origin, float edge);
    // Whether a line of text or a box among them reaches over `edge`.
    static bool covers(const Element& parent, Point origin, float edge);
    // Moves the scroll offset of `node`, a scrolling container showing whole lines, so that its
    // top edge (at `edge`) cuts nothing: on to the next line after what it cut when it was
    // scrolled down since it last rested, else back to the start of what it cut. Its children,
    // placed at `child_origin`, move with it.
    static void rest_on_whole_lines(Element& node, float edge, Point& child_origin);
    void resolve_node(Element& node, Hsla parent_text_color, bool parent_visible,
                      std::vector<Group>& groups);
    void paint_node(Element& node, QPainter& painter, const Bounds& clip, float parent_opacity);
    void paint_text(Element& node, QPainter& painter, const Bounds& clip);
    void paint_image(Element& node, QPainter& painter, const Bounds& clip, float opacity);
    void paint_svg(Element& node, QPainter& painter);

    WindowContext& context_;
    std::optional<Point> pointer_;
    std::uint32_t topmost_occluder_ = 0;
    bool changed_ = false;
    CursorStyle cursor_ = CursorStyle::Arrow;
};

// The content box (inside borders and padding) of a laid-out element.
Bounds content_box(const Element& element);

}  // namespace quillora::ui::detail
