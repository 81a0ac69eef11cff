#pragma once

// Sync in the window as a room of its own: the sync summary of the open library, the sync passes
// and their automatic schedule, sign-in (in the browser, with a code on an own server, with a
// pasted device token), pairing the libraries with the account, the sync section of the settings,
// and the playback handoff between devices. It owns the sync record; every other room reads it
// through a const reference it is given (the views and tests through `Desktop::sync_state()`)
// and asks for a pass, a takeover or "Continue here" through the functions below.
//
// Only this class writes the record. A line elsewhere that tries, such as
//     d.sync_state().note_sync_running(true);
// does not compile: `Desktop::sync_state()` and `state()` hand out a const reference, and the
// record is a private member (desktop/tests/room_guards checks both).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillora/base/result.hpp"
#include "quillora/core/libraries/pairing.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/core/sync_client/token_store.hpp"
#include "quillora/desktop/focus_record.hpp"
#include "quillora/desktop/playback_record.hpp"
#include "quillora/desktop/settings_record.hpp"
#include "quillora/desktop/settings_rows.hpp"
#include "quillora/desktop/status_record.hpp"
#include "quillora/desktop/sync_connect.hpp"
#include "quillora/desktop/sync_record.hpp"
#include "quillora/player/handoff_presence.hpp"
#include "quillora/player/sync_worker.hpp"
#include "quillora/ui/element.hpp"

namespace quillora::desktop {

class Desktop;

namespace testing {
struct TestSeam;
}  // namespace testing

class SyncRoom {
  public:
    using Clock = std::chrono::steady_clock;

    // `desktop` starts the room's workers, tells the time, reports and asks for frames; `store`
    // is the open library's connection (its sync summary is read there); `tokens` keeps the
    // device tokens of every library. The records are the ones the room reads: the libraries and
    // the open one, and the sign-in fields. The player's state with its sync gate and the status
    // lines, of rooms made after this one, come by read_records.
    SyncRoom(Desktop& desktop, core::Store& store,
             std::shared_ptr<core::sync_client::TokenStore> tokens, const SettingsRecord& settings,
             const FocusRecord& focus);
    SyncRoom(const SyncRoom&) = delete;
    SyncRoom& operator=(const SyncRoom&) = delete;

    const SyncRecord& state() const { return sync_; }
    // The records of the rooms made after this one that it reads: the player's state with its
    // sync gate, and the notice. The window hands them over before anything is shown or run.
    void read_records(const PlaybackRecord& playback, const StatusRecord& status);

    // ---- the sync summary ----
    // Reads the open library's sync summary again; whether it could.
    bool read_sync_status();
    // The summary a reload read.
    void take_read_status(SyncStatus status);
    // Whether the open library, or else any local library, has a device token.
    bool any_library_signed_in() const;
    // The keyring has answered for `database` in the background: a token the window could not
    // wait for is known now, or a change made from here failed (`failure`).
    void token_store_answered(const std::filesystem::path& database,
                              const std::optional<base::Error>& failure);
    // A change to the library that the next pass sends (remembered only while signed in).
    void mark_local_change();

    // ---- sync passes ----
    // Starts a pass of every local library when none runs and one of them has a token.
    void sync_now();
    // "Sync now": also during a retry wait and after a failure that holds automatic sync back.
    void sync_now_by_user();
    // The poll's part: the automatic schedule, then the handoff events; whether the view changed.
    bool poll_automatic_sync();

    // ---- pairing and the libraries' sync lines ----
    // Starts pairing this device's libraries with the sync account.
    void pair_libraries();
    // Opening the settings: the lines are read again, and the pairing checked while signed in
    // (quietly when every library is linked already).
    void check_pairing();
    // Rebuilds the sync line of every local library.
    void refresh_sync_status();

    // ---- sign-in and the sync section ----
    // The rows of the sync section, as the settings' keyboard walks them.
    std::vector<SyncRow> sync_rows() const;
    // The section of the settings body; `focused` is the overlay's focused sync row.
    ui::Element render_sync_section(std::optional<SyncRow> focused) const;
    // The status line of the signed-in section.
    std::string sync_status_text() const;
    // Turning sync on: in the browser, with a sign-in code on an own server, or with a device ID
    // and token pasted from the account page. Each refuses a library that holds a token already.
    void connect_in_browser();
    // The "Turn on sync" command: the settings at the sync section, and the browser sign-in.
    void turn_on_sync();
    void sign_in_with_code();
    void connect_with_device_token();
    void open_connect_page_again();
    // Cancels a waiting browser sign-in.
    void cancel_connect();
    void open_account_page();
    // Shows or hides the device ID and token fields, and the own server's sign-in form.
    void toggle_paste_code();
    void toggle_advanced_server();
    // Deletes the device tokens of every local library; asks for a second press first while
    // changes wait.
    void turn_off_sync();
    // What the overlay's activation key does on a sync row.
    void activate_sync_row(SyncRow row);
    // Enter and Escape in the sign-in fields.
    void subscribe_sync_inputs();

