// Playback handoff in the window: the handoff client thread of the library whose playback is handed
// over, started while that library is signed in to sync and stopped when the library, the account
// or the sign-in changes; the poll's part (the handoff state every 5 s, pause requests of other
// devices obeyed, this device's presence reported, handed-over playback started); "Continue here"
// and takeovers; and the last not-playing report when the application quits or the window goes.
// Nothing here waits on the network: the handoff thread does the requests.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <utility>
#include <variant>

#include "quillora/base/thread.hpp"
#include "quillora/core/sync_client/token_store.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/player/handoff_presence.hpp"
#include "root/status_room.hpp"

namespace quillora::desktop {

namespace {

namespace handoff = player::handoff;

constexpr std::string_view kContinuingHere = "Continuing here\u2026";

// Whether two database paths name the same file, as a handoff identity compares them.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    return handoff::HandoffIdentity{a}.same_as(handoff::HandoffIdentity{b});
}

void detach(std::optional<std::thread> thread) {
    if (thread && thread->joinable()) thread->detach();
}

}  // namespace

// ---- the thread of the handed-over library ----

std::optional<std::thread> Desktop::take_now_playing(const player::Playback& snapshot,
                                                     bool final_report) {
    return handoff::take_now_playing(this->sync_state_.handoff_machine(), snapshot, final_report);
}

bool Desktop::ensure_handoff_client(const std::optional<std::filesystem::path>& library) {
    if (!sync_state_.sync_status().signed_in) {
        bool any_token = false;
        for (const core::LibraryEntry& entry : settings_state_.libraries().libraries) {
            if (sync_state_.tokens()->has_token(entry.path)) {
                any_token = true;
                break;
            }
        }
        if (!any_token) {
            detach(take_now_playing(playback_state_.playback(), false));
            sync_state_.note_handoff_signed_out(std::nullopt);
            sync_state_.close_handoff_store();
            return false;
        }
    }

    // The library: the one asked for; the one of the running thread while it prepares a start;
    // the one the player plays; else the open one.
    std::filesystem::path path = settings_state_.database_path();
    if (library) {
        path = *library;
    } else if (this->sync_state_.handoff().handoff_pending && this->sync_state_.handoff().handoff) {
        path = this->sync_state_.handoff().handoff->identity.database;
    } else if (const core::LibraryEntry* entry = player_library()) {
        path = entry->path;
    }

    if (!sync_state_.handoff_store() || !same_file(*sync_state_.handoff_store_path(), path)) {
        sync_state_.close_handoff_store();
        auto opened = core::Store::open_existing(path);
        if (!opened) {
            detach(take_now_playing(playback_state_.playback(), false));
            return false;
        }
        sync_state_.keep_handoff_store(path, std::move(*opened));
    }
    auto status = sync_state_.handoff_store()->sync_status(*sync_state_.tokens(), path);
    if (!status) {
        detach(take_now_playing(playback_state_.playback(), false));
        return false;
    }

    if (!status->signed_in || !status->server_url) {
        detach(take_now_playing(playback_state_.playback(), false));
        if (!sync_state_.sync_status().signed_in) sync_state_.note_handoff_signed_out(std::nullopt);
        return false;
    }
    handoff::HandoffIdentity identity{path, status->device_id, *status->server_url,
                                      status->library_id};
    if (sync_state_.handoff_signed_out() && sync_state_.handoff_signed_out()->same_as(identity))
        return false;
    if (this->sync_state_.handoff().handoff &&
        this->sync_state_.handoff().handoff->identity.same_as(identity))
        return true;

    // Another library or account: the old thread publishes this device's last presence.
    detach(take_now_playing(playback_state_.playback(), true));
    auto client = sync_state_.handoff_store()->handoff_client(*sync_state_.tokens(), path);
    if (!client || !*client) return false;
    try {
        this->sync_state_.handoff_machine().handoff.emplace(
            handoff::spawn_handoff_thread(std::move(**client), std::move(identity)));
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "Playback handoff: could not start its thread: %s\n", error.what());
        return false;
    }
    return true;
}

