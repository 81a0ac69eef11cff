#pragma once

// The scroll position of a scrolling container or uniform list, kept by the view across frames.
// Offsets are zero or negative: more negative is further down the content.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "quillora/ui/geometry.hpp"

namespace quillora::ui {

enum class ScrollStrategy : unsigned char {
    Top,      // the item's top at the viewport's top
    Center,   // the item centred in the viewport
    Nearest,  // scroll as little as possible to show the item whole; none when already shown
};

class ScrollHandle {
  public:
    ScrollHandle();

    Point offset() const;
    // Takes effect at once for reads; the next layout clamps it to the content.
    void set_offset(Point offset);
    // How far the content can scroll (zero or positive), as of the last layout.
    Point max_offset() const;
    // The scrolling element's bounds in the window, as of the last layout.
    Bounds bounds() const;
    float viewport_height() const { return bounds().height; }
    // Brings a child of a scrolling container (or a row of a uniform list) into view at the next
    // layout. Replaces any request not yet applied.
    void scroll_to_item(std::size_t index, ScrollStrategy strategy = ScrollStrategy::Nearest);
    // The same for the child of a scrolling container whose id is `id`, wherever it stands among
    // the children, or else for the element of that id inside one of them (brought into view
    // itself, not the child holding it); nothing happens when no element has that id.
    void scroll_to_child(std::string id, ScrollStrategy strategy = ScrollStrategy::Nearest);

    bool operator==(const ScrollHandle& other) const { return state_ == other.state_; }

    struct State {
        Point offset;
        Point max_offset;
        Bounds bounds;
        std::optional<std::size_t> pending_item;
        std::optional<std::string> pending_child_id;
        ScrollStrategy pending_strategy = ScrollStrategy::Nearest;
        // A list that rests on its rows' edges (Element::scroll_by_rows): the height of a row
        // and how far the content scrolls before the rows begin, as of the last layout (no row
        // height: the list moves freely); and the part of small wheel turns not yet moved.
        float row_step = 0;
        float rows_from = 0;
        float wheel_rest = 0;
        // A container that shows only whole lines (Element::show_whole_lines) rests where its
        // top edge cuts nothing: the offset it last rested at, and how far past the content's
        // end resting took it (the last lines may leave room below them).
        float rested_at = 0;
        float rest_past_end = 0;
    };
    explicit ScrollHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    const std::shared_ptr<State>& state() const { return state_; }

  private:
    std::shared_ptr<State> state_;
};

}  // namespace quillora::ui
