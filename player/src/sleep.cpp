// The sleep timer's choices and labels.

#include "quillora/player/sleep.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillora::player::sleep {

// Only minute choices are checked against the offered list; the two end choices pass whatever
// their minutes hold.
bool is_offered(SleepChoice choice) {
    if (choice.kind != SleepChoice::Kind::Minutes) return true;
    return std::find(std::begin(kOfferedMinutes), std::end(kOfferedMinutes), choice.minutes) !=
           std::end(kOfferedMinutes);
}

std::vector<SleepChoice> sleep_choices(bool has_chapters) {
    std::vector<SleepChoice> choices;
    for (const std::uint32_t minutes : kOfferedMinutes) {
        choices.push_back(SleepChoice::after_minutes(minutes));
    }
    if (has_chapters) choices.push_back(SleepChoice::end_of_chapter());
    // Added in every case, so the list is never empty and next_sleep_choice can take its front.
    choices.push_back(SleepChoice::end_of_episode());
    return choices;
}

// Steps through the list and returns none after the last entry; none then leads back to the first.
std::optional<SleepChoice> next_sleep_choice(std::optional<SleepChoice> current,
                                             bool has_chapters) {
    const std::vector<SleepChoice> choices = sleep_choices(has_chapters);
    if (!current) return choices.front();
    const auto found = std::find(choices.begin(), choices.end(), *current);
    // A current choice can be absent from the list, such as end of chapter when this episode has
    // no chapters; the cycle then starts over.
    if (found == choices.end()) return choices.front();
    if (found + 1 == choices.end()) return std::nullopt;
    return *(found + 1);
}

std::string sleep_choice_label(SleepChoice choice) {
    switch (choice.kind) {
        case SleepChoice::Kind::Minutes:
            return fmt::format("{} minutes", choice.minutes);
        case SleepChoice::Kind::EndOfEpisode:
            return "End of episode";
        case SleepChoice::Kind::EndOfChapter:
            return "End of chapter";
    }
    return {};
}

}  // namespace quillora::player::sleep
