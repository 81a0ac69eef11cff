// The playback commands: every surface of the window (keys, menus, the player bar, the sleep-timer
// menu, the detail's times, the media keys) controls the audio engine through these. Each reads
// the root view's copy of the last snapshot, sends at most one command, reports a failure on the
// error line and asks for a redraw; none waits for the engine.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "detail_views.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/player/media_command.hpp"
#include "quillora/player/sleep.hpp"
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

std::optional<std::filesystem::path> Desktop::player_database_path() const {
    if (!playback_state_.playback_library_id()) return std::nullopt;
    if (*playback_state_.playback_library_id() == settings_state_.current_library_id())
        return settings_state_.database_path();
    for (const core::LibraryEntry& entry : settings_state_.libraries().libraries) {
        if (entry.id == *playback_state_.playback_library_id()) return entry.path;
    }
    return std::nullopt;
}

void Desktop::engine_sync_finished() {
    if (playback_state_.player()) (void)playback_state_.player()->sync_finished();
}

bool Desktop::pause_playback() {
    return playback_state_.player() && playback_state_.player()->pause();
}

base::Status Desktop::play_handed_over(const std::filesystem::path& library,
                                       const player::handoff::HandoffStart& start) {
    const core::LibraryEntry* bound = nullptr;
    if (playback_state_.playback_library_id()) {
        for (const core::LibraryEntry& entry : settings_state_.libraries().libraries) {
            if (entry.id == *playback_state_.playback_library_id()) bound = &entry;
        }
    }
    const auto same_file = [](const std::filesystem::path& a, const std::filesystem::path& b) {
        return player::handoff::HandoffIdentity{a}.same_as(player::handoff::HandoffIdentity{b});
    };
    if (!(bound && same_file(bound->path, library) && playback_state_.player())) {
        // The player belongs to another library (or there is none): one for the handed-over
        // library takes its place.
        playback_state_.stop_engine();
        auto started =
            environment_.start_player
                ? environment_.start_player(library, playback_state_.sync_gate())
                : player::Player::with_sync_gate(library.string(), playback_state_.sync_gate());
        if (started) {
            playback_state_.start_engine(std::move(*started));
        } else {
            report_error(fmt::format("Start handoff: {}", started.error().to_string()));
        }
        playback_state_.note_playback_library(std::nullopt);
        for (const core::LibraryEntry& entry : settings_state_.libraries().libraries) {
            if (same_file(entry.path, library)) playback_state_.note_playback_library(entry.id);
        }
    }
    if (!playback_state_.player()) return base::Error("audio engine unavailable");
    return playback_state_.player()->play_from(
        start.request, static_cast<std::uint64_t>(start.presence.position_ms),
        start.presence.speed);
}

void Desktop::stop_player() {
    playback_state_.stop_engine();
    playback_state_.note_playback_library(std::nullopt);
}

void Desktop::ensure_player_for_open_library() {
    if (!playback_state_.player() ||
        playback_state_.playback_library_id() == settings_state_.current_library_id())
        return;
    // Dropping the engine saves its position in its own library and stops it.
    playback_state_.stop_engine();
    if (playback_state_.sync_gate()) playback_state_.sync_gate()->set_configured(sync_configured());
    auto started = environment_.start_player
                       ? environment_.start_player(settings_state_.database_path(),
                                                   playback_state_.sync_gate())
                       : player::Player::with_sync_gate(settings_state_.database_path().string(),
                                                        playback_state_.sync_gate());
    if (!started) {
        report_error(fmt::format("Restart audio engine: {}", started.error().to_string()));
        return;
    }
    playback_state_.start_engine(std::move(*started));
    playback_state_.note_playback_library(settings_state_.current_library_id());
}

void Desktop::sync_before_playing() {
    // The engine's start waits on the gate for the pass, so it loads the synced position.
    if (playback_state_.sync_gate() && playback_state_.sync_gate()->needs_sync() &&
        !sync_state_.sync_running() && !sync_state_.sync_blocked())
        sync_room().sync_now();
}

bool Desktop::listed_for_playing(const std::string& episode_id, ReloadDone start) {
    if (find_listing(library_lists_.episodes(), episode_id)) return true;
    // The read of every episode is under way; a search result or a page opened meanwhile may
    // name one that is not in yet.
    if (library_lists_.episodes_partial())
        workers_.wait_for_reload(workers_.full_reload_requested(), std::move(start));
    return false;
}

