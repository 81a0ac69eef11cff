/*
 * Checks how keystrokes become list motions, and how a motion then moves either a selected row or
 * a pixel scroll offset. The keystroke tests pass in both the current time and the time of an
 * earlier g, so the double-g timing is checked without waiting. The two movement tests are tables
 * of inputs with exact results, weighted towards the ends of the range, where a step has to be cut
 * short.
 */
#include "quillora/desktop/list_motion.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillora::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Modifier letters: c Ctrl, s shift, a alt, p super, f function.
ui::Keystroke press(std::string key, std::string_view mods = "") {
    ui::Keystroke k;
    k.key = std::move(key);
    for (char m : mods) {
        // Or-ing lets the flags build up over the loop: with "cs", the pass for s leaves the
        // control flag set by c as it was. Plain assignment would keep the last letter only.
        k.modifiers.control |= m == 'c';
        k.modifiers.shift |= m == 's';
        k.modifiers.alt |= m == 'a';
        k.modifiers.platform |= m == 'p';
        k.modifiers.function |= m == 'f';
    }
    return k;
}

TEST(ListMotionForKeystroke, KeysAndModifiers) {
    const Clock::time_point now{100s};
    const struct {
        const char* key;
        const char* mods;
        KeystrokeMotion expected;
    } cases[] = {
        {"G", "", ListMotion::Last},
        {"g", "s", ListMotion::Last},
        {"end", "", ListMotion::Last},
        {"home", "", ListMotion::First},
        {"pageup", "", ListMotion::PageUp},
        {"pagedown", "", ListMotion::PageDown},
        {"d", "c", ListMotion::HalfPageDown},
        {"u", "c", ListMotion::HalfPageUp},
        {"g", "", PendingG{}},
        // Shift turns other characters and the named keys into no motion.
        {"j", "s", {}},
        {"end", "s", {}},
        {"home", "s", {}},
        // With shift or a second modifier, Ctrl-D and Ctrl-U are no motions.
        {"d", "cs", {}},
        {"d", "ca", {}},
        {"u", "cp", {}},
        {"x", "c", {}},
        {"pagedown", "c", {}},
        {"g", "a", {}},
        {"end", "p", {}},
        {"home", "f", {}},
        {"j", "", {}},
        {"down", "", {}},
    };
    for (const auto& c : cases) {
        // With nullopt there is no earlier g to pair with, so a plain g in the table can only give
        // PendingG, not First.
        EXPECT_EQ(list_motion_for_keystroke(press(c.key, c.mods), std::nullopt, now), c.expected)
            << c.key << " " << c.mods;
    }
}

TEST(ListMotionForKeystroke, ASecondGWithinSixTenthsOfASecondGoesToTheFirstRow) {
    const Clock::time_point first{100s};
    const auto g = press("g");
    // The limit is inclusive: a gap of exactly 600 ms still counts as a pair.
    EXPECT_EQ(list_motion_for_keystroke(g, first, first + 600ms),
              KeystrokeMotion(ListMotion::First));
    EXPECT_EQ(list_motion_for_keystroke(g, first, first + 1ms), KeystrokeMotion(ListMotion::First));
    // One nanosecond past the limit, the second g is not dropped but becomes a new pending first
    // g, so another quick g can still complete the pair.
    EXPECT_EQ(list_motion_for_keystroke(g, first, first + 600ms + 1ns),
              KeystrokeMotion(PendingG{}));
    EXPECT_EQ(list_motion_for_keystroke(g, first, first + 610ms), KeystrokeMotion(PendingG{}));
    EXPECT_EQ(list_motion_for_keystroke(g, first, first + 1s), KeystrokeMotion(PendingG{}));
}

TEST(MoveIndex, EveryMotionAtTheEdgesAndInTheMiddle) {
    using M = ListMotion;
    const struct {
        std::size_t current, count, page;
        M motion;
        // Empty means the list has no rows, which must stay distinct from 0, a real row.
        std::optional<std::size_t> expected;
    } cases[] = {
        {0, 0, 8, M::Down, std::nullopt},
        {5, 0, 8, M::Last, std::nullopt},
        {0, 10, 8, M::Down, 1},
        {9, 10, 8, M::Down, 9},
        {0, 10, 8, M::Up, 0},
        {4, 10, 8, M::Up, 3},
        {4, 10, 8, M::First, 0},
        {4, 10, 8, M::Last, 9},
        {50, 10, 8, M::Up, 8},  // a current row beyond the list counts as the last
        {0, 10, 8, M::PageDown, 8},
        {5, 10, 8, M::PageDown, 9},
        {9, 10, 8, M::PageUp, 1},
        {3, 10, 8, M::PageUp, 0},
        {0, 10, 8, M::HalfPageDown, 4},
        {8, 10, 8, M::HalfPageUp, 4},
        // Page sizes 0 and 1 page by one row; 3 half-pages by one, 4 by two.
        {0, 10, 0, M::PageDown, 1},
        {0, 10, 1, M::PageDown, 1},
        {0, 10, 0, M::HalfPageDown, 1},
        {0, 10, 3, M::HalfPageDown, 1},
        {0, 10, 4, M::HalfPageDown, 2},
        {2, 10, 4, M::HalfPageUp, 0},
        {0, 1, 8, M::Down, 0},
        {0, SIZE_MAX, SIZE_MAX, M::PageDown, SIZE_MAX - 1},
    };
    for (const auto& c : cases) {
        // Targets are clamped to 0 and count - 1. From row 5 of 10 with page 8, PageDown aims for
        // 13 and lands on 9; from row 3, PageUp stops at 0 instead of wrapping the unsigned index.
        EXPECT_EQ(move_index(c.current, c.count, c.page, c.motion), c.expected)
            << c.current << "/" << c.count << " page " << c.page << " motion " << int(c.motion);
    }
}

TEST(MoveScrollOffset, StaysBetweenZeroAndTheMaximum) {
    using M = ListMotion;
    const struct {
        M motion;
        // Offsets run from 0 at the top down to -max at the bottom, so moving down subtracts. A
        // single step is 64 px: from -990, Down would reach -1054 and is held at -1000.
        float offset, viewport, max, expected;
    } cases[] = {
        {M::Down, 0, 400, 1000, -64},
        {M::Up, -100, 400, 1000, -36},
        {M::Up, -10, 400, 1000, 0},
        {M::Down, -990, 400, 1000, -1000},
        {M::First, -500, 400, 1000, 0},
        {M::Last, 0, 400, 1000, -1000},
        {M::PageDown, 0, 400, 1000, -400},
        {M::PageUp, -500, 400, 1000, -100},
        {M::HalfPageDown, 0, 400, 1000, -200},
        {M::HalfPageUp, -300, 400, 1000, -100},
        // A viewport under 128 px pages by 128 px.
        {M::PageDown, 0, 50, 1000, -128},
        {M::HalfPageDown, 0, 128, 1000, -64},
        // A negative maximum counts as nothing to scroll.
        {M::Down, 0, 400, -5, 0},
        {M::Last, 0, 400, 0, 0},
    };
    for (const auto& c : cases) {
        // Exact float comparison works here because the inputs and results are small whole
        // numbers, which float represents without rounding.
        EXPECT_EQ(move_scroll_offset(c.motion, c.offset, c.viewport, c.max), c.expected)
            << int(c.motion) << " from " << c.offset;
    }
}

}  // namespace
}  // namespace quillora::desktop
