/*
 * Builds a position between two neighbours by walking both component lists one level at a time,
 * copying a component where the digits leave no room and ending with a digit made for `device`.
 * `left` must sort before `right`; a null neighbour leaves that side open.
 */
#include "quillora/sync/position.hpp"

#include <algorithm>

namespace quillora::sync {

Position Position::between(const Position* left, const Position* right, std::string_view device) {
    static const std::vector<Component> none;
    const auto& low = left ? left->components : none;
    const auto& high = right ? right->components : none;
    bool bounded = right != nullptr;

    Position result;
    auto made = [&](std::uint64_t digit) {
        result.components.push_back(
            Component{static_cast<std::uint32_t>(digit), std::string(device)});
    };
    for (std::size_t level = 0;; ++level) {
        const bool low_exhausted = level >= low.size();
        const std::uint64_t d = low_exhausted ? 0 : low[level].digit;

        if (!bounded || level >= high.size()) {
            if (low_exhausted) {
                made(step);
                return result;
            }
            // No greater digit exists at this level, so low's component is copied and the search
            // goes one level deeper.
            if (d == largest_digit) {
                result.components.push_back(low[level]);
                continue;
            }
            made(std::min<std::uint64_t>(d + step, largest_digit));
            return result;
        }

        const std::uint64_t c = high[level].digit;
        // A midpoint needs a gap of at least 2: between 4 and 9 it is 4 + 5 / 2 = 6.
        if (d + 1 < c) {
            made(d + (c - d) / 2);
            return result;
        }
        if (d + 1 == c) {
            if (low_exhausted) {
                made(0);
            } else {
                result.components.push_back(low[level]);
            }
            // The copied prefix is already below `right`, so deeper levels have no upper limit.
            bounded = false;
        } else if (low_exhausted) {
            // Both digits are 0 here: follow the upper neighbour one level down.
            result.components.push_back(high[level]);
        } else {
            result.components.push_back(low[level]);
            if (low[level] != high[level]) bounded = false;
        }
    }
}

}  // namespace quillora::sync
