/*
 * Derives element keys and answers hit, focus and ancestry questions over one frame's flat list.
 * Entries refer to each other by position, so positions from before a clear mean nothing
 * afterwards.
 */
#include "frame_index.hpp"

#include <functional>

namespace quillora::ui::detail {

namespace {

// The finalizer of SplitMix64: spreads every input bit over the whole result.
std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

std::uint64_t child_key(std::uint64_t parent_key, const Element& child, std::size_t index) {
    // An id stands in for the index, so such an element keeps its key when siblings are inserted
    // before it. The + 1 matters for the first child, since mix(0) is 0.
    const std::uint64_t own = child.id().empty()
                                  ? mix(index + 1)
                                  : mix(std::hash<std::string_view>{}(child.id()) ^ 0x6964ULL);
    return mix(parent_key * 31 + own);
}

void FrameIndex::clear() {
    entries.clear();
    occluders.clear();
    focusing.clear();
    inputs.clear();
}

std::vector<std::uint32_t> FrameIndex::hits(Point point) const {
    std::uint32_t floor = 0;
    for (const std::uint32_t i : occluders) {
        if (entries[i].element->visible_bounds().contains(point)) floor = std::max(floor, i);
    }
    std::vector<std::uint32_t> found;
    // The occluder itself is still visited: with six entries and floor 3, the loop sees 5, 4, 3.
    for (std::size_t i = entries.size(); i-- > floor;) {
        if (entries[i].element->visible_bounds().contains(point)) {
            found.push_back(static_cast<std::uint32_t>(i));
        }
    }
    return found;
}

std::optional<std::uint32_t> FrameIndex::tracking(std::uint64_t focus_id) const {
    for (const std::uint32_t i : focusing) {
        // Not null: placing lists only elements whose key handling has a focus handle.
        const KeyHandling* keys = entries[i].element->key_handling();
        if (keys->focus->id() == focus_id) return i;
    }
    return std::nullopt;
}

std::vector<std::uint32_t> FrameIndex::path_to_root(std::uint32_t entry) const {
    std::vector<std::uint32_t> path;
    for (std::int32_t i = static_cast<std::int32_t>(entry); i >= 0; i = entries[i].parent)
        path.push_back(static_cast<std::uint32_t>(i));
    return path;
}

}  // namespace quillora::ui::detail
