#pragma once

// A flat index of one laid-out frame for routing input: every placed element in paint order with
// its parent, its identity across frames and its scroll state, plus the elements that track focus
// or install a text-input handler.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quillora/ui/element.hpp"

namespace quillora::ui::detail {

// An element's identity across frames: derived from its parent's and from its id, or, for an
// element without an id, from its place among its siblings (a list row from its row number).
std::uint64_t child_key(std::uint64_t parent_key, const Element& child, std::size_t index);

struct FrameIndex {
    struct Entry {
        Element* element = nullptr;
        std::int32_t parent = -1;
        std::uint64_t key = 0;
        ScrollHandle::State* scroll = nullptr;  // scrolling elements
    };

    std::vector<Entry> entries;            // paint order: entries[i] is painted i-th
    std::vector<std::uint32_t> occluders;  // elements that occlude
    std::vector<std::uint32_t> focusing;   // elements that track a focus handle
    std::vector<std::uint32_t> inputs;     // elements that install a text-input handler

    void clear();
    // The elements under `point`, topmost first: those whose visible part holds it and that are
    // painted no earlier than the topmost occluding element that holds it.
    std::vector<std::uint32_t> hits(Point point) const;
    // The element tracking the focus handle with this id (the first in paint order).
    std::optional<std::uint32_t> tracking(std::uint64_t focus_id) const;
    // An element and the elements it lies in, up to the root.
    std::vector<std::uint32_t> path_to_root(std::uint32_t entry) const;
};

}  // namespace quillora::ui::detail
