#pragma once

// The state of sync and handoff in the window.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillora/core/store/store.hpp"
#include "quillora/core/sync_client/token_store.hpp"
#include "quillora/desktop/browser_connect.hpp"
#include "quillora/desktop/sync_failure.hpp"
#include "quillora/player/handoff_presence.hpp"
#include "quillora/player/handoff_thread.hpp"

namespace quillora::desktop {

namespace testing {
struct TestSeam;
}  // namespace testing

// Sync and handoff in the window: the sync summary of the open library, the automatic schedule
// with its retry wait and the failures that hold it back, the sync line of every library, the
// pairing of the libraries with the account and the sign-in in progress. It is a private member
// of the sync room (src/sync/sync_room.hpp), the only code that changes it, through the functions
// below.
class SyncRecord {
  public:
    using Clock = std::chrono::steady_clock;

    // ---- reads ----
    const SyncStatus& sync_status() const { return sync_status_; }
    bool sync_running() const { return sync_running_; }
    bool sync_blocked() const { return sync_blocked_; }
    const std::optional<SyncFailure>& last_sync_error() const { return last_sync_error_; }
    const std::optional<Clock::time_point>& last_sync_at() const { return last_sync_at_; }
    const std::optional<Clock::time_point>& last_sync_ok_at() const { return last_sync_ok_at_; }
    const std::optional<Clock::time_point>& sync_retry_at() const { return sync_retry_at_; }
    const std::optional<Clock::time_point>& first_local_change_at() const {
        return first_local_change_at_;
    }
    const std::optional<Clock::time_point>& sync_network_failing_since() const {
        return sync_network_failing_since_;
    }
    const std::vector<std::pair<std::string, std::string>>& library_sync_lines() const {
        return library_sync_lines_;
    }
    bool pairing_in_flight() const { return pairing_in_flight_; }
    bool pairing_quiet() const { return pairing_quiet_; }
    bool sign_in_running() const { return sign_in_running_; }
    const std::optional<std::string>& sign_in_error() const { return sign_in_error_; }
    const std::optional<BrowserConnect>& browser_connect() const { return browser_connect_; }
    // When the waiting browser sign-in started.
    const std::optional<Clock::time_point>& browser_connect_started_at() const {
        return browser_connect_started_at_;
    }
    bool paste_code_open() const { return paste_code_open_; }
    bool advanced_server_open() const { return advanced_server_open_; }
    bool turn_off_confirm() const { return turn_off_confirm_; }
    // The device tokens of every library (the keyring's or the files beside the databases).
    const std::shared_ptr<core::sync_client::TokenStore>& tokens() const { return tokens_; }
    // The handoff thread and what it last answered, this device's presence and its schedule.
    const player::handoff::HandoffFields& handoff() const { return handoff_; }
    // The same, to be driven by the handoff's own functions (player::handoff), which are its
    // writers.
    player::handoff::HandoffFields& handoff_machine() { return handoff_; }
    // The identity whose thread ended signed out: it is not started again.
    const std::optional<player::handoff::HandoffIdentity>& handoff_signed_out() const {
        return handoff_signed_out_;
    }
    // The database the handoff connection was opened on, and the connection (none when closed).
    std::optional<std::filesystem::path> handoff_store_path() const {
        if (!handoff_store_) return std::nullopt;
        return handoff_store_->first;
    }
    core::Store* handoff_store() { return handoff_store_ ? &handoff_store_->second : nullptr; }

    // ---- the sync summary and the schedule ----
    void take_sync_status(SyncStatus status) { sync_status_ = std::move(status); }
    // Remembers the first local change not yet synced.
    void mark_local_change(Clock::time_point at) {
        if (!first_local_change_at_) first_local_change_at_ = at;
    }
    // A sync pass starts: it takes every local change made so far.
    void begin_sync_run(Clock::time_point at) {
        last_sync_at_ = at;
        first_local_change_at_.reset();
    }
    void note_sync_running(bool running) { sync_running_ = running; }
    // A pass asked for by the user goes ahead at once, whatever held the schedule back.
    void release_sync_hold() {
        sync_retry_at_.reset();
        sync_blocked_ = false;
    }
    void sync_run_succeeded(Clock::time_point at) {
        sync_running_ = false;
        last_sync_ok_at_ = at;
        last_sync_error_.reset();
        sync_network_failing_since_.reset();
        sync_retry_at_.reset();
        sync_blocked_ = false;
    }
    // A pass failed: `blocked` holds the schedule back until the user acts; a network failure
    // keeps the time the network first failed.
    void sync_run_failed(Clock::time_point at, SyncFailure failure, bool blocked, bool network,
                         Clock::time_point retry_at) {
        sync_running_ = false;
        sync_blocked_ = blocked;
        if (!network) {
            sync_network_failing_since_.reset();
        } else if (!sync_network_failing_since_) {
            sync_network_failing_since_ = at;
        }
        sync_retry_at_ = retry_at;
        last_sync_error_ = std::move(failure);
    }
    // Signed out: the schedule and its failures start anew at the next sign-in.
    void signed_out() {
        sync_blocked_ = false;
        last_sync_error_.reset();
        sync_retry_at_.reset();
        sync_network_failing_since_.reset();
        first_local_change_at_.reset();
    }
    void show_library_sync_lines(std::vector<std::pair<std::string, std::string>> lines) {
        library_sync_lines_ = std::move(lines);
    }

