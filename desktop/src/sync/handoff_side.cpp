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

#include "detail/player_room.hpp"
#include "library/library_room.hpp"
#include "quillora/base/thread.hpp"
#include "quillora/core/sync_client/token_store.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/player/handoff_presence.hpp"
#include "root/status_room.hpp"
#include "sync_room.hpp"

namespace quillora::desktop {

namespace {

namespace handoff = player::handoff;

// Doubles as a marker: continue_here puts this notice up, and later steps compare the current
// notice with it, so that clearing it leaves a newer notice from elsewhere alone.
constexpr std::string_view kContinuingHere = "Continuing here\u2026";

// Whether two database paths name the same file, as a handoff identity compares them.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    return handoff::HandoffIdentity{a}.same_as(handoff::HandoffIdentity{b});
}

// Lets go of the thread that take_now_playing may hand back, so the window never joins it.
// Dropping a std::thread that is still joinable would end the process through std::terminate; an
// empty optional or a thread that is not joinable needs nothing.
void detach(std::optional<std::thread> thread) {
    if (thread && thread->joinable()) thread->detach();
}

}  // namespace

// ---- the thread of the handed-over library ----

std::optional<std::thread> SyncRoom::take_now_playing(const player::Playback& snapshot,
                                                      bool final_report) {
    // The caller owns the returned thread and must detach or join it before it is destroyed.
    return handoff::take_now_playing(sync_.handoff_machine(), snapshot, final_report);
}

// Returns true only when a client runs for the chosen library and its present identity, whether it
// was already running or was started here; callers may then dereference handoff().handoff. The
// poll calls this on every round, so a false caused by a passing failure is tried again on the
// next one.
bool SyncRoom::ensure_handoff_client(const std::optional<std::filesystem::path>& library) {
    // The open library being signed out does not settle the matter, since the playing library can
    // be another one. One token in any listed library is enough to go on; with none, the client,
    // the remembered refusal and the store all go.
    if (!sync_.sync_status().signed_in) {
        bool any_token = false;
        for (const core::LibraryEntry& entry : settings_.libraries().libraries) {
            if (sync_.tokens()->has_token(entry.path)) {
                any_token = true;
                break;
            }
        }
        if (!any_token) {
            detach(take_now_playing(playback_state().playback(), false));
            sync_.note_handoff_signed_out(std::nullopt);
            sync_.close_handoff_store();
            return false;
        }
    }

    // The library: the one asked for; the one of the running thread while it prepares a start;
    // the one the player plays; else the open one.
    std::filesystem::path path = settings_.database_path();
    if (library) {
        path = *library;
    } else if (sync_.handoff().handoff_pending && sync_.handoff().handoff) {
        // Without this branch, a poll during a pending start could choose the playing or open
        // library, find a different identity and replace the very thread whose answer is awaited.
        path = sync_.handoff().handoff->identity.database;
    } else if (const core::LibraryEntry* entry = player_library()) {
        path = entry->path;
    }

    // The store stays open between polls and is reopened only when the path names another file.
    // The old one is closed first, so a failed opening leaves no store and the next call tries
    // afresh.
    if (!sync_.handoff_store() || !same_file(*sync_.handoff_store_path(), path)) {
        sync_.close_handoff_store();
        auto opened = core::Store::open_existing(path);
        if (!opened) {
            detach(take_now_playing(playback_state().playback(), false));
            return false;
        }
        sync_.keep_handoff_store(path, std::move(*opened));
    }
    auto status = sync_.handoff_store()->sync_status(*sync_.tokens(), path);
    if (!status) {
        detach(take_now_playing(playback_state().playback(), false));
        return false;
    }

    if (!status->signed_in || !status->server_url) {
        detach(take_now_playing(playback_state().playback(), false));
        if (!sync_.sync_status().signed_in) sync_.note_handoff_signed_out(std::nullopt);
        return false;
    }
    handoff::HandoffIdentity identity{path, status->device_id, *status->server_url,
                                      status->library_id};
    // An identity that was answered with SignedOut is not started again; otherwise each poll would
    // spawn a thread only to be refused once more. A sign-in that yields a different identity
    // passes this check.
    if (sync_.handoff_signed_out() && sync_.handoff_signed_out()->same_as(identity)) return false;
    // The usual result of a poll: the running thread already fits and is left untouched.
    if (sync_.handoff().handoff && sync_.handoff().handoff->identity.same_as(identity)) return true;

    // Another library or account: the old thread publishes this device's last presence.
    detach(take_now_playing(playback_state().playback(), true));
    auto client = sync_.handoff_store()->handoff_client(*sync_.tokens(), path);
    if (!client || !*client) return false;
    // std::thread reports that no thread could be started by throwing std::system_error; it is
    // turned into a false return here so that it does not escape into the poll.
    try {
        sync_.handoff_machine().handoff.emplace(
            handoff::spawn_handoff_thread(std::move(**client), std::move(identity)));
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "Playback handoff: could not start its thread: %s\n", error.what());
        return false;
    }
    return true;
}

