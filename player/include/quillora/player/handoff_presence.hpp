#pragma once

// The root view's side of playback handoff, as functions of its handoff fields: when to ask for
// the handoff state, when a pause request is obeyed, what a start prepared by the handoff thread
// does to the fields, which presence reports the player's snapshots call for and when, the 30 s
// window of a handed-over episode, and the last report when the thread stops or the application
// quits. Time comes in as arguments, so that the schedules run on any clock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quillora/core/store/store.hpp"
#include "quillora/player/handoff_thread.hpp"
#include "quillora/player/playback.hpp"
#include "quillora/player/player.hpp"

namespace quillora::player::handoff {

using core::sync_client::handoff::PauseRequest;
using Instant = std::chrono::steady_clock::time_point;

// The state is asked for at most this often.
inline constexpr std::chrono::seconds kStateInterval{5};
// While playing (or while a report is wanted), a report goes out at least this often.
inline constexpr std::chrono::seconds kReportInterval{10};
// A handed-over episode must start within this time (exactly 30 s is still inside).
inline constexpr std::chrono::seconds kHandoverWindow{30};

// A handed-over episode that has not started yet, and when it was handed over.
struct HandoffStarting {
    std::string episode_id;
    Instant at;
};

// The last pause request obeyed.
struct HandoffLastPause {
    std::string session_id;
    std::uint64_t created_at_ms = 0;
};

// The root view's handoff fields.
struct HandoffFields {
    // The running handoff client thread.
    std::optional<HandoffThread> handoff;
    // The number of the outstanding Takeover or ContinueHere request.
    std::optional<std::uint64_t> handoff_pending;
    // The last request number given out; only grows.
    std::uint64_t handoff_request_counter = 0;
    // What the last state reply said another device plays.
    std::optional<NowPlaying> handoff_now_playing;
    // The local episode this device's presence is about; the presence means nothing without it.
    std::optional<std::string> handoff_presence_episode;
    Presence handoff_presence;
    std::optional<HandoffStarting> handoff_starting;
    std::optional<HandoffLastPause> handoff_last_pause;
    std::optional<Instant> handoff_state_requested_at;
    bool handoff_state_in_flight = false;
    std::optional<Instant> handoff_reported_at;
    // The next poll reports even when nothing changed (a report failed).
    bool handoff_report_wanted = false;
    // The player snapshot of the previous poll.
    std::optional<Playback> handoff_last_snapshot;
    // Not-playing reports of sessions that ended between two polls (a takeover replaced them),
    // sent by the next poll before any report of the session that replaced them.
    std::vector<Presence> handoff_ended;
    // The other device's session that this device's last takeover or continue replaced, by
    // device id and session id: once it stopped there, it is not offered back here.
    std::optional<std::pair<std::string, std::string>> handoff_replaced;
};

// --- The state poll ---

// Whether a State request is due now (none in flight, the last one 5 s ago or more); when it is,
// records it as sent and in flight. The caller then sends HandoffRequest::State.
bool take_state_turn(HandoffFields& fields, Instant now);

// A State reply arrived: it is no longer in flight, and its now-playing entry is kept.
void note_state(HandoffFields& fields, const core::sync_client::handoff::State& state);

// The reply's pause request when this device must obey it: a presence is held, `playback` shows
// the presence's episode neither paused, loading nor finished, the request names the presence's
// episode and session, and it is another session than the last one obeyed or a later request.
// `expires_at_ms` is not consulted. The caller pauses the player and, on success, calls
// note_pause_obeyed.
std::optional<PauseRequest> pause_to_obey(const HandoffFields& fields,
                                          const core::sync_client::handoff::State& state,
                                          const Playback& playback);

// Records the request as obeyed; gives the notice "Paused: now playing on {}" with the other
// device's name, its runs of white space joined by single spaces.
std::string note_pause_obeyed(HandoffFields& fields, const PauseRequest& request);

// "Playback handoff: {}", the line a failed state request or report writes to standard error.
std::string failure_line(const SyncError& error);

// --- Requests that start playback elsewhere ---

// Whether another device plays now: a now-playing entry of another device with the status
// exactly "playing". Playing locally then asks for a takeover first.
bool another_device_plays(const HandoffFields& fields);

// What "Continue here" offers: none without a running thread, without a device token
// (`token_stored`), while a request is pending, or unless another device's entry has the status
// "playing" or "recent"; nor the session that this device's last start replaced, unless it plays
// again.
const NowPlaying* handoff_offer(const HandoffFields& fields, bool token_stored);

// Numbers a Takeover or ContinueHere request and marks it pending; gives its number.
std::uint64_t next_request_number(HandoffFields& fields);

// Nothing to take over: an outstanding answer no longer matches.
void forget_pending(HandoffFields& fields);

// "Continue here": the numbered request for a copy of the offer; none without an offer.
std::optional<HandoffRequest> continue_here_request(HandoffFields& fields, bool token_stored);

// Before local playback of `episode_id` starts: while another device plays, the numbered Takeover
// request (from `playback`'s position when `same_library` holds and it shows this episode, else
// from 0, at `playback`'s speed), and the caller starts nothing itself; otherwise none, and any
// pending request is forgotten.
std::optional<HandoffRequest> takeover_request(HandoffFields& fields, std::string episode_id,
                                               const Playback& playback, bool same_library);

// --- Starts prepared by the thread ---

// A Started event whose number is not the pending one: its request was replaced. The start is
// dropped and the not-playing report of its new session is the request to send.
HandoffRequest stale_start_report(const HandoffStart& start);

// The pending request's start arrived: the pending number and the offer are cleared (the session
// the offer named is remembered as replaced), the start's presence becomes this device's, and the
// 30 s window opens at `now`; a presence held until then ends, and its not-playing report goes out
// with the next poll, unless its last report said so already (it was paused). The caller then plays
// the start's request from the presence's position at its speed.
void begin_handover(HandoffFields& fields, const HandoffStart& start, Instant now);

// Starting the handed-over playback failed: the presence ends with a not-playing report (the
// request to send) and the window closes.
HandoffRequest handover_failed(HandoffFields& fields);

// --- Presence reports ---

struct PresenceTurn {
    // The reports to send, in order.
    std::vector<Presence> reports;
    // The handover window ended: the view changed.
    bool changed = false;
};

// Turns this poll's player snapshot (an empty one without a player) into presence reports: the
// steps of the poll after the state request. Sessions ended by a takeover are reported first.
// Nothing else happens while a request is pending. A snapshot adopted from another device ends the
// presence with a not-playing report. A handed-over episode reports nothing until it plays (its
// takeover said it plays), and ends its presence with one not-playing report when it shows an
// error or has not started within 30 s. A new episode ends the old presence with a not-playing
// report and gets a presence of its own (with a new session) when `store` (the handoff library's
// connection; null when it could not be opened) names it on the wire. A pause, a resume, a seek
// or the first report go out at once; while playing (or while a report is wanted) one goes out
// every 10 s; while paused nothing is sent. Reports are returned only while a thread runs.
PresenceTurn presence_turn(HandoffFields& fields, const Playback& snapshot, Instant now,
                           core::Store* store);

// --- Stopping ---

// Stops the thread and clears every handoff field. With `final_report`, the presence (unless the
// snapshot was adopted from another device) is left for the thread to publish as its last,
// not-playing report, with the snapshot's position and speed when it shows the presence's
// episode. Gives the stopped thread, which the caller detaches; none when none ran.
std::optional<std::thread> take_now_playing(HandoffFields& fields, const Playback& snapshot,
                                            bool final_report);

// The last report of this device, sent when the application quits or the root view goes.
struct PlaybackReport {
    Client client;
    Presence presence;       // playing false
    std::string episode_id;  // local
    // The stopped thread's posts: the report goes once none is under way, so that it is the
    // last the server takes of this device.
    std::shared_ptr<PresencePosts> posts;
};

// Whether a last report is due: a thread runs, a presence is held and the snapshot was not adopted
// from another device. Its presence takes the snapshot's position and speed when it shows the
// presence's episode, and playing false.
std::optional<PlaybackReport> playback_report(const HandoffFields& fields,
                                              const Playback& snapshot);

// The shutdown report: `player` (may be empty; the root view's, taken out of it) is the snapshot's
// source. Takes a report when one is due, then stops the thread without a final report in every
// case. With a report, the player moves into a new thread running playback_report_thread, whose
// handle is returned; without one, the player is left where it was and nothing is returned.
std::optional<std::thread> spawn_playback_report(HandoffFields& fields,
                                                 std::optional<Player>& player,
                                                 const Playback& playback);

// Pauses the player (unless paused or finished), waits up to 100 ms for the paused snapshot, takes
// its position and speed when it shows the report's episode, drops the player (which saves its
// position), waits for the posts the stopped handoff thread still has under way and publishes the
// report. Failures are ignored.
void playback_report_thread(std::optional<Player> player, PlaybackReport report);

}  // namespace quillora::player::handoff
