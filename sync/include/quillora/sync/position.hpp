#pragma once

// Places of queue entries: dense, device-tagged values, so that any device can put an entry
// between two neighbours without renumbering the others.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::sync {

// One level of a position: ordered by digit, then by device.
struct Component {
    std::uint32_t digit = 0;
    std::string device;

    auto operator<=>(const Component&) const = default;
};

// A list of components, compared level by level; a proper prefix comes first. The empty position
// is the smallest and is never the place of a valid queue operation.
struct Position {
    // Distance of a new level's digit above its lower neighbour when nothing bounds it above.
    static constexpr std::uint32_t step = 65536;
    static constexpr std::uint32_t largest_digit = 4294967295U;

    std::vector<Component> components;

    // A position for an entry placed after `left` and before `right` (null: before the first
    // entry, after the last one). The result is greater than left and, when left < right and
    // right's last digit is not 0, less than right; its last digit is never 0. Levels it makes
    // carry `device`; levels taken over from a neighbour keep theirs.
    static Position between(const Position* left, const Position* right, std::string_view device);

    bool empty() const { return components.empty(); }

    auto operator<=>(const Position&) const = default;
};

}  // namespace quillora::sync
