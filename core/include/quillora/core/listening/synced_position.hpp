#pragma once

// Listening positions that other devices of the library recorded, as the audio engine asks for
// them: the one it may adopt while idle, and the one of an episode that outranks what it knows.

#include <cstdint>
#include <optional>
#include <string>

#include "quillora/core/episodes/episode.hpp"

namespace quillora::core {

// One synced listening position: the latest checkpoint of one listening session.
struct SyncedPosition {
    std::string device;   // the device that listened
    std::string session;  // its listening session id
    std::uint64_t rank = 0;
    std::uint64_t seq = 0;
    std::int64_t position_ms = 0;  // a stored position beyond the signed range is clamped
    double speed = 1.0;

    bool operator==(const SyncedPosition&) const = default;
};

// A position to adopt, with the local episode it belongs to.
struct PlaybackCandidate {
    Episode episode;
    SyncedPosition position;

    bool operator==(const PlaybackCandidate&) const = default;
};

// What the audio engine knows when it asks for a candidate.
struct CandidateContext {
    // True while playback is active: then there is never a candidate.
    bool suppressed = false;
    // Time since the last local playback command; none when there was none.
    std::optional<std::uint64_t> since_local_command_ms;
    // The position the engine adopted last.
    std::optional<SyncedPosition> last_adopted;
};

// A local command this recent keeps another device's position from being adopted.
inline constexpr std::uint64_t kAdoptionQuietMs = 5000;

}  // namespace quillora::core
