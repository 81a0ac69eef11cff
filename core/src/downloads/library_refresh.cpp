#include "quillora/core/downloads/library_refresh.hpp"

#include "quillora/base/thread.hpp"
#include "quillora/core/downloads/downloads.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/feed/fetch.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;

// Fetches and imports every show, pinned ones first, then by title. A show that cannot be
// fetched or imported stays as it was.
void refresh_feeds(Store& store) {
    const auto subscriptions = store.list_subscriptions(SubscriptionOrder::Title);
    if (!subscriptions) return;
    for (const SubscriptionSummary& show : *subscriptions) {
        const auto document = feed::fetch(show.feed_url);
        if (!document) continue;
        // Stored under the address the show is subscribed with, not the one redirects led to.
        // Only into the subscription listed above: a show removed while its feed was fetched
        // (by sync, or by another thread) must not come back.
        const auto id = store.upsert_feed(show.feed_url, *document, show.id);
        if (!id) continue;
        (void)store.apply_synced_show_state(*id);
    }
}

// Runs the first pending downloads in row order; each records its own outcome in its row.
void run_pending_downloads(Store& store, const fs::path& media_dir) {
    const auto records = store.downloads();
    if (!records) return;
    std::size_t started = 0;
    for (const DownloadRecord& record : *records) {
        if (started == kRefreshDownloadsPerLibrary) return;
        if (record.status != DownloadStatus::Pending) continue;
        ++started;
        (void)run_download(store, media_dir, record.episode_id);
    }
}

void refresh_library(const LibraryRegistry& registry, const LibraryEntry& entry) {
    // Held until the library is done, so that no other process opens it meanwhile.
    const auto lock = LibraryLock::acquire(entry.path, LibraryLock::kDesktopOwner);
    if (!lock) return;
    auto store = Store::open(entry.path);
    if (!store) return;
    refresh_feeds(*store);
    const auto media_dir = registry.media_dir_for(entry);
    if (!media_dir) return;
    std::error_code ignored;
    fs::create_directories(*media_dir, ignored);
    run_pending_downloads(*store, *media_dir);
}

}  // namespace

void refresh_worker(base::Sender<RefreshEvent> events, fs::path registry_database,
                    std::vector<LibraryEntry> libraries) {
    if (const auto registry = LibraryRegistry::load_or_create(registry_database)) {
        for (const LibraryEntry& entry : libraries)
            refresh_library(*registry, entry);
    }
    // Nobody waits any more when the send fails.
    (void)events.send(RefreshEvent{});
}

void start_refresh_worker(base::Sender<RefreshEvent> events, fs::path registry_database,
                          std::vector<LibraryEntry> libraries) {
    base::named_thread("library-refresh", [events = std::move(events),
                                           registry_database = std::move(registry_database),
                                           libraries = std::move(libraries)]() mutable {
        refresh_worker(std::move(events), std::move(registry_database), std::move(libraries));
    }).detach();
}

}  // namespace quillora::core
