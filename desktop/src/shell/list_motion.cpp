// The list motions of key presses and their index and scroll arithmetic.

#include "quillora/desktop/list_motion.hpp"

#include <algorithm>

namespace quillora::desktop {

// Translates key presses into list motions and applies a motion either to a row index or to a
// pixel scroll offset. No state is kept between calls: the time of a first "g" comes in as an
// argument, and a PendingG result tells the caller that this press was such a first "g". An empty
// result means the key moves nothing. The resulting ListMotion is the input of the two arithmetic
// functions, which bring out-of-range input and steps back inside the list instead of failing.
KeystrokeMotion list_motion_for_keystroke(
    const ui::Keystroke& keystroke,
    std::optional<std::chrono::steady_clock::time_point> pending_g_at,
    std::chrono::steady_clock::time_point now) {
    const ui::Modifiers& m = keystroke.modifiers;
    const std::string& key = keystroke.key;
    if (m.control && !m.alt && !m.platform && !m.function && !m.shift) {
        if (key.size() != 1) return {};
        const char c = key[0];
        if (c == 'd' || c == 'D') return ListMotion::HalfPageDown;
        if (c == 'u' || c == 'U') return ListMotion::HalfPageUp;
        return {};
    }
    if (m.control || m.alt || m.platform || m.function) return {};
    if (key.size() == 1) {
        // Shift with "g" counts as "G", so both spellings of the key reach Last; other shifted
        // characters move nothing.
        if (key == "G" || m.shift) {
            if (key == "G" || key == "g") return ListMotion::Last;
            return {};
        }
        if (key == "g") {
            // The window's end is inclusive. A "g" that comes too late is reported as a new first
            // press, so the next one can still complete the pair.
            if (pending_g_at && now - *pending_g_at <= kDoubleGWindow) return ListMotion::First;
            return PendingG{};
        }
        return {};
    }
    if (m.shift) return {};
    if (key == "end") return ListMotion::Last;
    if (key == "home") return ListMotion::First;
    if (key == "pageup") return ListMotion::PageUp;
    if (key == "pagedown") return ListMotion::PageDown;
    return {};
}

std::optional<std::size_t> move_index(std::size_t current, std::size_t count, std::size_t page_size,
                                      ListMotion motion) {
    if (count == 0) return std::nullopt;
    const std::size_t last = count - 1;
    // An index left over from a longer list is pulled in before the motion: 12 in a list of 5
    // starts from 4.
    const std::size_t cur = std::min(current, last);
    const std::size_t page = std::max<std::size_t>(page_size, 1);
    // A page of 1 halves to 0 in integer division, so the half step is raised to 1 and still
    // moves.
    const std::size_t half = std::max<std::size_t>(page / 2, 1);
    // The step is capped before the addition, so a huge page size cannot wrap around. With 10
    // rows, 5 down from 7 gives 9.
    const auto down = [&](std::size_t by) { return std::min(cur + std::min(by, last), last); };
    const auto up = [&](std::size_t by) { return cur > by ? cur - by : 0; };
    switch (motion) {
        case ListMotion::Down:
            return down(1);
        case ListMotion::Up:
            return up(1);
        case ListMotion::First:
            return 0;
        case ListMotion::Last:
            return last;
        case ListMotion::HalfPageDown:
            return down(half);
        case ListMotion::HalfPageUp:
            return up(half);
        case ListMotion::PageDown:
            return down(page);
        case ListMotion::PageUp:
            return up(page);
    }
    return cur;
}

float move_scroll_offset(ListMotion motion, float offset, float viewport_height, float max_offset) {
    constexpr float kStep = 64;
    constexpr float kMinViewport = 128;
    // Offsets run from 0 at the top down to minus max_offset at the end, so moving down subtracts.
    // A negative max_offset becomes 0, because std::clamp needs its lower bound not to exceed the
    // upper.
    const float min = -std::max(max_offset, 0.0f);
    // With the height taken as at least 128, half a page is never less than the 64 of a single
    // step.
    const float v = viewport_height > kMinViewport ? viewport_height : kMinViewport;
    float next = offset;
    switch (motion) {
        case ListMotion::Down:
            next = offset - kStep;
            break;
        case ListMotion::Up:
            next = offset + kStep;
            break;
        case ListMotion::First:
            next = 0;
            break;
        case ListMotion::Last:
            next = min;
            break;
        case ListMotion::HalfPageDown:
            next = offset - v / 2;
            break;
        case ListMotion::HalfPageUp:
            next = offset + v / 2;
            break;
        case ListMotion::PageDown:
            next = offset - v;
            break;
        case ListMotion::PageUp:
            next = offset + v;
            break;
    }
    // With max_offset 1000 and a height of 600, PageDown from -800 asks for -1400 and ends at
    // -1000.
    return std::clamp(next, min, 0.0f);
}

}  // namespace quillora::desktop