const core::LibraryEntry* Desktop::player_library() const {
    if (!playback_state_.playback_library_id()) return nullptr;
    for (const core::LibraryEntry& entry : settings_state_.libraries().libraries) {
        if (entry.id == *playback_state_.playback_library_id()) return &entry;
    }
    return nullptr;
}

// ---- the poll ----

bool Desktop::handle_handoff_events() {
    if (!ensure_handoff_client()) return false;
    bool changed = false;

    while (this->sync_state_.handoff().handoff) {
        auto event = this->sync_state_.handoff_machine().handoff->events.try_recv();
        if (!event) break;
        changed |=
            std::visit([this](auto& answer) { return apply_handoff_event(answer); }, event->kind);
    }

    // The state poll.
    if (this->sync_state_.handoff().handoff &&
        handoff::take_state_turn(this->sync_state_.handoff_machine(), now())) {
        (void)this->sync_state_.handoff_machine().handoff->send(
            handoff::HandoffRequest{handoff::HandoffRequest::State{}});
    }
    if (this->sync_state_.handoff().handoff_pending) return changed;

    // This device's presence.
    const player::Playback snapshot =
        playback_state_.player() ? playback_state_.player()->snapshot() : player::Playback{};
    core::Store* store = sync_state_.handoff_store();
    const handoff::PresenceTurn turn =
        handoff::presence_turn(this->sync_state_.handoff_machine(), snapshot, now(), store);
    for (const auto& presence : turn.reports) {
        if (this->sync_state_.handoff().handoff) {
            (void)this->sync_state_.handoff_machine().handoff->send(
                handoff::HandoffRequest{handoff::HandoffRequest::Report{presence}});
        }
    }
    return changed || turn.changed;
}

bool Desktop::apply_handoff_event(handoff::HandoffEvent::State& answer) {
    if (!answer.result) {
        this->sync_state_.handoff_machine().handoff_state_in_flight = false;
        report_handoff_failure(answer.result.error());
        return true;
    }
    const auto& state = *answer.result;
    const auto offered_before = this->sync_state_.handoff().handoff_now_playing;
    handoff::note_state(this->sync_state_.handoff_machine(), state);
    bool changed = offered_before != this->sync_state_.handoff().handoff_now_playing;
    if (const auto request =
            handoff::pause_to_obey(this->sync_state_.handoff(), state, playback_state_.playback());
        request && playback_state_.player()) {
        if (playback_state_.player()->pause()) {
            status_room().set_notice(
                handoff::note_pause_obeyed(this->sync_state_.handoff_machine(), *request));
            changed = true;
        }
    }
    return changed;
}

bool Desktop::apply_handoff_event(handoff::HandoffEvent::Reported& answer) {
    if (answer.result) return false;
    this->sync_state_.handoff_machine().handoff_report_wanted = true;
    report_handoff_failure(answer.result.error());
    return true;
}

bool Desktop::apply_handoff_event(handoff::HandoffEvent::Started& answer) {
    if (!answer.result) {
        const handoff::SyncError& error = answer.result.error();
        const std::string text = fmt::format("Couldn't continue here: {}", error.message);
        if (status_lines().notice() == kContinuingHere) status_room().set_notice(text);
        if (error.kind == handoff::SyncErrorKind::SignedOut) {
            stop_handoff_signed_out();
        } else if (answer.number == this->sync_state_.handoff().handoff_pending) {
            this->sync_state_.handoff_machine().handoff_pending.reset();
            status_room().set_notice(text);
        }
        return true;
    }
    handoff::HandoffStart& start = *answer.result;
    if (answer.number != this->sync_state_.handoff().handoff_pending) {
        // A later request replaced this one: its new session ends before it began.
        if (this->sync_state_.handoff().handoff) {
            (void)this->sync_state_.handoff_machine().handoff->send(
                handoff::stale_start_report(start));
        }
        return false;
    }
    start_handed_over(start);
    return true;
}

void Desktop::report_handoff_failure(const handoff::SyncError& error) {
    std::fprintf(stderr, "%s\n", handoff::failure_line(error).c_str());
    if (error.kind == handoff::SyncErrorKind::SignedOut) stop_handoff_signed_out();
}