// Null when the player is bound to no library, or to one whose id is no longer listed. Callers
// then fall back to the open library's path, or treat the libraries as different.
const core::LibraryEntry* SyncRoom::player_library() const {
    if (!playback_state().playback_library_id()) return nullptr;
    for (const core::LibraryEntry& entry : settings_.libraries().libraries) {
        if (entry.id == *playback_state().playback_library_id()) return &entry;
    }
    return nullptr;
}

// ---- the poll ----

bool SyncRoom::handle_handoff_events() {
    // Answers are applied before anything new is sent, because they can end the client or settle a
    // pending start, and both decide what the rest of this round may do.
    if (!ensure_handoff_client()) return false;
    bool changed = false;

    // Tested again before each event: an answer that reports SignedOut stops the client inside the
    // loop, and its queue must not be touched after that.
    while (sync_.handoff().handoff) {
        auto event = sync_.handoff_machine().handoff->events.try_recv();
        if (!event) break;
        // The |= always evaluates its right side, so events after the first change are still
        // applied; a short-circuiting || would drop them.
        changed |=
            std::visit([this](auto& answer) { return apply_handoff_event(answer); }, event->kind);
    }

    // The state poll.
    if (sync_.handoff().handoff &&
        handoff::take_state_turn(sync_.handoff_machine(), desktop_.now())) {
        (void)sync_.handoff_machine().handoff->send(
            handoff::HandoffRequest{handoff::HandoffRequest::State{}});
    }
    // While a start is pending, this device's presence is neither computed nor reported.
    if (sync_.handoff().handoff_pending) return changed;

    // This device's presence.
    const player::Playback snapshot =
        playback_state().player() ? playback_state().player()->snapshot() : player::Playback{};
    core::Store* store = sync_.handoff_store();
    const handoff::PresenceTurn turn =
        handoff::presence_turn(sync_.handoff_machine(), snapshot, desktop_.now(), store);
    for (const auto& presence : turn.reports) {
        if (sync_.handoff().handoff) {
            (void)sync_.handoff_machine().handoff->send(
                handoff::HandoffRequest{handoff::HandoffRequest::Report{presence}});
        }
    }
    return changed || turn.changed;
}

bool SyncRoom::apply_handoff_event(handoff::HandoffEvent::State& answer) {
    if (!answer.result) {
        // Needed on this path because note_state, which takes in a successful answer, is not
        // reached.
        sync_.handoff_machine().handoff_state_in_flight = false;
        report_handoff_failure(answer.result.error());
        return true;
    }
    const auto& state = *answer.result;
    // A copy, not a reference: note_state updates the machine, and the comparison below needs the
    // offer as it was before.
    const auto offered_before = sync_.handoff().handoff_now_playing;
    handoff::note_state(sync_.handoff_machine(), state);
    bool changed = offered_before != sync_.handoff().handoff_now_playing;
    if (const auto request =
            handoff::pause_to_obey(sync_.handoff(), state, playback_state().playback());
        request && playback_state().player()) {
        // The request is noted as obeyed, and the notice shown, only if playback was really
        // paused.
        if (desktop_.player_room().pause_playback()) {
            desktop_.status_room().set_notice(
                handoff::note_pause_obeyed(sync_.handoff_machine(), *request));
            changed = true;
        }
    }
    return changed;
}

bool SyncRoom::apply_handoff_event(handoff::HandoffEvent::Reported& answer) {
    if (answer.result) return false;
    // A failed report is marked as wanted again, so the presence is not lost with this one
    // request.
    sync_.handoff_machine().handoff_report_wanted = true;
    report_handoff_failure(answer.result.error());
    return true;
}

bool SyncRoom::apply_handoff_event(handoff::HandoffEvent::Started& answer) {
    if (!answer.result) {
        const handoff::SyncError& error = answer.result.error();
        const std::string text = fmt::format("Couldn't continue here: {}", error.message);
        if (status_lines().notice() == kContinuingHere) desktop_.status_room().set_notice(text);
        if (error.kind == handoff::SyncErrorKind::SignedOut) {
            stop_handoff_signed_out();
        } else if (answer.number == sync_.handoff().handoff_pending) {
            sync_.handoff_machine().handoff_pending.reset();
            // Set without comparing the notice first, since a takeover never puts up the
            // "Continuing here" text and its failure would otherwise go unseen.
            desktop_.status_room().set_notice(text);
        }
        return true;
    }
    handoff::HandoffStart& start = *answer.result;
    // Numbers tell answers apart. If request 1 is followed by request 2, pending is 2: a
    // successful answer 1 lands here and its session is ended, while answer 2 goes on to start
    // playback.
    if (answer.number != sync_.handoff().handoff_pending) {
        // A later request replaced this one: its new session ends before it began.
        if (sync_.handoff().handoff) {
            (void)sync_.handoff_machine().handoff->send(handoff::stale_start_report(start));
        }
        return false;
    }
    start_handed_over(start);
    return true;
}

