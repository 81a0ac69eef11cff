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
    // The write goes to the person's writer; the replay starts once it is made. A failure is
    // told and only costs the replay its starting place.
    const auto position = static_cast<std::int64_t>(clamped);
    auto save = [id, position, speed](core::Store& target) -> base::Status {
        if (auto saved = target.save_checkpoint(id, kReplaySession, position, speed); !saved)
            return saved;
        return target.set_played(id, false);
    };
    // The lists are read again when they are of the library written to.
    const auto replay = [id](bool open_library) {
        return [id, open_library](Desktop& d, const base::Status& saved) {
            if (!saved)
                d.report_error(fmt::format("Save replay position: {}", saved.error().to_string()));
            if (open_library) d.library_room().reload();
            d.play_episode(id);
        };
    };
    if (playback_state_.playback_library_id() &&
        *playback_state_.playback_library_id() == settings_state_.current_library_id()) {
        library_room_->write_person_change(
            settings_state_.database_path(), std::move(save),
            [id](Desktop& d) {
                d.library_room().patch_listed(id,
                                              [](core::EpisodeListing& e) { e.played = false; });
            },
            replay(true));
    } else if (const auto other = player_database_path()) {
        library_room_->write_person_change(*other, std::move(save), {}, replay(false));
    } else {
        play_episode(id);
    }
}

}  // namespace quillora::desktop
