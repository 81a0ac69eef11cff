// Moving the loaded episode to a chosen position (seek-bar release, chapter steps).

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

void Desktop::seek_to(std::int64_t position_ms) {
    const std::uint64_t duration = playback.duration_ms.value_or(0);
    if (duration == 0) return;
    const auto clamped = static_cast<std::uint64_t>(
        std::clamp<std::int64_t>(position_ms, 0, static_cast<std::int64_t>(duration)));
    if (playback.finished) return;
    const std::uint64_t remembered = playback.position_ms;
    // The bar shows the new place before the next poll.
    playback.position_ms = clamped;
    base::Status sent = base::Error("audio engine is unavailable");
    if (player) {
        // The engine moves relative to where the snapshot last placed it.
        const double seconds =
            (static_cast<double>(clamped) - static_cast<double>(remembered)) / 1000.0;
        sent = std::isfinite(seconds) ? player->seek_by(seconds) : base::Error("invalid seek");
    }
    if (!sent) error_line = fmt::format("Playback: {}", sent.error().to_string());
    notify();
}

}  // namespace quillora::desktop