bool Desktop::play_episode(const std::string& episode_id) {
    // While another device of the library plays, the start goes to it as a takeover; playback
    // here then starts from the handoff side once that device has handed over.
    if (sync_room().request_takeover(episode_id, settings_state_.database_path())) return true;
    ensure_player_for_open_library();
    if (playback_state_.player())
        playback_state_.note_playback_library(settings_state_.current_library_id());
    const auto again = [episode_id](Desktop& d, const base::Status&) {
        (void)d.play_episode(episode_id);
    };
    if (!listed_for_playing(episode_id, again)) {
        notify();
        return false;
    }
    sync_before_playing();
    // The lists hold episodes without their notes; the engine takes the whole record.
    base::Status started = no_engine();
    if (playback_state_.player()) {
        auto episode = store().episode_by_id(episode_id);
        started = episode ? playback_state_.player()->play(std::move(*episode))
                          : base::Status(episode.error());
    }
    if (!started)
        status_room().replace_error(fmt::format("Start playback: {}", started.error().to_string()));
    request_visible_artwork();
    notify();
    return false;
}

void Desktop::play_episode_at(const std::string& episode_id, std::int64_t position_ms) {
    // A time clicked in the detail belongs to the open library: an engine on another library is
    // replaced first, so that no position lands there.
    ensure_player_for_open_library();
    if (playback_state_.player())
        playback_state_.note_playback_library(settings_state_.current_library_id());
    if (playback_state_.playback().episode_id == episode_id &&
        !playback_state_.playback().finished) {
        seek_to(position_ms);
        return;
    }
    const auto again = [episode_id, position_ms](Desktop& d, const base::Status&) {
        d.play_episode_at(episode_id, position_ms);
    };
    if (!listed_for_playing(episode_id, again)) return;
    base::Status started = no_engine();
    if (playback_state_.player()) {
        auto episode = store().episode_by_id(episode_id);
        if (episode) {
            const std::int64_t start = std::max<std::int64_t>(position_ms, 0);
            episode->position_ms = start;
            // The engine starts an unplayed episode where the library's checkpoint left it: the
            // chosen time becomes that checkpoint first. A failure here only costs the start its
            // place.
            const double speed =
                std::clamp(playback_state_.playback().episode_id ? playback_state_.playback().speed
                                                                 : settings_state_.default_speed(),
                           0.5, 3.0);
            (void)store().save_checkpoint(episode_id, kStartAtSession, start, speed);
            if (episode->played) (void)store().set_played(episode_id, false);
            started = playback_state_.player()->play(std::move(*episode));
        } else {
            started = episode.error();
        }
    }
    if (!started)
        status_room().replace_error(fmt::format("Start playback: {}", started.error().to_string()));
    notify();
}

void Desktop::toggle_play_pause() {
    if (playback_state_.playback().episode_id && !playback_state_.playback().finished) {
        // A resume takes playback over from another device that plays meanwhile.
        if (playback_state_.playback().paused) {
            if (sync_room().request_takeover_current_library(
                    *playback_state_.playback().episode_id))
                return;
            sync_before_playing();
        }
        base::Status sent = playback_state_.player() ? playback_state_.player()->toggle_pause()
                                                     : base::Status(no_engine());
        if (!sent)
            status_room().replace_error(fmt::format("Playback: {}", sent.error().to_string()));
        notify();
        return;
    }
    std::optional<std::string> next;
    if (!library_lists_.continue_listening().empty()) {
        next = library_lists_.continue_listening().front().id;
    } else if (!library_lists_.queue_ids().empty()) {
        next = library_lists_.queue_ids().front();
    } else if (playback_state_.playback().episode_id && playback_state_.playback().finished) {
        next = playback_state_.playback().episode_id;
    }
    if (next) play_episode(*next);
}

void Desktop::send_toggle_pause() {
    base::Status sent = playback_state_.player() ? playback_state_.player()->toggle_pause()
                                                 : base::Status(no_engine());
    if (!sent) status_room().replace_error(fmt::format("Playback: {}", sent.error().to_string()));
    notify();
}

void Desktop::skip_back() {
    // After the end the engine has nothing to move: the last quarter minute plays again from
    // where the skip lands, as a seek there would.
    if (playback_state_.playback().episode_id && playback_state_.playback().finished) {
        const auto duration =
            static_cast<std::int64_t>(playback_state_.playback().duration_ms.value_or(0));
        seek_to(duration + static_cast<std::int64_t>(kSkipBackSeconds * 1000));
        return;
    }
    base::Status sent = playback_state_.player()
                            ? playback_state_.player()->seek_by(kSkipBackSeconds)
                            : base::Status(no_engine());
    if (!sent) status_room().replace_error(fmt::format("Playback: {}", sent.error().to_string()));
    notify();
}

