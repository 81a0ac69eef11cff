// Pairing this device's libraries with the sync account, and the sync line of every local library
// that the libraries panel of the settings shows.

#include "quillora/core/libraries/pairing.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "library/library_room.hpp"
#include "quillora/core/libraries/open_library.hpp"
#include "quillora/desktop/desktop.hpp"
#include "root/status_room.hpp"
#include "settings/settings_room.hpp"
#include "sync_room.hpp"

namespace quillora::desktop {

// Runs pairing as a worker job and turns its result into what the window shows. The job gets
// copies of the database path and the server address plus the token store, and its answer comes
// back through take_pairing_result, which rereads the registry, reloads the library and rebuilds
// the sync lines. The quiet flag in the sync record links the two ends: check_pairing sets it
// before the start, and the result handler uses it to decide whether a failure is reported.
void SyncRoom::pair_libraries() {
    if (sync_.pairing_in_flight() || !sync_.sync_status().server_url) return;
    const std::filesystem::path base = settings_.libraries().base_database;
    const std::string server = *sync_.sync_status().server_url;
    sync_.note_pairing(desktop_.worker_starts().start_worker<base::Result<core::PairingReport>>(
        "Pair libraries", "quillora-pairing",
        [base, server,
         tokens = sync_.tokens()](base::Sender<base::Result<core::PairingReport>> tx) mutable {
            core::library_pairing_worker(base, server, std::move(tx), std::move(tokens));
        },
        [](Desktop& d, base::Result<core::PairingReport> result) {
            return d.sync_room().take_pairing_result(std::move(result));
        }));
    desktop_.notify();
}

void SyncRoom::check_pairing() {
    refresh_sync_status();
    // The in-flight test must come before the quiet flag is set: pair_libraries repeats it, but by
    // then a pairing already under way would have had its flag overwritten. An empty library list
    // counts as all linked, so it is quiet too.
    if (sync_.sync_status().signed_in && !sync_.pairing_in_flight()) {
        // A refresh that only checks libraries already linked keeps its failure to itself.
        sync_.note_pairing_quiet(std::all_of(
            settings_.libraries().libraries.begin(), settings_.libraries().libraries.end(),
            [](const core::LibraryEntry& entry) { return entry.server_library_id.has_value(); }));
        pair_libraries();
    }
}

bool SyncRoom::take_pairing_result(base::Result<core::PairingReport> result) {
    // Read before pairing_finished() ends the run, so the flag still belongs to the pairing that
    // has just answered.
    const bool quiet = sync_.pairing_quiet();
    sync_.pairing_finished();
    if (!result) {
        if (!quiet)
            desktop_.report_error(fmt::format("Pair libraries: {}", result.error().to_string()));
        return true;
    }
    // The registry comes first because refresh_sync_status below walks the entries of
    // settings_.libraries().
    desktop_.settings_room().reread_registry();
    if (result->notice) desktop_.status_room().set_notice(std::move(*result->notice));
    desktop_.library_room().reload(LibraryRoom::report_reload_failure("Reload after pairing"));
    refresh_sync_status();
    return true;
}

void SyncRoom::refresh_sync_status() {
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& local : settings_.libraries().libraries) {
        // A placeholder, since each of the three branches below assigns its own result.
        base::Result<SyncStatus> status = base::Error("not read");
        if (local.id == settings_.current_library_id()) {
            status = store_.sync_status(*sync_.tokens(), local.path);
        } else if (auto other = core::open_existing_store(local)) {
            // This store is opened just for the reading and closes with the if chain. Its scope
            // includes the else branch, which is why the open error can be read there.
            status = other->sync_status(*sync_.tokens(), local.path);
        } else {
            status = other.error().to_error();
        }
        std::string text;
        if (!status) {
            text = fmt::format("Unavailable: {}", status.error().to_string());
        } else if (status->signed_in) {
            // With no library name and 3 pending changes this reads "Signed in · server library
            // paired · 3 pending".
            text = fmt::format("Signed in \u00B7 server library {} \u00B7 {} pending",
                               status->library_name.value_or("paired"), status->pending);
        } else {
            text = "Not signed in";
        }
        lines.emplace_back(local.id, std::move(text));
    }
    sync_.show_library_sync_lines(std::move(lines));
}

}  // namespace quillora::desktop
