#pragma once

// One motion vocabulary for every list of the window: the keys that move a selection (j/k and
// the arrows through the command table; gg, G, Home, End, the page keys, Ctrl-D and Ctrl-U
// straight from the key press) become a `ListMotion`, which moves a row index or, in panes
// without rows, a scroll offset by the same arithmetic.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "quillora/ui/keystroke.hpp"

namespace quillora::desktop {

enum class ListMotion : std::uint8_t {
    Down = 0,
    Up = 1,
    First = 2,
    Last = 3,
    HalfPageDown = 4,
    HalfPageUp = 5,
    PageDown = 6,
    PageUp = 7,
};

// A first "g" was pressed; a second one soon after goes to the first row.
struct PendingG {
    bool operator==(const PendingG&) const = default;
};

using KeystrokeMotion = std::variant<std::monostate, ListMotion, PendingG>;

// How long a first "g" waits for its second, inclusive.
inline constexpr std::chrono::milliseconds kDoubleGWindow{600};

// The motion a key press asks for. `pending_g_at` is when a first "g" was pressed, if one waits.
KeystrokeMotion list_motion_for_keystroke(
    const ui::Keystroke& keystroke,
    std::optional<std::chrono::steady_clock::time_point> pending_g_at,
    std::chrono::steady_clock::time_point now);

// The row a motion leads to in a list of `count` rows; none only for an empty list.
std::optional<std::size_t> move_index(std::size_t current, std::size_t count, std::size_t page_size,
                                      ListMotion motion);

// The vertical scroll offset a motion leads to. Offsets are zero or negative (further down is
// more negative) and stay within [-max_offset, 0].
float move_scroll_offset(ListMotion motion, float offset, float viewport_height, float max_offset);

}  // namespace quillora::desktop
