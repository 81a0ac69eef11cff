#pragma once

// Pause shortening's plan: inside a gap found by the pause analysis the engine plays faster than
// the user's speed, from shortly after the gap starts until early enough that the change back
// has taken effect before the speech resumes. A speed change takes effect only after a delay
// (the lag, measured from earlier changes), so the plan keeps margins at both ends and leaves
// room for the lag.

#include <optional>
#include <vector>

#include "quillora/player/pauses.hpp"

namespace quillora::player {

// No speed-up in the first 0.3 s of a gap; the usable gap ends 0.15 s before the gap does; the
// user speed is to be back 0.2 s before that; 1.2 lags are taken off the usable length.
inline constexpr double kGapLeadIn = 0.3;
inline constexpr double kGapLeadOut = 0.15;
inline constexpr double kGapSettle = 0.2;
inline constexpr double kGapLagAllowance = 1.2;
// The factor on top of the user speed: at most 3; a gap that allows less than 1.25 is left alone.
inline constexpr double kGapFactorCap = 3.0;
inline constexpr double kGapFactorFloor = 1.25;

// Where one gap is played faster, in media seconds: from `start` (inclusive) to `end`
// (exclusive), at `factor` times the user speed.
struct GapWindow {
    double start = 0;
    double end = 0;
    double factor = 1;

    bool operator==(const GapWindow&) const = default;
};

// The window of `gap` at `user_speed` with `lag` seconds; none for a gap too short to gain from.
std::optional<GapWindow> gap_window(const pauses::Gap& gap, double user_speed, double lag);

// The factor wanted at `position` (seconds): the window's factor inside the window of the first
// gap that ends after the position, else 1. A binary search; allocates nothing.
double gap_factor_at(const std::vector<pauses::Gap>& gaps, double position, double user_speed,
                     double lag);

// The next point after `position` where the wanted factor changes (a window's start or end);
// none when no window lies ahead.
std::optional<double> next_gap_switch(const std::vector<pauses::Gap>& gaps, double position,
                                      double user_speed, double lag);

}  // namespace quillora::player