void Desktop::stop_handoff_signed_out() {
    if (this->sync_state_.handoff().handoff)
        sync_state_.note_handoff_signed_out(this->sync_state_.handoff().handoff->identity);
    detach(take_now_playing(playback_state_.playback(), false));
}

void Desktop::start_handed_over(const handoff::HandoffStart& start) {
    const std::filesystem::path library = this->sync_state_.handoff().handoff->identity.database;
    handoff::begin_handover(this->sync_state_.handoff_machine(), start, now());
    if (status_lines().notice() == kContinuingHere) status_room().clear_notice();

    const core::LibraryEntry* bound = player_library();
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

    base::Status played = base::Error("audio engine unavailable");
    if (playback_state_.player()) {
        played = playback_state_.player()->play_from(
            start.request, static_cast<std::uint64_t>(start.presence.position_ms),
            start.presence.speed);
    }
    if (!played) {
        handoff::HandoffRequest withdrawn =
            handoff::handover_failed(this->sync_state_.handoff_machine());
        if (this->sync_state_.handoff().handoff)
            (void)this->sync_state_.handoff_machine().handoff->send(std::move(withdrawn));
        report_error(fmt::format("Start handoff: {}", played.error().to_string()));
    }
    if (same_file(library, settings_state_.database_path())) {
        reload(report_reload_failure("Load library"));
    }
}

// ---- what is offered, and the requests that start playback here ----

const core::sync_client::handoff::NowPlaying* Desktop::handoff_offer() const {
    if (!this->sync_state_.handoff().handoff) return nullptr;
    const bool token =
        sync_state_.tokens()->has_token(this->sync_state_.handoff().handoff->identity.database);
    return handoff::handoff_offer(this->sync_state_.handoff(), token);
}

void Desktop::continue_here() {
    if (!ensure_handoff_client()) return;
    const bool token =
        sync_state_.tokens()->has_token(this->sync_state_.handoff().handoff->identity.database);
    auto request = handoff::continue_here_request(this->sync_state_.handoff_machine(), token);
    if (!request) return;
    status_room().set_notice(std::string(kContinuingHere));
    send_handoff_request(std::move(*request));
}

void Desktop::send_handoff_request(handoff::HandoffRequest request) {
    if (this->sync_state_.handoff().handoff)
        (void)this->sync_state_.handoff_machine().handoff->send(std::move(request));
    notify();
}

bool Desktop::request_takeover(const std::string& episode_id,
                               const std::filesystem::path& library) {
    const core::LibraryEntry* bound = player_library();
    const bool same_library = bound && same_file(bound->path, library);
    if (!ensure_handoff_client(library)) return false;
    auto request = handoff::takeover_request(this->sync_state_.handoff_machine(), episode_id,
                                             playback_state_.playback(), same_library);
    if (!request) return false;
    send_handoff_request(std::move(*request));
    return true;
}

bool Desktop::request_takeover_current_library(const std::string& episode_id) {
    const core::LibraryEntry* bound = player_library();
    return request_takeover(episode_id, bound ? bound->path : settings_state_.database_path());
}

// ---- the last report ----

std::optional<std::thread> Desktop::spawn_playback_report() {
    return playback_state_.spawn_playback_report(this->sync_state_.handoff_machine());
}

bool Desktop::report_playback_at_quit(std::chrono::milliseconds limit) {
    std::optional<std::thread> report = spawn_playback_report();
    if (!report) return true;
    // The report thread is joined on a helper, so that the quit waits for it at most `limit`; one
    // that takes longer is cut short when the process ends.
    auto joined = std::make_shared<std::promise<void>>();
    std::future<void> done = joined->get_future();
    auto thread = std::make_shared<std::thread>(std::move(*report));
    try {
        base::named_thread("quit-report", [thread, joined] {
            thread->join();
            joined->set_value();
        }).detach();
    } catch (const std::system_error&) {
        thread->detach();
        return false;
    }
    return done.wait_for(limit) == std::future_status::ready;
}

}  // namespace quillora::desktop
