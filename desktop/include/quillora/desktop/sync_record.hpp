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

// Sync and handoff in the window: the sync summary of the open library, the automatic schedule
// with its retry wait and the failures that hold it back, the sync line of every library, the
// pairing of the libraries with the account and the sign-in in progress. The sync room
// (src/sync) and the libraries panel (src/settings) change it.
struct SyncRecord {
    SyncStatus sync_status;
    bool sync_running = false;
    bool sync_blocked = false;
    std::optional<SyncFailure> last_sync_error;
    std::optional<std::chrono::steady_clock::time_point> last_sync_at;
    std::optional<std::chrono::steady_clock::time_point> last_sync_ok_at;
    std::optional<std::chrono::steady_clock::time_point> sync_retry_at;
    std::optional<std::chrono::steady_clock::time_point> first_local_change_at;
    std::optional<std::chrono::steady_clock::time_point> sync_network_failing_since;
    std::vector<std::pair<std::string, std::string>> library_sync_lines;
    bool pairing_in_flight = false;
    bool pairing_quiet = false;
    bool sign_in_running = false;
    std::optional<std::string> sign_in_error;
    std::optional<BrowserConnect> browser_connect;
    // When the waiting browser sign-in started.
    std::optional<std::chrono::steady_clock::time_point> browser_connect_started_at;
    bool paste_code_open = false;
    bool advanced_server_open = false;
    bool turn_off_confirm = false;
    // The device tokens of every library (the keyring's or the files beside the databases).
    std::shared_ptr<core::sync_client::TokenStore> tokens;
    // The handoff thread and what it last answered, this device's presence and its schedule.
    player::handoff::HandoffFields handoff;
    // The identity whose thread ended signed out: it is not started again.
    std::optional<player::handoff::HandoffIdentity> handoff_signed_out;
    // A connection to the handoff library's database, kept while the library stays the same.
    std::optional<std::pair<std::filesystem::path, core::Store>> handoff_store;
};

}  // namespace quillora::desktop
