// Pause shortening's plan: the speed-up window of each gap.

#include "quillora/player/gap_speed.hpp"

#include <algorithm>
#include <cmath>

namespace quillora::player {
namespace {

// The first gap whose end lies after `position`.
std::vector<pauses::Gap>::const_iterator first_ending_after(const std::vector<pauses::Gap>& gaps,
                                                            double position) {
    // The search is binary, so the gaps must be sorted by end. A gap ending exactly at the
    // position counts as passed.
    return std::upper_bound(gaps.begin(), gaps.end(), position,
                            [](double value, const pauses::Gap& gap) { return value < gap.end; });
}

}  // namespace

std::optional<GapWindow> gap_window(const pauses::Gap& gap, double user_speed, double lag) {
    const double start = gap.start + kGapLeadIn;
    const double usable_end = gap.end - kGapLeadOut;
    // The lag as a distance in the media: 0.2 at speed 1.5 covers 0.3.
    const double l = user_speed * lag;
    // Uncapped, this factor leaves a window exactly kGapLagAllowance * l long; the cap makes it
    // longer. When l is 0, a gap with room to spare gives infinity, which the cap replaces.
    const double factor =
        std::min(((usable_end - start) - kGapSettle - kGapLagAllowance * l) / l, kGapFactorCap);
    // Also refuses a factor that is not a number.
    if (!(factor >= kGapFactorFloor)) return std::nullopt;
    // The window closes factor * l early, the distance covered at the raised speed during one lag.
    return GapWindow{start, usable_end - kGapSettle - factor * l, factor};
}

double gap_factor_at(const std::vector<pauses::Gap>& gaps, double position, double user_speed,
                     double lag) {
    const auto gap = first_ending_after(gaps, position);
    if (gap == gaps.end()) return 1.0;
    const auto window = gap_window(*gap, user_speed, lag);
    // The start belongs to the window and the end does not, matching the strict comparisons in
    // next_gap_switch.
    if (!window || position < window->start || position >= window->end) return 1.0;
    return window->factor;
}

std::optional<double> next_gap_switch(const std::vector<pauses::Gap>& gaps, double position,
                                      double user_speed, double lag) {
    for (auto gap = first_ending_after(gaps, position); gap != gaps.end(); ++gap) {
        const auto window = gap_window(*gap, user_speed, lag);
        if (!window) continue;
        // Strictly later, so asking again at a returned start yields that window's end, and asking
        // at the end moves on to a later gap.
        if (window->start > position) return window->start;
        if (window->end > position) return window->end;
    }
    return std::nullopt;
}

}  // namespace quillora::player
