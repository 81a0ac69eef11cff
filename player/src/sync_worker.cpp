#include "quillora/player/sync_worker.hpp"

#include <optional>

#include "quillora/core/libraries/open_library.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/feed/fetch.hpp"

namespace quillora::player {

namespace {

using core::sync_client::SyncErrorKind;

// Fetches and imports the shows that arrived by sync in a library not shown in the window. A
// show that cannot be fetched or stored stays to fetch for the next pass.
void import_shows(core::Store& store, const std::vector<core::outbox::ShowToFetch>& shows) {
    for (const core::outbox::ShowToFetch& show : shows) {
        // The address came from another device: the fetch takes it only through the same
        // address check as a typed one (http or https, no credentials), with its size cap and
        // redirect limit.
        auto document = feed::fetch(show.show);
        if (!document) continue;
        auto subscription = store.upsert_feed(show.show, *document);
        if (!subscription) continue;
        (void)store.apply_synced_show_state(*subscription);
    }
}

}  // namespace

bool blocks_automatic_sync(SyncErrorKind kind) {
    return kind == SyncErrorKind::SignedOut || kind == SyncErrorKind::UpdateRequired ||
           kind == SyncErrorKind::SequenceReuse || kind == SyncErrorKind::WrongDevice;
}

void sync_worker(base::Sender<SyncResult> results, std::vector<SyncLibrary> libraries,
                 std::shared_ptr<SyncGate> gate,
                 std::shared_ptr<core::sync_client::TokenStore> tokens) {
    SyncResult result;
    for (const SyncLibrary& library : libraries) {
        // The window's process holds the current library's lock; any other library may be open
        // in another process, which syncs it itself. A library whose file is gone is not made
        // again by syncing it.
        if (core::is_missing_library_file(library.database)) continue;
        std::optional<core::LibraryLock> lock;
        if (!library.current) {
            auto taken =
                core::LibraryLock::acquire(library.database, core::LibraryLock::kDesktopOwner);
            if (!taken) continue;
            lock.emplace(std::move(*taken));
        }
        auto store = core::Store::open_existing(library.database);
        if (!store) continue;
        auto status = store->sync_status(*tokens, library.database);
        if (!status || !status->signed_in) continue;

        core::SyncReport report = store->sync_once(std::nullopt, *tokens, library.database);
        if (library.current) {
            result.report = std::move(report);
            continue;
        }
        import_shows(*store, report.shows_to_fetch);
        if (!report.shows_to_fetch.empty()) {
            (void)store->sync_once(std::nullopt, *tokens, library.database);
        }
    }

    if (gate) {
        const auto& error = result.report.error;
        std::optional<SyncGate::Duration> delay;
        if (error && error->retry_after_seconds) {
            delay = std::chrono::seconds(*error->retry_after_seconds);
        }
        gate->finish_sync(!error, error && blocks_automatic_sync(error->kind), delay);
    }
    (void)results.send(std::move(result));
}

}  // namespace quillora::player
