#include "quillora/core/downloads/library_refresh.hpp"

#include <string>
#include <unordered_map>
#include <variant>

#include "quillora/base/files.hpp"
#include "quillora/core/downloads/downloads.hpp"
#include "quillora/core/libraries/open_library.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/core/store/subscriptions.hpp"
#include "quillora/feed/fetch.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;

// What failed in one refresh; each failure skips only its own feed, downloads or library.
using Failures = std::vector<base::Error>;

// Fetches and imports every show, pinned ones first, then by title. A show that cannot be
// fetched or imported stays as it was.
void refresh_feeds(Store& store, feed::FeedFetcher& fetcher, Failures& failures) {
    auto subscriptions = store.list_subscriptions(SubscriptionOrder::Title);
    if (!subscriptions) {
        failures.push_back(std::move(subscriptions).error().context("list shows"));
        return;
    }
    // Each server is asked whether its feed changed since the body last taken in; without the
    // validators that tell, every feed is fetched whole.
    std::unordered_map<std::string, FeedValidators> validators;
    if (auto stored = store.feed_validators()) validators = std::move(*stored);
    for (const SubscriptionSummary& show : *subscriptions) {
        const auto kept_entry = validators.find(show.feed_url);
        const FeedValidators kept =
            kept_entry == validators.end() ? FeedValidators{} : kept_entry->second;
        auto fetched =
            fetcher.fetch(show.feed_url, kept.etag, kept.last_modified, kept.body_digest);
        if (!fetched) {
            failures.push_back(
                std::move(fetched).error().error.context("refresh " + show.feed_url));
            continue;
        }
        if (std::holds_alternative<feed::NotModified>(*fetched)) {
            // Unchanged: only the refresh's success is recorded. A 304 to a request that named
            // nothing is a failure, as it is for a plain fetch.
            if (!kept.etag && !kept.last_modified) {
                failures.push_back(base::Error("feed request unexpectedly returned 304")
                                       .context("refresh " + show.feed_url));
            } else if (auto noted = store.note_feed_unchanged(show.feed_url, show.id); !noted) {
                failures.push_back(std::move(noted).error().context("refresh " + show.feed_url));
            }
            continue;
        }
        if (std::holds_alternative<feed::UnchangedBody>(*fetched)) {
            // Sent whole, but the same body as the last import took in.
            if (auto noted = store.note_feed_unchanged(show.feed_url, show.id); !noted)
                failures.push_back(std::move(noted).error().context("refresh " + show.feed_url));
            continue;
        }
        const feed::FetchedFeed& document = std::get<feed::FetchedFeed>(*fetched);
        // Stored under the address the show is subscribed with, not the one redirects led to.
        // Only into the subscription listed above: a show removed while its feed was fetched
        // (by sync, or by another thread) must not come back, and its refusal is no failure.
        auto imported = store.upsert_refreshed_feed(
            show.feed_url, document.document, show.id, nullptr,
            FeedValidators{document.etag, document.last_modified, document.body_digest});
        if (!imported) {
            failures.push_back(std::move(imported).error().context("refresh " + show.feed_url));
            continue;
        }
        if (imported->kind == RefreshImportKind::SubscriptionGone) continue;
        if (auto applied = store.apply_synced_show_state(imported->subscription_id); !applied) {
            failures.push_back(std::move(applied).error().context("refresh " + show.feed_url));
        }
    }
    // The imports leave the last few shows' rows for the search index's next write.
    if (auto written = store.write_search_index(); !written) {
        failures.push_back(std::move(written).error().context("write the search index"));
    }
}

// Runs the first pending downloads in row order; each records its own outcome, failures
// included, in its row. A failure that the row does not show (the store could not be read or
// written) is reported.
void run_pending_downloads(Store& store, const fs::path& media_dir, Failures& failures) {
    auto records = store.downloads();
    if (!records) {
        failures.push_back(std::move(records).error().context("list downloads"));
        return;
    }
    std::size_t started = 0;
    for (const DownloadRecord& record : *records) {
        if (started == kRefreshDownloadsPerLibrary) return;
        if (record.status != DownloadStatus::Pending) continue;
        ++started;
        auto downloaded = run_download(store, media_dir, record.episode_id);
        if (downloaded) continue;
        const auto recorded = store.download_status(record.episode_id);
        if (recorded && *recorded && (*recorded)->status == DownloadStatus::Failed) continue;
        failures.push_back(
            std::move(downloaded).error().context("download episode " + record.episode_id));
    }
}

void refresh_library(const LibraryRegistry& registry, const LibraryEntry& entry,
                     feed::FeedFetcher& fetcher, RefreshEvent& event) {
    Failures found;
    // The lock is held until the library is done, so that no other process opens it meanwhile.
    // A library open elsewhere is not a failure: it is refreshed where it is open, and one that
    // this process holds (a sync of it) is refreshed by the next refresh. A library whose file
    // is gone is reported, and nothing is made in its place.
    auto opened = open_existing_library(entry, LibraryLock::kDesktopOwner);
    if (!opened) {
        const LibraryOpenError& refused = opened.error();
        if (refused.kind == LibraryOpenError::Kind::Missing ||
            refused.kind == LibraryOpenError::Kind::Failed) {
            found.push_back(refused.to_error());
        }
        if (refused.kind == LibraryOpenError::Kind::Missing) event.missing.push_back(refused);
    } else {
        Store& store = opened->store;
        refresh_feeds(store, fetcher, found);
        auto media_dir = registry.media_dir_for(entry);
        std::error_code error;
        if (!media_dir) {
            found.push_back(std::move(media_dir).error());
        } else if (fs::create_directories(*media_dir, error); error) {
            found.push_back(base::io_error(error, "create media directory", *media_dir));
        } else {
            run_pending_downloads(store, *media_dir, found);
        }
    }
    for (base::Error& failure : found) {
        event.failures.push_back(std::move(failure).context("refresh library " + entry.name));
    }
}

}  // namespace

void refresh_worker(base::Sender<RefreshEvent> events, fs::path registry_database,
                    std::vector<LibraryEntry> libraries) {
    RefreshEvent event;
    if (auto registry = LibraryRegistry::load_or_create(registry_database)) {
        // One HTTP client for the whole refresh: the feeds of one host, in every library, go
        // over one connection (and one TLS handshake) rather than one each.
        feed::FeedFetcher fetcher;
        for (const LibraryEntry& entry : libraries)
            refresh_library(*registry, entry, fetcher, event);
    } else {
        event.failures.push_back(std::move(registry).error().context("refresh other libraries"));
    }
    // Nobody waits any more when the send fails.
    (void)events.send(std::move(event));
}

}  // namespace quillora::core
