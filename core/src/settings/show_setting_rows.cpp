/*
 * Turns a row of stored overrides into ShowSettings, turns ShowSettings into the list that is
 * replicated, and holds the speed rule. Reading goes column by column from a base index and stops
 * at the first one that fails. The replicated list has a fixed order, so that two of them can be
 * compared position by position.
 */
#include "settings/show_setting_rows.hpp"

#include <cmath>
#include <limits>

namespace quillora::core::settings {
namespace {

// Reads 64 bits first, so that a value outside the range is seen before it is narrowed: 4294967295
// passes, while -1 and 4294967296 fail.
base::Result<std::optional<std::uint32_t>> read_u32(const sqlite::Statement& row, int index) {
    QUILLORA_TRY(const auto value, row.get<std::optional<std::int64_t>>(index));
    if (!value) return std::optional<std::uint32_t>();
    if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
        return base::Error::format("integer {} out of range at column {}", *value, index);
    }
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value));
}

base::Result<std::optional<NextEpisodeMode>> read_mode(const sqlite::Statement& row, int index) {
    QUILLORA_TRY(const auto text, row.get<std::optional<std::string>>(index));
    // An empty optional equals neither text, so NULL takes the same way out as an unknown mode.
    if (text == "queue") return std::optional(NextEpisodeMode::Queue);
    if (text == "same_podcast") return std::optional(NextEpisodeMode::SamePodcast);
    return std::optional<NextEpisodeMode>();
}

}  // namespace

bool is_valid_speed(double speed) {
    return std::isfinite(speed) && speed >= 0.5 && speed <= 3.0;
}

base::Error speed_range_error() {
    return base::Error("speed must be between 0.5 and 3");
}

base::Result<ShowSettings> read_show_settings(const sqlite::Statement& row, int base) {
    ShowSettings settings;
    // The offsets follow the order of kShowSettingColumns; a column added or moved there has to
    // move here too.
    QUILLORA_TRY(settings.playback_speed, row.get<std::optional<double>>(base + 0));
    QUILLORA_TRY(settings.skip_intro_seconds, read_u32(row, base + 1));
    QUILLORA_TRY(settings.skip_outro_seconds, read_u32(row, base + 2));
    QUILLORA_TRY(settings.next_episode_mode, read_mode(row, base + 3));
    QUILLORA_TRY(settings.pinned, row.get<std::optional<bool>>(base + 4));
    QUILLORA_TRY(settings.sort_oldest_first, row.get<std::optional<bool>>(base + 5));
    QUILLORA_TRY(settings.level_speech, row.get<std::optional<bool>>(base + 6));
    QUILLORA_TRY(settings.shorten_pauses, row.get<std::optional<bool>>(base + 7));
    QUILLORA_TRY(settings.episode_limit, read_u32(row, base + 8));
    return settings;
}

std::array<sync::ShowSetting, kReplicatedCount> replicated_settings(const ShowSettings& settings) {
    using S = sync::ShowSetting;
    // level_speech and shorten_pauses are left out. An absent override still gets its element, so
    // clearing one shows up as a difference.
    return {{
        S{S::PlaybackSpeed{settings.playback_speed}},
        S{S::SkipIntroSeconds{settings.skip_intro_seconds}},
        S{S::SkipOutroSeconds{settings.skip_outro_seconds}},
        S{S::NextEpisode{settings.next_episode_mode}},
        S{S::Pinned{settings.pinned}},
        S{S::SortOldestFirst{settings.sort_oldest_first}},
        S{S::EpisodeLimit{settings.episode_limit}},
    }};
}

}  // namespace quillora::core::settings
