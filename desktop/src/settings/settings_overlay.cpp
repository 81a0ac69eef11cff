// The global settings: the seven rows with their options, what choosing an option stores, and
// the keyboard's stepping through a row's options.

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <string_view>

#include "detail/player_room.hpp"
#include "library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/settings_widgets.hpp"
#include "root/status_room.hpp"
#include "search/browse_room.hpp"
#include "search/search_room.hpp"
#include "settings_room.hpp"

namespace quillora::desktop {

namespace {

// The default speeds offered, as the chips show them.
constexpr std::array<double, 6> kDefaultSpeedChoices = {0.75, 1.0, 1.25, 1.5, 2.0, 2.5};
// Paired with the speeds by index, so a change to one list needs the same change at the same place
// in the other.
constexpr std::array<std::string_view, 6> kDefaultSpeedLabels = {
    "0.75\u00D7", "1\u00D7", "1.25\u00D7", "1.5\u00D7", "2\u00D7", "2.5\u00D7"};

// Runs `change` on the root view when it still exists.
template <typename F>
std::function<void()> on_desktop(std::weak_ptr<Desktop> weak, F change) {
    // Both captures are copies, because the returned function is kept in a chip and called after
    // this call has ended.
    return [weak, change] {
        if (const auto desktop = weak.lock()) change(*desktop);
    };
}

}  // namespace

// Builds the rows afresh from the current record, so the selected chips match it at the time of
// the call. The order is relied on elsewhere: change_setting indexes the result with the focused
// row, and render_settings places its headings by position. Adding or removing a row has to go
// with kSettingsRowCount.
std::vector<SettingRow> SettingsRoom::settings_rows() const {
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    std::vector<SettingRow> rows;

    SettingRow theme_row{"Theme", "System follows your computer's light or dark appearance.", {}};
    for (const ThemeChoice choice : THEME_CHOICES)
        theme_option_chip(theme_row.options, choice);
    rows.push_back(std::move(theme_row));

    SettingRow speed{"Default speed", std::nullopt, {}};
    for (std::size_t i = 0; i < kDefaultSpeedChoices.size(); ++i) {
        const double choice = kDefaultSpeedChoices[i];
        // Speeds are compared with a tolerance, since equal-looking doubles may differ slightly:
        // 1.2504 still marks 1.25. The choices lie at least 0.25 apart, so two can't be marked at
        // once. A stored speed of 1.3 marks none, and stepping then starts from an end of the row.
        speed.options.push_back(OptionChip{
            .id = fmt::format("global-speed-{}", i),
            .label = std::string(kDefaultSpeedLabels[i]),
            .selected = std::abs(settings_.default_speed() - choice) < 0.001,
            .on_click = on_desktop(
                weak, [choice](Desktop& d) { d.settings_room().choose_default_speed(choice); }),
        });
    }
    rows.push_back(std::move(speed));

    using Mode = core::NextEpisodeMode;
    // The handlers pass a bool that choose_next_episode_mode turns back into the mode: false is
    // the queue, true the same podcast. The flag and the mode tested for `selected` must agree
    // within each chip.
    rows.push_back(SettingRow{
        "When episode ends",
        std::nullopt,
        {
            OptionChip{
                "global-next-0", "Play next in queue", settings_.next_episode_mode() == Mode::Queue,
                on_desktop(weak,
                           [](Desktop& d) { d.settings_room().choose_next_episode_mode(false); })},
            OptionChip{
                "global-next-1", "Play next from this podcast",
                settings_.next_episode_mode() == Mode::SamePodcast,
                on_desktop(weak,
                           [](Desktop& d) { d.settings_room().choose_next_episode_mode(true); })},
        },
    });

    using Policy = core::MediaKeyPolicy;
    // The description is the current status of the media controls rather than a fixed text. As in
    // the row above, the flag passed on stands for the second option.
    rows.push_back(SettingRow{
        "Media keys",
        playback_state().media_controls_status(),
        {
            OptionChip{
                "global-media-keys-0", "Skip \u00B130s / 15s",
                settings_.media_key_policy() == Policy::Skip,
                on_desktop(weak,
                           [](Desktop& d) { d.settings_room().choose_media_key_policy(false); })},
            OptionChip{
                "global-media-keys-1", "Next / previous in queue",
                settings_.media_key_policy() == Policy::Queue,
                on_desktop(weak,
                           [](Desktop& d) { d.settings_room().choose_media_key_policy(true); })},
        },
    });

    rows.push_back(SettingRow{
        "Level speech volume",
        "Raises quiet voices and holds back loud peaks. Shows can override this.",
        toggle_option_chips("global-level-speech", settings_.level_speech(),
                            [weak](bool on) {
                                if (const auto d = weak.lock())
                                    d->settings_room().toggle_level_speech(on);
                            }),
    });

    SettingRow country{"Charts country", std::nullopt, {}};
    // The code is copied into a string of its own for the handler to keep. When the stored country
    // is not in the list, no chip is selected.
    for (const ChartCountry& entry : CHART_COUNTRIES) {
        const std::string code(entry.code);
        country.options.push_back(OptionChip{
            .id = fmt::format("global-country-{}", code),
            .label = std::string(entry.name),
            .selected = settings_.directory_country() == code,
            .on_click = on_desktop(
                weak, [code](Desktop& d) { d.settings_room().choose_charts_country(code); }),
        });
    }
    rows.push_back(std::move(country));

    rows.push_back(SettingRow{
        "Search as you type",
        "Sends what you type to the podcast directory as you type.",
        toggle_option_chips("global-live-search", settings_.live_search_enabled(),
                            [weak](bool on) {
                                if (const auto d = weak.lock())
                                    d->settings_room().set_live_search(on);
                            }),
    });
    return rows;
}

namespace {

// The option a key press picks: with none selected, forward takes the first and backward the
// last; otherwise the next or previous one, and nothing at an end of the row.
std::optional<std::size_t> stepped_option(const std::vector<OptionChip>& options, bool forward) {
    // Without this, count - 1 below would wrap around to a huge index for an empty row.
    if (options.empty()) return std::nullopt;
    const std::size_t count = options.size();
    std::optional<std::size_t> current;
    // The first selected option counts, should more than one be marked.
    for (std::size_t i = 0; i < count; ++i) {
        if (options[i].selected) {
            current = i;
            break;
        }
    }
    if (!current) return forward ? 0 : count - 1;
    // For six options, index 4 moves on to 5, while from 5 the sum 6 is not below the count and
    // nothing is picked, so the row doesn't wrap around.
    if (forward) return *current + 1 < count ? std::optional(*current + 1) : std::nullopt;
    // Tested before subtracting, because the index is unsigned and 0 - 1 would not be negative.
    return *current > 0 ? std::optional(*current - 1) : std::nullopt;
}

}  // namespace

// A key press runs the picked chip's own click handler, so keyboard and pointer store a setting by
// the same path. The focus index also covers sync rows, library rows and the footer; those lie
// past the settings rows and are left alone here.
void SettingsRoom::change_setting(bool forward) {
    if (overlays_.settings_row() >= kSettingsRowCount) return;
    const auto rows = settings_rows();
    const auto& options = rows[overlays_.settings_row()].options;
    const auto picked = stepped_option(options, forward);
    if (!picked) return;
    if (options[*picked].on_click) options[*picked].on_click();
    desktop_.notify();
}

void SettingsRoom::change_show_setting(bool forward) {
    if (!lists_.selected_show()) return;
    // A copy, so that the id stays valid whatever the click handler below does to the selection.
    const std::string id = *lists_.selected_show();
    // The panel's settings step on from what it shows, which a change still being stored
    // leads.
    base::Result<core::ShowSettings> settings =
        lists_.show_settings() && lists_.show_settings()->first == id
            ? base::Result<core::ShowSettings>(lists_.show_settings()->second)
            : settings_.store().show_settings(id);
    if (!settings) {
        desktop_.report_error(fmt::format("Read show settings: {}", settings.error().to_string()));
        desktop_.notify();
        return;
    }
    // The rows come from the same settings value that was just chosen, so the step is counted from
    // the option marked in it. The number of rows is only known after building them, hence the
    // bounds check against the list itself.
    const auto rows = render_show_settings(id, *settings, settings_.level_speech());
    if (lists_.show_settings_row() >= rows.size()) return;
    const auto& options = rows[lists_.show_settings_row()].options;
    const auto picked = stepped_option(options, forward);
    if (!picked) return;
    if (options[*picked].on_click) options[*picked].on_click();
    desktop_.notify();
}

// Common path of the settings stored per library: `write` stores the value, `note` puts it in the
// record, and `after` is optional and runs once the outcome is known. `what` opens the error
// message if storing fails. The values should be captured by copy, since the functions may run
// after the caller has returned.
void SettingsRoom::write_setting(std::string what, std::function<base::Status(core::Store&)> write,
                                 std::function<void(SettingsRecord&)> note,
                                 std::function<void(Desktop&, const base::Status&)> after) {
    // The path taken at the time of the choice ties the change to that library. If another one is
    // opened before the write is done, both callbacks below notice the difference and leave its
    // record alone.
    const std::filesystem::path database = settings_.database_path();
    // The record shows the chosen value at once, and again over settings read before the write
    // was stored; never over another library's.
    auto show = [database, note](Desktop& d) {
        // `note` may run more than once, so it should only set the value and not toggle or add to
        // it.
        SettingsRoom& room = d.settings_room();
        if (room.settings_.database_path() == database) note(room.settings_);
    };
    auto done = [what = std::move(what), database, after = std::move(after)](
                    Desktop& d, const base::Status& stored) {
        // The error is reported even when another library has been opened meanwhile; only the
        // rereading depends on the library still being the same.
        if (!stored) {
            d.report_error(fmt::format("{}: {}", what, stored.error().to_string()));
            // The record shows what the library holds again.
            SettingsRoom& room = d.settings_room();
            if (room.settings_.database_path() == database) room.show_stored_settings();
        }
        // Runs after failures too and whichever library is open, so the callback has to look at
        // the status itself.
        if (after) after(d, stored);
    };
    desktop_.library_room().write_person_change(database, std::move(write), std::move(show),
                                                std::move(done));
}

// Each value is read on its own: a failed read leaves that setting in the record as it is and
// doesn't stop the others.
void SettingsRoom::show_stored_settings() {
    core::Store& store = settings_.store();
    if (auto speed = store.default_speed()) settings_.note_default_speed(*speed);
    if (auto mode = store.next_episode_mode()) settings_.note_next_episode_mode(*mode);
    if (auto policy = store.media_key_policy()) settings_.note_media_key_policy(*policy);
    if (auto live = store.live_search_enabled()) settings_.note_live_search(*live);
    if (auto level = store.setting_flag(core::setting_keys::level_speech))
        settings_.note_level_speech(*level);
    // The country is handled apart because changing it also resets the browse view; doing that for
    // an equal value would drop a chart that is still right. The record is updated first, so that
    // it already holds the new country when the view is told.
    if (auto country = store.directory_country();
        country && *country != settings_.directory_country()) {
        settings_.note_directory_country(std::move(*country));
        desktop_.browse_room().change_country();
    }
    // Changes of the person's still on their way show over what was read.
    desktop_.library_room().show_pending_person_changes();
}

void SettingsRoom::choose_default_speed(double speed) {
    write_setting(
        "Save default speed",
        [speed](core::Store& store) { return store.set_default_speed(speed); },
        [speed](SettingsRecord& record) { record.note_default_speed(speed); });
}

// The flag is turned into the mode before the lambdas are made, so the store and the record are
// given the same value.
void SettingsRoom::choose_next_episode_mode(bool same_podcast) {
    const auto mode =
        same_podcast ? core::NextEpisodeMode::SamePodcast : core::NextEpisodeMode::Queue;
    write_setting(
        "Save playback preference",
        [mode](core::Store& store) { return store.set_next_episode_mode(mode); },
        [mode](SettingsRecord& record) { record.note_next_episode_mode(mode); });
}

void SettingsRoom::choose_media_key_policy(bool queue) {
    const auto policy = queue ? core::MediaKeyPolicy::Queue : core::MediaKeyPolicy::Skip;
    write_setting(
        "Save media key preference",
        [policy](core::Store& store) { return store.set_media_key_policy(policy); },
        [policy](SettingsRecord& record) { record.note_media_key_policy(policy); });
}

void SettingsRoom::choose_charts_country(const std::string& code) {
    // Must be worked out before write_setting, which puts the new code into the record at once.
    // Going from "se" to "us", a comparison made afterwards would find "us" on both sides and
    // leave the old chart standing.
    const bool changed = code != settings_.directory_country();
    write_setting(
        "Save charts country",
        [code](core::Store& store) { return store.set_directory_country(code); },
        [code](SettingsRecord& record) { record.note_directory_country(code); });
    // A chart of the old country still on its way is dropped, and the shown one goes.
    if (changed) desktop_.browse_room().change_country();
}

void SettingsRoom::set_live_search(bool on) {
    write_setting(
        "Save search preference",
        [on](core::Store& store) { return store.set_live_search_enabled(on); },
        [on](SettingsRecord& record) { record.note_live_search(on); });
    // A search-as-you-type run still waiting for its pause must not fire.
    if (!on) desktop_.search_room().drop_waiting_live_search();
}

void SettingsRoom::toggle_level_speech(bool on) {
    write_setting(
        "Save speech levelling",
        [on](core::Store& store) {
            return store.set_setting_flag(core::setting_keys::level_speech, on);
        },
        [on](SettingsRecord& record) { record.note_level_speech(on); },
        // The audio engine reads the switch from the library once it is stored.
        [](Desktop& d, const base::Status& stored) {
            // After a failed write the library still holds the old switch, so there is nothing new
            // for the engine to read.
            if (stored) d.player_room().reload_player_audio();
        });
    // Shown straight away without waiting for the write; a failure is reported separately by
    // write_setting.
    desktop_.status_room().set_notice(fmt::format("Level speech volume {}.", on ? "on" : "off"));
}

// Takes the values in a fixed order and stops at the first one missing. False therefore means a
// partial take: if next_episode_mode is absent, the speed and media key policy have already been
// noted, while the country and what follows keep their old values.
bool SettingsRoom::take_stored_settings(LibrarySnapshot& snapshot) {
    if (!snapshot.default_speed) return false;
    settings_.note_default_speed(*snapshot.default_speed);
    if (!snapshot.media_key_policy) return false;
    settings_.note_media_key_policy(*snapshot.media_key_policy);
    if (!snapshot.next_episode_mode) return false;
    settings_.note_next_episode_mode(*snapshot.next_episode_mode);
    if (!snapshot.directory_country) return false;
    // Moves the text out of the snapshot, so the caller must not read the country from it
    // afterwards.
    settings_.note_directory_country(std::move(*snapshot.directory_country));
    if (!snapshot.live_search_enabled) return false;
    settings_.note_live_search(*snapshot.live_search_enabled);
    if (!snapshot.audio_defaults) return false;
    // The two audio defaults arrive as one value and are noted together, so the record never holds
    // one from this snapshot without the other.
    settings_.note_audio_defaults(snapshot.audio_defaults->level_speech,
                                  snapshot.audio_defaults->shorten_pauses);
    return true;
}

}  // namespace quillora::desktop
