// The per-show settings: the seven override rows of a show, each offering "Default" beside its
// values, and the save that every change of a show's settings goes through.

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <string_view>

#include "detail/player_room.hpp"
#include "library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/settings_widgets.hpp"
#include "settings/settings_room.hpp"

namespace quillora::desktop {

namespace {

// Builds the seven rows of a show's settings panel, where an empty field means the show has no
// override. Each chip carries a full copy of the show's settings with one field set to the chip's
// value, and a click hands that copy to the library room's save_show_settings. Because the copies
// are taken when the rows are built, the rows must be built again after a save; a click on an old
// chip would write the other fields back as they were.
constexpr std::array<double, 6> kSpeedChoices = {0.75, 1.0, 1.25, 1.5, 2.0, 2.5};
constexpr std::array<std::string_view, 6> kSpeedLabels = {"0.75\u00D7", "1\u00D7", "1.25\u00D7",
                                                          "1.5\u00D7",  "2\u00D7", "2.5\u00D7"};
constexpr std::array<std::uint32_t, 5> kSkipSecondsChoices = {0, 15, 30, 60, 120};

// A chip whose click stores `settings` for the show.
OptionChip show_chip(std::weak_ptr<Desktop> weak, std::string id, std::string label, bool selected,
                     std::string subscription_id, core::ShowSettings settings) {
    // The click handler owns its id and settings, so the chip may outlive the arguments it was
    // built from. It holds the desktop weakly and does nothing once that is gone.
    return OptionChip{
        .id = std::move(id),
        .label = std::move(label),
        .selected = selected,
        .on_click =
            [weak, subscription_id = std::move(subscription_id), settings = std::move(settings)] {
                if (const auto desktop = weak.lock())
                    desktop->library_room().save_show_settings(subscription_id, settings);
            },
    };
}

// "Default", "On" and "Off" for a switch the show may override; the first names the global
// value when one is given.
std::vector<OptionChip> show_toggle_chips(std::weak_ptr<Desktop> weak, std::string_view key,
                                          std::optional<bool> global_value,
                                          const std::string& subscription_id,
                                          const core::ShowSettings& settings,
                                          std::optional<bool> core::ShowSettings::*field) {
    std::vector<OptionChip> chips;
    // The index chooses the value, the label and the end of the chip's id, so the three must stay
    // in step: index 1 of the "pin" row is true, "On" and "show-pin-1".
    const std::optional<bool> values[] = {std::nullopt, true, false};
    for (std::size_t i = 0; i < 3; ++i) {
        std::string label = i == 1 ? "On" : i == 2 ? "Off" : "Default";
        // A global value of true gives "Default (On)"; without one the label stays plain
        // "Default".
        if (i == 0 && global_value) label = *global_value ? "Default (On)" : "Default (Off)";
        core::ShowSettings changed = settings;
        // The member pointer lets one helper serve several switches. Comparing optionals keeps
        // "Default" and "Off" apart: a stored false equals only the third value, and an unset
        // field only the first.
        changed.*field = values[i];
        chips.push_back(show_chip(weak, fmt::format("show-{}-{}", key, i), std::move(label),
                                  settings.*field == values[i], subscription_id,
                                  std::move(changed)));
    }
    return chips;
}

// "Default" and the five skip lengths for the intro or the outro.
std::vector<OptionChip> seconds_option_chips(
    std::weak_ptr<Desktop> weak, const core::ShowSettings& settings,
    const std::string& subscription_id, std::string_view kind, std::optional<std::uint32_t> current,
    std::optional<std::uint32_t> core::ShowSettings::*field) {
    std::vector<OptionChip> chips;
    core::ShowSettings inherit = settings;
    inherit.*field = std::nullopt;
    // Default is selected when no value is stored, not when the value is zero, so a stored 0
    // selects "0s" instead.
    chips.push_back(show_chip(weak, fmt::format("show-{}-default", kind), "Default", !current,
                              subscription_id, std::move(inherit)));
    for (std::size_t i = 0; i < kSkipSecondsChoices.size(); ++i) {
        const std::uint32_t seconds = kSkipSecondsChoices[i];
        core::ShowSettings changed = settings;
        changed.*field = seconds;
        // The id ends in the index and the label shows the length, so 30 seconds for the intro is
        // "show-intro-2" with the label "30s". A stored length outside the list, such as 45,
        // selects no chip at all.
        chips.push_back(show_chip(weak, fmt::format("show-{}-{}", kind, i),
                                  fmt::format("{}s", seconds), current == seconds, subscription_id,
                                  std::move(changed)));
    }
    return chips;
}

}  // namespace

std::vector<SettingRow> SettingsRoom::render_show_settings(const std::string& subscription_id,
                                                           const core::ShowSettings& settings,
                                                           bool global_level_speech) const {
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    std::vector<SettingRow> rows;

    SettingRow speed{"Speed", std::nullopt, {}};
    {
        // Each copy starts from the unchanged settings, so choosing a speed keeps the show's other
        // overrides.
        core::ShowSettings inherit = settings;
        inherit.playback_speed.reset();
        speed.options.push_back(show_chip(weak, "show-speed-default", "Default",
                                          !settings.playback_speed, subscription_id,
                                          std::move(inherit)));
    }
    for (std::size_t i = 0; i < kSpeedChoices.size(); ++i) {
        core::ShowSettings changed = settings;
        changed.playback_speed = kSpeedChoices[i];
        // The presence test comes first because an unset speed must not be dereferenced. The
        // tolerance forgives rounding: 1.2504 is within 0.001 of 1.25 and selects that chip, while
        // 1.75 matches none.
        const bool selected = settings.playback_speed &&
                              std::abs(*settings.playback_speed - kSpeedChoices[i]) < 0.001;
        speed.options.push_back(show_chip(weak, fmt::format("show-speed-{}", i),
                                          std::string(kSpeedLabels[i]), selected, subscription_id,
                                          std::move(changed)));
    }
    rows.push_back(std::move(speed));

    rows.push_back(SettingRow{
        "Skip intro", std::nullopt,
        seconds_option_chips(weak, settings, subscription_id, "intro", settings.skip_intro_seconds,
                             &core::ShowSettings::skip_intro_seconds)});
    rows.push_back(SettingRow{
        "Skip outro", std::nullopt,
        seconds_option_chips(weak, settings, subscription_id, "outro", settings.skip_outro_seconds,
                             &core::ShowSettings::skip_outro_seconds)});

    using Mode = core::NextEpisodeMode;
    SettingRow next{"Next episode", std::nullopt, {}};
    // The modes and their labels pair by index, with the empty value first so that a show without
    // an override selects "Default".
    const std::optional<Mode> modes[] = {std::nullopt, Mode::Queue, Mode::SamePodcast};
    const std::string_view mode_labels[] = {"Default", "Queue", "Same podcast"};
    for (std::size_t i = 0; i < 3; ++i) {
        core::ShowSettings changed = settings;
        changed.next_episode_mode = modes[i];
        next.options.push_back(
            show_chip(weak, fmt::format("show-next-{}", i), std::string(mode_labels[i]),
                      settings.next_episode_mode == modes[i], subscription_id, std::move(changed)));
    }
    rows.push_back(std::move(next));

    rows.push_back(SettingRow{"Pin", std::nullopt,
                              show_toggle_chips(weak, "pin", std::nullopt, subscription_id,
                                                settings, &core::ShowSettings::pinned)});
    rows.push_back(SettingRow{"Oldest first", std::nullopt,
                              show_toggle_chips(weak, "oldest", std::nullopt, subscription_id,
                                                settings, &core::ShowSettings::sort_oldest_first)});
    // Of the three switch rows only this one passes a global value, so its first chip tells what
    // the default amounts to now.
    rows.push_back(
        SettingRow{"Level speech volume", std::nullopt,
                   show_toggle_chips(weak, "level-speech", global_level_speech, subscription_id,
                                     settings, &core::ShowSettings::level_speech)});
    return rows;
}

}  // namespace quillora::desktop
