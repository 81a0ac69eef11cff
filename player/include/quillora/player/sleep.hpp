#pragma once

// The sleep timer's choices as the sleep-timer menu offers them: their order, the cycle that a
// button steps through, and their labels. The timer itself runs in the audio worker.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillora/player/playback.hpp"

namespace quillora::player::sleep {

// The minutes a timer may run for.
inline constexpr std::uint32_t kOfferedMinutes[] = {5, 10, 15, 30, 45, 60};

// Whether `choice` is one the timer accepts: the end of the episode or chapter, or one of the
// offered numbers of minutes.
bool is_offered(SleepChoice choice);

// The choices in menu order: the minutes, then the end of the chapter (only for an episode with
// chapters), then the end of the episode.
std::vector<SleepChoice> sleep_choices(bool has_chapters);

// The choice after `current` in the cycle of sleep_choices followed by none (off). A choice not
// in the cycle leads to the first one.
std::optional<SleepChoice> next_sleep_choice(std::optional<SleepChoice> current, bool has_chapters);

// "{} minutes", "End of episode" or "End of chapter".
std::string sleep_choice_label(SleepChoice choice);

}  // namespace quillora::player::sleep