void Desktop::skip_forward() {
    // An episode that has ended has nothing after its end to skip to.
    if (playback_state_.playback().episode_id && playback_state_.playback().finished) {
        notify();
        return;
    }
    base::Status sent = playback_state_.player()
                            ? playback_state_.player()->seek_by(kSkipForwardSeconds)
                            : base::Status(no_engine());
    if (!sent) status_room().replace_error(fmt::format("Playback: {}", sent.error().to_string()));
    notify();
}

void Desktop::step_speed(bool faster) {
    const double s = playback_state_.playback().speed;
    double next = 1.0;
    if (faster) {
        const double t = s + kSpeedTolerance;
        next = t < 1.0 ? 1.0 : t < 1.25 ? 1.25 : t < 1.5 ? 1.5 : t < 2.0 ? 2.0 : 1.0;
    } else {
        const double t = s - kSpeedTolerance;
        next = t > 2.0 ? 2.0 : t > 1.5 ? 1.5 : t > 1.25 ? 1.25 : t > 1.0 ? 1.0 : 2.0;
    }
    base::Status sent = playback_state_.player() ? playback_state_.player()->set_speed(next)
                                                 : base::Status(no_engine());
    if (!sent) status_room().replace_error(fmt::format("Playback: {}", sent.error().to_string()));
    notify();
}

void Desktop::set_sleep_timer(std::optional<player::SleepChoice> choice) {
    base::Status sent = no_engine();
    if (playback_state_.player()) {
        if (choice && !player::sleep::is_offered(*choice)) {
            sent = base::Error("unsupported sleep timer length");
        } else {
            sent = playback_state_.player()->set_sleep_timer(choice);
        }
    }
    if (!sent) status_room().replace_error(fmt::format("Playback: {}", sent.error().to_string()));
    notify();
}

void Desktop::cycle_sleep_timer() {
    if (!playback_state_.playback().episode_id || playback_state_.playback().finished) return;
    const std::optional<player::SleepChoice> current =
        playback_state_.playback().sleep ? std::optional(playback_state_.playback().sleep->choice)
                                         : std::nullopt;
    const bool has_chapters =
        !loaded_chapters(detail(), *playback_state_.playback().episode_id).empty();
    set_sleep_timer(player::sleep::next_sleep_choice(current, has_chapters));
}

std::optional<std::string> Desktop::next_in_queue() const {
    if (library_lists_.queue_ids().empty()) return std::nullopt;
    const auto at =
        playback_state_.playback().episode_id
            ? std::find(library_lists_.queue_ids().begin(), library_lists_.queue_ids().end(),
                        *playback_state_.playback().episode_id)
            : library_lists_.queue_ids().end();
    if (at == library_lists_.queue_ids().end()) return library_lists_.queue_ids().front();
    if (at + 1 == library_lists_.queue_ids().end()) return std::nullopt;
    return *(at + 1);
}

std::optional<std::string> Desktop::previous_in_queue() const {
    if (library_lists_.queue_ids().empty() || !playback_state_.playback().episode_id)
        return std::nullopt;
    const auto at = std::find(library_lists_.queue_ids().begin(), library_lists_.queue_ids().end(),
                              *playback_state_.playback().episode_id);
    if (at == library_lists_.queue_ids().end() || at == library_lists_.queue_ids().begin())
        return std::nullopt;
    return *(at - 1);
}

void Desktop::handle_media_command(const player::MediaCommand& command) {
    using C = player::MediaCommand;
    if (std::holds_alternative<C::Toggle>(command.change)) {
        toggle_play_pause();
        return;
    }
    if (std::holds_alternative<C::Play>(command.change)) {
        // Play while playing leaves playback here as it is, but takes it over from another
        // device that plays too.
        if (playback_state_.playback().paused || !playback_state_.playback().episode_id ||
            playback_state_.playback().finished) {
            toggle_play_pause();
        } else {
            (void)sync_room().request_takeover_current_library(
                *playback_state_.playback().episode_id);
        }
        return;
    }
    if (!playback_state_.player()) return;
    const bool queue_policy = settings_state_.media_key_policy() == core::MediaKeyPolicy::Queue;
    auto handled =
        player::media_controls::apply_basic(command, *playback_state_.player(), queue_policy);
    if (!handled) {
        report_error(fmt::format("Media key: {}", handled.error().to_string()));
        notify();
        return;
    }
    if (*handled) return;
    if (std::holds_alternative<C::Next>(command.change)) {
        if (const auto target = next_in_queue()) play_episode(*target);
    } else if (std::holds_alternative<C::Previous>(command.change)) {
        if (const auto target = previous_in_queue()) play_episode(*target);
    } else if (std::holds_alternative<C::Stop>(command.change) &&
               !playback_state_.playback().paused) {
        send_toggle_pause();
    }
}

}  // namespace quillora::desktop
