#pragma once

// Commands from the media keys and the desktop's media controls. The controls turn each request
// into a MediaCommand and send it over a channel to the root view, which applies it on its poll,
// mostly through media_controls::apply_basic. Positions cross this boundary in microseconds; the
// player works in milliseconds and seconds.

#include <cstdint>
#include <variant>

#include "quillora/base/result.hpp"

namespace quillora::player {

class Player;

struct MediaCommand {
    struct Play {
        bool operator==(const Play&) const = default;
    };
    struct Pause {
        bool operator==(const Pause&) const = default;
    };
    // Pause when playing, resume when paused.
    struct Toggle {
        bool operator==(const Toggle&) const = default;
    };
    struct Stop {
        bool operator==(const Stop&) const = default;
    };
    struct Next {
        bool operator==(const Next&) const = default;
    };
    struct Previous {
        bool operator==(const Previous&) const = default;
    };
    struct SeekBy {
        std::int64_t offset_us = 0;  // negative goes back
        bool operator==(const SeekBy&) const = default;
    };
    struct SetPosition {
        std::int64_t position_us = 0;
        bool operator==(const SetPosition&) const = default;
    };
    struct SetSpeed {
        double speed = 1.0;
        bool operator==(const SetSpeed&) const = default;
    };

    std::variant<Play, Pause, Toggle, Stop, Next, Previous, SeekBy, SetPosition, SetSpeed> change;

    bool operator==(const MediaCommand&) const = default;
};

namespace media_controls {

// The skips of the next and previous keys under the skip policy.
inline constexpr double kNextSkipSeconds = 30.0;
inline constexpr double kPreviousSkipSeconds = -15.0;

// Applies `command` to `player`; gives whether it was handled. Next and Previous skip within the
// episode unless `queue_policy` (the media-key policy "queue") leaves them to the caller, which
// then moves through the queue; Stop is always left to the caller. With no episode loaded, or a
// finished one, play and pause commands are not handled. Every value is brought into range first:
// a position below 0 seeks to 0, a speed outside 0.5..3.0 is limited to it and one that is not a
// finite number counts as 1.0. Fails with the player's error when the audio thread is gone.
base::Result<bool> apply_basic(const MediaCommand& command, Player& player, bool queue_policy);

}  // namespace media_controls

}  // namespace quillora::player
