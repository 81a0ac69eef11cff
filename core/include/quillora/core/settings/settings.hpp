#pragma once

// The library's settings: global ones, kept as key and value texts, and the overrides of one show,
// each absent while the show inherits.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quillora/sync/op.hpp"

namespace quillora::core {

// What the next and previous media keys do.
enum class MediaKeyPolicy {
    // Seek forward 30 s and back 15 s (the default).
    Skip,
    // Move to the next or previous queue entry.
    Queue,
};

// What plays after an episode ends: the next queue entry (the default) or the next unplayed
// episode of the same show. Stored as "queue" or "same_podcast".
using NextEpisodeMode = sync::NextEpisodeMode;

// The two audio switches, global or in effect for one show.
struct AudioProcessing {
    bool level_speech = false;
    bool shorten_pauses = false;

    bool operator==(const AudioProcessing&) const = default;
};

// The overrides of one show; an absent field inherits the global setting (or means "none").
struct ShowSettings {
    std::optional<double> playback_speed;             // 0.5 to 3
    std::optional<std::uint32_t> skip_intro_seconds;  // up to 600
    std::optional<std::uint32_t> skip_outro_seconds;  // up to 600
    std::optional<NextEpisodeMode> next_episode_mode;
    std::optional<bool> pinned;
    std::optional<bool> sort_oldest_first;
    // Local to this device: never replicated.
    std::optional<bool> level_speech;
    std::optional<bool> shorten_pauses;
    std::optional<std::uint32_t> episode_limit;  // 1 to 50

    bool operator==(const ShowSettings&) const = default;
};

// Keys of the `settings` table.
namespace setting_keys {
inline constexpr std::string_view playback_speed = "playback_speed";
inline constexpr std::string_view media_key_policy = "media_key_policy";
inline constexpr std::string_view directory_country = "directory_country";
inline constexpr std::string_view next_episode_mode = "next_episode_mode";
inline constexpr std::string_view live_search_enabled = "live_search_enabled";
inline constexpr std::string_view level_speech = "level_speech";
inline constexpr std::string_view shorten_pauses = "shorten_pauses";
}  // namespace setting_keys

}  // namespace quillora::core