    // ---- pairing ----
    void note_pairing(bool in_flight) { pairing_in_flight_ = in_flight; }
    // A pairing that only checks libraries already linked keeps its failure to itself.
    void note_pairing_quiet(bool quiet) { pairing_quiet_ = quiet; }
    void pairing_finished() {
        pairing_in_flight_ = false;
        pairing_quiet_ = false;
    }

    // ---- sign-in ----
    void note_sign_in_running(bool running) { sign_in_running_ = running; }
    void fail_sign_in(std::string error) { sign_in_error_ = std::move(error); }
    void clear_sign_in_error() { sign_in_error_.reset(); }
    void wait_for_browser(BrowserConnect waiting, Clock::time_point at) {
        browser_connect_ = std::move(waiting);
        browser_connect_started_at_ = at;
    }
    // Stops waiting for the browser, giving the sign-in that waited.
    std::optional<BrowserConnect> take_browser_connect() {
        return std::exchange(browser_connect_, std::nullopt);
    }
    // A sign-in ended: the browser is no longer waited for.
    void end_sign_in() {
        sign_in_running_ = false;
        browser_connect_.reset();
        browser_connect_started_at_.reset();
    }
    // A sign-in succeeded: the forms close and the schedule starts anew.
    void signed_in_afresh() {
        sign_in_error_.reset();
        sync_blocked_ = false;
        paste_code_open_ = false;
        turn_off_confirm_ = false;
        last_sync_error_.reset();
        sync_retry_at_.reset();
        sync_network_failing_since_.reset();
        last_sync_at_.reset();
    }
    void toggle_paste_code() { paste_code_open_ = !paste_code_open_; }
    void toggle_advanced_server() { advanced_server_open_ = !advanced_server_open_; }
    void ask_turn_off_confirm(bool asking) { turn_off_confirm_ = asking; }

    // ---- tokens and handoff ----
    void use_tokens(std::shared_ptr<core::sync_client::TokenStore> tokens) {
        tokens_ = std::move(tokens);
    }
    void note_handoff_signed_out(std::optional<player::handoff::HandoffIdentity> identity) {
        handoff_signed_out_ = std::move(identity);
    }
    void keep_handoff_store(std::filesystem::path path, core::Store store) {
        handoff_store_.emplace(std::move(path), std::move(store));
    }
    void close_handoff_store() { handoff_store_.reset(); }

  private:
    // The tests' stand-in for sync results (desktop/tests/test_seam.hpp).
    friend struct testing::TestSeam;

    SyncStatus sync_status_;
    bool sync_running_ = false;
    bool sync_blocked_ = false;
    std::optional<SyncFailure> last_sync_error_;
    std::optional<Clock::time_point> last_sync_at_;
    std::optional<Clock::time_point> last_sync_ok_at_;
    std::optional<Clock::time_point> sync_retry_at_;
    std::optional<Clock::time_point> first_local_change_at_;
    std::optional<Clock::time_point> sync_network_failing_since_;
    std::vector<std::pair<std::string, std::string>> library_sync_lines_;
    bool pairing_in_flight_ = false;
    bool pairing_quiet_ = false;
    bool sign_in_running_ = false;
    std::optional<std::string> sign_in_error_;
    std::optional<BrowserConnect> browser_connect_;
    std::optional<Clock::time_point> browser_connect_started_at_;
    bool paste_code_open_ = false;
    bool advanced_server_open_ = false;
    bool turn_off_confirm_ = false;
    std::shared_ptr<core::sync_client::TokenStore> tokens_;
    player::handoff::HandoffFields handoff_;
    std::optional<player::handoff::HandoffIdentity> handoff_signed_out_;
    std::optional<std::pair<std::filesystem::path, core::Store>> handoff_store_;
};

}  // namespace quillora::desktop
