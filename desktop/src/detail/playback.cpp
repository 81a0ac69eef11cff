// The playback commands: every surface of the window (keys, menus, the player bar, the sleep-timer
// menu, the detail's times, the media keys) controls the audio engine through these. Each reads
// the room's copy of the last snapshot, sends at most one command, reports a failure on the
// error line and asks for a redraw; none waits for the engine.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <variant>

#include "detail_views.hpp"
#include "library/library_room.hpp"
#include "player_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/player/media_command.hpp"
#include "quillora/player/sleep.hpp"
#include "root/artwork_service.hpp"
#include "root/status_room.hpp"
#include "sync/sync_room.hpp"

namespace quillora::desktop {

namespace {

constexpr double kSkipBackSeconds = -15.0;
constexpr double kSkipForwardSeconds = 30.0;
constexpr double kSpeedTolerance = 0.01;
// The listening session of a start at a chosen time, as a replay from the seek bar has it.
constexpr std::string_view kStartAtSession = "seek-replay";

const core::EpisodeListing* find_listing(const ListedEpisodes& episodes, const std::string& id) {
    return episodes.find(id);
}

base::Error no_engine() {
    return base::Error("audio engine is unavailable");
}

}  // namespace

std::optional<std::filesystem::path> PlayerRoom::player_database_path() const {
    if (!playback_.playback_library_id()) return std::nullopt;
    if (*playback_.playback_library_id() == settings_.current_library_id())
        return settings_.database_path();
    for (const core::LibraryEntry& entry : settings_.libraries().libraries) {
        if (entry.id == *playback_.playback_library_id()) return entry.path;
    }
    return std::nullopt;
}

void PlayerRoom::engine_sync_finished() {
    if (playback_.player()) (void)playback_.player()->sync_finished();
}

bool PlayerRoom::pause_playback() {
    return playback_.player() && playback_.player()->pause();
}

base::Status PlayerRoom::play_handed_over(const std::filesystem::path& library,
                                          const player::handoff::HandoffStart& start) {
    const core::LibraryEntry* bound = nullptr;
    if (playback_.playback_library_id()) {
        for (const core::LibraryEntry& entry : settings_.libraries().libraries) {
            if (entry.id == *playback_.playback_library_id()) bound = &entry;
        }
    }
    const auto same_file = [](const std::filesystem::path& a, const std::filesystem::path& b) {
        return player::handoff::HandoffIdentity{a}.same_as(player::handoff::HandoffIdentity{b});
    };
    if (!(bound && same_file(bound->path, library) && playback_.player())) {
        // The player belongs to another library (or there is none): one for the handed-over
        // library takes its place.
        playback_.stop_engine();
        auto started = start_player_on(library);
        if (started) {
            playback_.start_engine(std::move(*started));
        } else {
            desktop_.report_error(fmt::format("Start handoff: {}", started.error().to_string()));
        }
        playback_.note_playback_library(std::nullopt);
        for (const core::LibraryEntry& entry : settings_.libraries().libraries) {
            if (same_file(entry.path, library)) playback_.note_playback_library(entry.id);
        }
    }
    if (!playback_.player()) return base::Error("audio engine unavailable");
    return playback_.player()->play_from(start.request,
                                         static_cast<std::uint64_t>(start.presence.position_ms),
                                         start.presence.speed);
}

void PlayerRoom::stop_player() {
    playback_.stop_engine();
    playback_.note_playback_library(std::nullopt);
}

void PlayerRoom::ensure_player_for_open_library() {
    if (!playback_.player() || playback_.playback_library_id() == settings_.current_library_id())
        return;
    // Dropping the engine saves its position in its own library and stops it.
    playback_.stop_engine();
    if (playback_.sync_gate()) playback_.sync_gate()->set_configured(sync_.sync_status().signed_in);
    auto started = start_player_on(settings_.database_path());
    if (!started) {
        desktop_.report_error(fmt::format("Restart audio engine: {}", started.error().to_string()));
        return;
    }
    playback_.start_engine(std::move(*started));
    playback_.note_playback_library(settings_.current_library_id());
}

void PlayerRoom::sync_before_playing() {
    // The engine's start waits on the gate for the pass, so it loads the synced position.
    if (playback_.sync_gate() && playback_.sync_gate()->needs_sync() && !sync_.sync_running() &&
        !sync_.sync_blocked())
        desktop_.sync_room().sync_now();
}

bool PlayerRoom::listed_for_playing(const std::string& episode_id,
                                    std::function<void(Desktop&, const base::Status&)> start) {
    if (find_listing(lists_.episodes(), episode_id)) return true;
    // The read of every episode is under way; a search result or a page opened meanwhile may
    // name one that is not in yet.
    if (lists_.episodes_partial())
        desktop_.library_room().when_every_episode_listed(std::move(start));
    return false;
}

bool PlayerRoom::play_episode(const std::string& episode_id) {
    // While another device of the library plays, the start goes to it as a takeover; playback
    // here then starts from the handoff side once that device has handed over.
    if (desktop_.sync_room().request_takeover(episode_id, settings_.database_path())) return true;
    ensure_player_for_open_library();
    if (playback_.player()) playback_.note_playback_library(settings_.current_library_id());
    const auto again = [episode_id](Desktop& d, const base::Status&) {
        (void)d.player_room().play_episode(episode_id);
    };
    if (!listed_for_playing(episode_id, again)) {
        desktop_.notify();
        return false;
    }
    sync_before_playing();
    // The lists hold episodes without their notes; the engine takes the whole record.
    base::Status started = no_engine();
    if (playback_.player()) {
        auto episode = desktop_.store().episode_by_id(episode_id);
        started =
            episode ? playback_.player()->play(std::move(*episode)) : base::Status(episode.error());
    }
    if (!started)
        desktop_.status_room().replace_error(
            fmt::format("Start playback: {}", started.error().to_string()));
    desktop_.artwork().request_visible_artwork();
    desktop_.notify();
    return false;
}

void PlayerRoom::play_episode_at(const std::string& episode_id, std::int64_t position_ms) {
    // A time clicked in the detail belongs to the open library: an engine on another library is
    // replaced first, so that no position lands there.
    ensure_player_for_open_library();
    if (playback_.player()) playback_.note_playback_library(settings_.current_library_id());
    if (playback_.playback().episode_id == episode_id && !playback_.playback().finished) {
        seek_to(position_ms);
        return;
    }
    const auto again = [episode_id, position_ms](Desktop& d, const base::Status&) {
        d.player_room().play_episode_at(episode_id, position_ms);
    };
    if (!listed_for_playing(episode_id, again)) return;
    if (!playback_.player()) {
        desktop_.status_room().replace_error(
            fmt::format("Start playback: {}", no_engine().to_string()));
        desktop_.notify();
        return;
    }
    auto episode = desktop_.store().episode_by_id(episode_id);
    if (!episode) {
        desktop_.status_room().replace_error(
            fmt::format("Start playback: {}", episode.error().to_string()));
        desktop_.notify();
        return;
    }
    const std::int64_t start = std::max<std::int64_t>(position_ms, 0);
    episode->position_ms = start;
    const bool played = episode->played;
    const double speed = std::clamp(
        playback_.playback().episode_id ? playback_.playback().speed : settings_.default_speed(),
        0.5, 3.0);
    // The engine starts an unplayed episode where the library's checkpoint left it: the chosen
    // time becomes that checkpoint first, on the person's writer, and playback starts once it is
    // written. A played episode is marked unplayed before, in the same transaction: with sync on
    // the mark ends its listening sessions and takes the library's position row with them. A
    // failure is told and only costs the start its place. The room lives as long as the window,
    // whose writer runs `done` only while it is there.
    const std::filesystem::path database = settings_.database_path();
    desktop_.library_room().write_person_change(
        database,
        [episode_id, start, speed, played](core::Store& target) -> base::Status {
            QUILLORA_TRY(auto transaction,
                         target.transaction(core::sqlite::TransactionMode::Immediate));
            if (played) QUILLORA_CHECK(target.set_played(episode_id, false));
            QUILLORA_CHECK(target.save_checkpoint(episode_id, kStartAtSession, start, speed));
            return transaction.commit();
        },
        [episode_id, played](Desktop& d) {
            if (played)
                d.library_room().patch_listed(episode_id,
                                              [](core::EpisodeListing& e) { e.played = false; });
        },
        [this, episode = std::move(*episode), database](Desktop&, const base::Status& saved) {
            if (!saved) {
                desktop_.report_error(
                    fmt::format("Save start position: {}", saved.error().to_string()));
            }
            // A library switched to meanwhile has an engine of its own: the start is dropped.
            if (settings_.database_path() != database) return;
            base::Status started = no_engine();
            if (playback_.player()) started = playback_.player()->play(episode);
            if (!started) {
                desktop_.status_room().replace_error(
                    fmt::format("Start playback: {}", started.error().to_string()));
            }
        });
}

void PlayerRoom::toggle_play_pause() {
    if (playback_.playback().episode_id && !playback_.playback().finished) {
        // A resume takes playback over from another device that plays meanwhile.
        if (playback_.playback().paused) {
            if (desktop_.sync_room().request_takeover_current_library(
                    *playback_.playback().episode_id))
                return;
            sync_before_playing();
        }
        base::Status sent =
            playback_.player() ? playback_.player()->toggle_pause() : base::Status(no_engine());
        if (!sent)
            desktop_.status_room().replace_error(
                fmt::format("Playback: {}", sent.error().to_string()));
        desktop_.notify();
        return;
    }
    std::optional<std::string> next;
    if (!lists_.continue_listening().empty()) {
        next = lists_.continue_listening().front().id;
    } else if (!lists_.queue_ids().empty()) {
        next = lists_.queue_ids().front();
    } else if (playback_.playback().episode_id && playback_.playback().finished) {
        next = playback_.playback().episode_id;
    }
    if (next) play_episode(*next);
}

void PlayerRoom::send_toggle_pause() {
    base::Status sent =
        playback_.player() ? playback_.player()->toggle_pause() : base::Status(no_engine());
    if (!sent)
        desktop_.status_room().replace_error(fmt::format("Playback: {}", sent.error().to_string()));
    desktop_.notify();
}

void PlayerRoom::skip_back() {
    // After the end the engine has nothing to move: the last quarter minute plays again from
    // where the skip lands, as a seek there would.
    if (playback_.playback().episode_id && playback_.playback().finished) {
        const auto duration =
            static_cast<std::int64_t>(playback_.playback().duration_ms.value_or(0));
        seek_to(duration + static_cast<std::int64_t>(kSkipBackSeconds * 1000));
        return;
    }
    base::Status sent = playback_.player() ? playback_.player()->seek_by(kSkipBackSeconds)
                                           : base::Status(no_engine());
    if (!sent)
        desktop_.status_room().replace_error(fmt::format("Playback: {}", sent.error().to_string()));
    desktop_.notify();
}

void PlayerRoom::skip_forward() {
    // An episode that has ended has nothing after its end to skip to.
    if (playback_.playback().episode_id && playback_.playback().finished) {
        desktop_.notify();
        return;
    }
    base::Status sent = playback_.player() ? playback_.player()->seek_by(kSkipForwardSeconds)
                                           : base::Status(no_engine());
    if (!sent)
        desktop_.status_room().replace_error(fmt::format("Playback: {}", sent.error().to_string()));
    desktop_.notify();
}

void PlayerRoom::step_speed(bool faster) {
    const double s = playback_.playback().speed;
    double next = 1.0;
    if (faster) {
        const double t = s + kSpeedTolerance;
        next = t < 1.0 ? 1.0 : t < 1.25 ? 1.25 : t < 1.5 ? 1.5 : t < 2.0 ? 2.0 : 1.0;
    } else {
        const double t = s - kSpeedTolerance;
        next = t > 2.0 ? 2.0 : t > 1.5 ? 1.5 : t > 1.25 ? 1.25 : t > 1.0 ? 1.0 : 2.0;
    }
    base::Status sent =
        playback_.player() ? playback_.player()->set_speed(next) : base::Status(no_engine());
    if (!sent)
        desktop_.status_room().replace_error(fmt::format("Playback: {}", sent.error().to_string()));
    desktop_.notify();
}

void PlayerRoom::set_sleep_timer(std::optional<player::SleepChoice> choice) {
    base::Status sent = no_engine();
    if (playback_.player()) {
        if (choice && !player::sleep::is_offered(*choice)) {
            sent = base::Error("unsupported sleep timer length");
        } else {
            sent = playback_.player()->set_sleep_timer(choice);
        }
    }
    if (!sent)
        desktop_.status_room().replace_error(fmt::format("Playback: {}", sent.error().to_string()));
    desktop_.notify();
}

void PlayerRoom::cycle_sleep_timer() {
    if (!playback_.playback().episode_id || playback_.playback().finished) return;
    const std::optional<player::SleepChoice> current =
        playback_.playback().sleep ? std::optional(playback_.playback().sleep->choice)
                                   : std::nullopt;
    const bool has_chapters = !loaded_chapters(*detail_, *playback_.playback().episode_id).empty();
    set_sleep_timer(player::sleep::next_sleep_choice(current, has_chapters));
}

std::optional<std::string> PlayerRoom::next_in_queue() const {
    if (lists_.queue_ids().empty()) return std::nullopt;
    const auto at = playback_.playback().episode_id
                        ? std::find(lists_.queue_ids().begin(), lists_.queue_ids().end(),
                                    *playback_.playback().episode_id)
                        : lists_.queue_ids().end();
    if (at == lists_.queue_ids().end()) return lists_.queue_ids().front();
    if (at + 1 == lists_.queue_ids().end()) return std::nullopt;
    return *(at + 1);
}

std::optional<std::string> PlayerRoom::previous_in_queue() const {
    if (lists_.queue_ids().empty() || !playback_.playback().episode_id) return std::nullopt;
    const auto at = std::find(lists_.queue_ids().begin(), lists_.queue_ids().end(),
                              *playback_.playback().episode_id);
    if (at == lists_.queue_ids().end() || at == lists_.queue_ids().begin()) return std::nullopt;
    return *(at - 1);
}

void PlayerRoom::handle_media_command(const player::MediaCommand& command) {
    using C = player::MediaCommand;
    if (std::holds_alternative<C::Toggle>(command.change)) {
        toggle_play_pause();
        return;
    }
    if (std::holds_alternative<C::Play>(command.change)) {
        // Play while playing leaves playback here as it is, but takes it over from another
        // device that plays too.
        if (playback_.playback().paused || !playback_.playback().episode_id ||
            playback_.playback().finished) {
            toggle_play_pause();
        } else {
            (void)desktop_.sync_room().request_takeover_current_library(
                *playback_.playback().episode_id);
        }
        return;
    }
    if (!playback_.player()) return;
    const bool queue_policy = settings_.media_key_policy() == core::MediaKeyPolicy::Queue;
    auto handled = player::media_controls::apply_basic(command, *playback_.player(), queue_policy);
    if (!handled) {
        desktop_.report_error(fmt::format("Media key: {}", handled.error().to_string()));
        desktop_.notify();
        return;
    }
    if (*handled) return;
    if (std::holds_alternative<C::Next>(command.change)) {
        if (const auto target = next_in_queue()) play_episode(*target);
    } else if (std::holds_alternative<C::Previous>(command.change)) {
        if (const auto target = previous_in_queue()) play_episode(*target);
    } else if (std::holds_alternative<C::Stop>(command.change) && !playback_.playback().paused) {
        send_toggle_pause();
    }
}

}  // namespace quillora::desktop