void SyncRoom::report_handoff_failure(const handoff::SyncError& error) {
    std::fprintf(stderr, "%s\n", handoff::failure_line(error).c_str());
    if (error.kind == handoff::SyncErrorKind::SignedOut) stop_handoff_signed_out();
}

void SyncRoom::stop_handoff_signed_out() {
    // The identity is recorded before the client is taken down, since it is read from that client;
    // ensure_handoff_client later compares against it.
    if (sync_.handoff().handoff) sync_.note_handoff_signed_out(sync_.handoff().handoff->identity);
    detach(take_now_playing(playback_state().playback(), false));
}

void SyncRoom::start_handed_over(const handoff::HandoffStart& start) {
    // Copied before the machine changes. There is no check for a client because the event loop
    // calls this only while one exists.
    const std::filesystem::path library = sync_.handoff().handoff->identity.database;
    handoff::begin_handover(sync_.handoff_machine(), start, desktop_.now());
    if (status_lines().notice() == kContinuingHere) desktop_.status_room().clear_notice();

    // The player plays the handed-over library's episode, on an engine of that library.
    base::Status played = desktop_.player_room().play_handed_over(library, start);
    if (!played) {
        // Playback did not start, so the handover is undone in the machine and the resulting
        // request is sent, provided the client is still there.
        handoff::HandoffRequest withdrawn = handoff::handover_failed(sync_.handoff_machine());
        if (sync_.handoff().handoff)
            (void)sync_.handoff_machine().handoff->send(std::move(withdrawn));
        desktop_.report_error(fmt::format("Start handoff: {}", played.error().to_string()));
    }
    // Runs after a failed start as well; a handed-over library that is not the open one needs no
    // reload.
    if (same_file(library, settings_.database_path())) {
        desktop_.library_room().reload(LibraryRoom::report_reload_failure("Load library"));
    }
}

// ---- what is offered, and the requests that start playback here ----

const core::sync_client::handoff::NowPlaying* SyncRoom::handoff_offer() const {
    if (!sync_.handoff().handoff) return nullptr;
    const bool token = sync_.tokens()->has_token(sync_.handoff().handoff->identity.database);
    return handoff::handoff_offer(sync_.handoff(), token);
}

void SyncRoom::continue_here() {
    if (!ensure_handoff_client()) return;
    const bool token = sync_.tokens()->has_token(sync_.handoff().handoff->identity.database);
    auto request = handoff::continue_here_request(sync_.handoff_machine(), token);
    if (!request) return;
    // Shown only once a request exists, so a refused attempt leaves the present notice as it was.
    desktop_.status_room().set_notice(std::string(kContinuingHere));
    send_handoff_request(std::move(*request));
}

void SyncRoom::send_handoff_request(handoff::HandoffRequest request) {
    if (sync_.handoff().handoff) (void)sync_.handoff_machine().handoff->send(std::move(request));
    desktop_.notify();
}

bool SyncRoom::request_takeover(const std::string& episode_id,
                                const std::filesystem::path& library) {
    const core::LibraryEntry* bound = player_library();
    // Compared by file rather than by library id, because the caller names the library by its
    // path.
    const bool same_library = bound && same_file(bound->path, library);
    // The explicit library overrides the pending, playing and open ones, so this call may replace
    // the running client.
    if (!ensure_handoff_client(library)) return false;
    auto request = handoff::takeover_request(sync_.handoff_machine(), episode_id,
                                             playback_state().playback(), same_library);
    if (!request) return false;
    send_handoff_request(std::move(*request));
    return true;
}

bool SyncRoom::request_takeover_current_library(const std::string& episode_id) {
    const core::LibraryEntry* bound = player_library();
    return request_takeover(episode_id, bound ? bound->path : settings_.database_path());
}

// ---- the last report ----

std::optional<std::thread> SyncRoom::spawn_playback_report(PlaybackRecord& playback) {
    // As with take_now_playing, the returned thread belongs to the caller; it is not detached
    // here, which leaves the caller free to wait for the last report.
    return playback.spawn_playback_report(sync_.handoff_machine());
}

}  // namespace quillora::desktop
