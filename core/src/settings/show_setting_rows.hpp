#pragma once

// Shared by the settings readers and writers: the speed rule, the columns of a show's overrides
// and their replicated form.

#include <array>
#include <cstddef>
#include <string_view>

#include "quillora/core/settings/settings.hpp"
#include "quillora/core/sqlite/sqlite.hpp"
#include "quillora/sync/op.hpp"

namespace quillora::core::settings {

// Finite and between 0.5 and 3, both included.
bool is_valid_speed(double speed);
// "speed must be between 0.5 and 3"
base::Error speed_range_error();

// The nine override columns of `subscription_settings`, in ShowSettings order.
inline constexpr std::string_view kShowSettingColumns =
    "playback_speed, skip_intro_seconds, skip_outro_seconds, next_episode_mode, pinned, "
    "sort_oldest_first, level_speech, shorten_pauses, episode_limit";

// The overrides in the nine columns from `base`: NULL is absent, an unknown mode text is absent,
// and a number that does not fit an unsigned 32-bit integer fails.
base::Result<ShowSettings> read_show_settings(const sqlite::Statement& row, int base);

// The seven replicated overrides, in the order their operations are recorded.
inline constexpr std::size_t kReplicatedCount = 7;
std::array<sync::ShowSetting, kReplicatedCount> replicated_settings(const ShowSettings& settings);

}  // namespace quillora::core::settings
