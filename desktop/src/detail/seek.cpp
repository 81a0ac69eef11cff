// Moving the loaded episode to a chosen position (seek-bar release, chapter steps, times in the
// detail), and replaying a finished episode from there.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "root/status_room.hpp"

namespace quillora::desktop {

namespace {

constexpr std::string_view kReplaySession = "seek-replay";

base::Error no_engine() {
    return base::Error("audio engine is unavailable");
}

}  // namespace

void Desktop::seek_to(std::int64_t position_ms) {
    const std::uint64_t duration = playback_state_.playback().duration_ms.value_or(0);
    if (duration == 0) return;
    const auto clamped = static_cast<std::uint64_t>(
        std::clamp<std::int64_t>(position_ms, 0, static_cast<std::int64_t>(duration)));
    if (!playback_state_.playback().finished) {
        const std::uint64_t remembered = playback_state_.playback().position_ms;
        // The bar shows the new place before the next poll.
        playback_state_.place_position(clamped);
        base::Status sent = no_engine();
        if (playback_state_.player()) {
            // The engine moves relative to where the snapshot last placed it.
            const double seconds =
                (static_cast<double>(clamped) - static_cast<double>(remembered)) / 1000.0;
            sent = std::isfinite(seconds) ? playback_state_.player()->seek_by(seconds)
                                          : base::Error("invalid seek");
        }
        if (!sent)
            status_room().replace_error(fmt::format("Playback: {}", sent.error().to_string()));
        notify();
        return;
    }
    // A finished episode replays from the chosen place: its position and unplayed state go to
    // the library the engine plays from, then it starts again.
    if (!playback_state_.playback().episode_id) return;
    const std::string id = *playback_state_.playback().episode_id;
    const double speed = std::clamp(playback_state_.playback().speed, 0.5, 3.0);
    const auto save = [&](core::Store& target) {
        // A failure here only costs the replay its starting place.
        (void)target.save_checkpoint(id, kReplaySession, static_cast<std::int64_t>(clamped), speed);
        (void)target.set_played(id, false);
    };
    if (playback_state_.playback_library_id() &&
        *playback_state_.playback_library_id() == settings_state_.current_library_id()) {
        save(store());
        library_room_->reload();
    } else if (const auto other = player_database_path()) {
        if (auto opened = core::Store::open_existing(*other)) save(*opened);
    }
    play_episode(id);
}

}  // namespace quillora::desktop
