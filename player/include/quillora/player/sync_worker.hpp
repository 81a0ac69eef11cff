#pragma once

// The sync worker: one thread run that syncs every signed-in library of the device once. The shows
// that arrive by sync in the library shown in the window go back to the window in the result;
// those of every other library are fetched and imported here, and that library is synced once
// more. At the end the SyncGate learns how the current library's pass went.

#include <filesystem>
#include <memory>
#include <vector>

#include "quillora/base/channel.hpp"
#include "quillora/core/sync_client/sync_pass.hpp"
#include "quillora/core/sync_client/token_store.hpp"
#include "quillora/player/sync_gate.hpp"

namespace quillora::player {

// One library to sync, in the registry's order.
struct SyncLibrary {
    std::filesystem::path database;
    // The library shown in the window.
    bool current = false;
};

// The one message of a run: the report of the current library's pass, or an empty report when
// it was not synced (not signed in, or unreadable).
struct SyncResult {
    core::SyncReport report;
};

// The sync failures that automatic passes cannot mend: the user has to sign in again or update.
// They hold automatic sync back until the user acts.
bool blocks_automatic_sync(core::sync_client::SyncErrorKind kind);

// The thread body. Libraries other than the current one are synced only while no other process
// holds their library lock, taken without waiting for the time of their pass; one that cannot be
// opened or read is passed over. The device tokens come from `tokens`.
void sync_worker(base::Sender<SyncResult> results, std::vector<SyncLibrary> libraries,
                 std::shared_ptr<SyncGate> gate,
                 std::shared_ptr<core::sync_client::TokenStore> tokens);

}  // namespace quillora::player