    // ---- playback handoff ----
    // What "Continue here" offers: the episode another device of the library plays or played
    // last; none without a running thread, without a device token or while a request is pending.
    const core::sync_client::handoff::NowPlaying* handoff_offer() const;
    // "Continue here": "Continuing here…" shows while the thread prepares the offered episode.
    void continue_here();
    // Called before playback of a local episode starts: while another device plays, asks the
    // thread to take playback over and returns true; the caller then starts nothing itself, and
    // playback starts here once the other device has been asked to pause.
    bool request_takeover(const std::string& episode_id, const std::filesystem::path& library);
    // request_takeover for the library the player plays, else the open one.
    bool request_takeover_current_library(const std::string& episode_id);
    // Stops the thread and clears the handoff state; with `final_report`, the thread publishes
    // this device's presence as not playing before it ends. Gives the thread to detach.
    std::optional<std::thread> take_now_playing(const player::Playback& snapshot,
                                                bool final_report);
    // The last report, when one is due: the player of `playback` moves to a thread that pauses
    // it and publishes the not-playing presence, whose handle is returned. The handoff thread
    // stops in any case.
    std::optional<std::thread> spawn_playback_report(PlaybackRecord& playback);

  private:
    // The tests' stand-in for sync results and a pass under way.
    friend struct testing::TestSeam;

    // The workers' answers (their jobs' handlers).
    bool take_sign_in_result(SignInResult result);
    bool take_sync_result(player::SyncResult result);
    bool take_pairing_result(base::Result<core::PairingReport> result);

    // The parts of the sync section: signed in; waiting for the browser; signed out, with the
    // pasted code and the own server's sign-in form.
    void render_sync_signed_in(ui::Element& section, std::optional<SyncRow> focused) const;
    void render_sync_waiting(ui::Element& section, std::optional<SyncRow> focused) const;
    void render_sync_signed_out(ui::Element& section, std::optional<SyncRow> focused) const;
    void render_sync_own_server(ui::Element& section, std::optional<SyncRow> focused) const;

    // Makes sure that the handoff client thread of the right library runs, and says whether one
    // runs now. The library: `library`, else the one of the running thread while a start is
    // pending, else the one the player plays, else the open one. A thread runs only while that
    // library has a device token and a server address; a thread of another library or account
    // is stopped first (publishing this device's last presence).
    bool ensure_handoff_client(const std::optional<std::filesystem::path>& library = std::nullopt);
    // The poll's part: applies the thread's answers (the handoff state, a pause request of the
    // device that took playback over, reports that failed, prepared starts), asks for the state
    // at most every 5 s and turns the player's snapshot into presence reports. Returns whether
    // the view changed.
    bool handle_handoff_events();
    // Steps of handle_handoff_events: one event each (true when the view changed), a failed state
    // request or report, a thread that ended signed out, and the start of handed-over playback.
    bool apply_handoff_event(player::handoff::HandoffEvent::State& answer);
    bool apply_handoff_event(player::handoff::HandoffEvent::Reported& answer);
    bool apply_handoff_event(player::handoff::HandoffEvent::Started& answer);
    void report_handoff_failure(const core::sync_client::SyncError& error);
    void stop_handoff_signed_out();
    void start_handed_over(const player::handoff::HandoffStart& start);
    // Sends a numbered Takeover or ContinueHere request (dropped when the thread has ended).
    void send_handoff_request(player::handoff::HandoffRequest request);
    // The registry's entry of the library the player plays, when it lists it.
    const core::LibraryEntry* player_library() const;
    bool signed_in() const { return sync_.sync_status().signed_in; }
    // The records read_records handed over: the player's state with its sync gate (the playback
    // room's) and the status lines.
    const PlaybackRecord& playback_state() const { return *playback_; }
    const StatusRecord& status_lines() const { return *status_; }

    Desktop& desktop_;
    core::Store& store_;
    const SettingsRecord& settings_;
    const FocusRecord& focus_;
    const PlaybackRecord* playback_ = nullptr;
    const StatusRecord* status_ = nullptr;
    SyncRecord sync_;
    // Enter and Escape in the sign-in fields.
    std::vector<std::shared_ptr<void>> input_subscriptions_;
};

}  // namespace quillora::desktop
