#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace quillora::base {

// Moves the elements of `items` so that place i holds what stood at place from[i], where `from`
// is a permutation of the places. Each cycle of it is followed once, through one element held
// aside, so every element moves about once and no second vector of them is made.
template <typename T>
void move_to_places(std::vector<T>& items, std::vector<std::size_t> from) {
    for (std::size_t start = 0; start < from.size(); ++start) {
        if (from[start] == start) continue;
        T held = std::move(items[start]);
        std::size_t at = start;
        while (from[at] != start) {
            const std::size_t next = from[at];
            items[at] = std::move(items[next]);
            from[at] = at;
            at = next;
        }
        items[at] = std::move(held);
        from[at] = at;
    }
}

}  // namespace quillora::base
