#pragma once

// A fetched feed on its way into the library, and what its import did.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillora/base/channel.hpp"
#include "quillora/base/result.hpp"
#include "quillora/core/store/subscriptions.hpp"
#include "quillora/feed/document.hpp"
#include "quillora/feed/workers.hpp"

namespace quillora::desktop {

// A fetched feed on its way into the library. Imports run on a worker with a connection of its
// own: a large feed takes longer than a frame to import.
struct FeedImport {
    std::string feed_url;
    feed::FeedDocument document;
    // The show the address belonged to when its refresh started: an import for a show removed
    // meanwhile is refused.
    std::optional<std::string> expected_id;
    bool from_sync = false;
    // Whether a listed show had the address when its feed arrived.
    bool known = false;
    // The backlog of the refresh that fetched it, told once the feed is imported.
    std::shared_ptr<feed::FetchBacklog> backlog;
    // The server answered that the feed has not changed since the body last taken in: there is
    // no document, and only the refresh's success is recorded.
    bool unchanged = false;
    // The validators the server gave with the document, kept with the import.
    core::FeedValidators validators = {};
};

// What the import of one fetched feed did.
struct FeedImported {
    std::filesystem::path database;
    std::string feed_url;
    bool from_sync = false;
    bool known = false;
    // The show's id (or that it was removed meanwhile), or why the import failed.
    base::Result<core::RefreshImport> imported = base::Error("not imported");
    // The import went in, but the synced state of the show could not be applied to it.
    std::optional<base::Error> synced_state_failure;
    std::string title;
    // The show's description and author as the feed gives them.
    std::string description;
    std::string author;
    std::size_t episodes = 0;
    std::size_t skipped = 0;
    // The last feed of the worker's batch: the next batch may start.
    bool last_of_batch = false;
    // What the import wrote. The show's synced state laid over its rows afterwards changes only
    // the rows the import added (and the queue): the others had it laid over them already.
    core::FeedImportChanges changes;
    // The feed had not changed: nothing was imported, and `title` to `skipped` are empty.
    bool unchanged = false;
};

// The import worker's work: imports each fetched feed of `batch` in order into the library at
// `database` and sends what each import did. `more_follow`: more feeds of the refresh follow this
// batch. The documents are taken out of the batch as they are imported.
void import_feeds(base::Sender<FeedImported>& results, const std::filesystem::path& database,
                  std::vector<FeedImport>& batch, bool more_follow);

}  // namespace quillora::desktop
