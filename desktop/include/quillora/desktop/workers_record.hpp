#pragma once

// The bookkeeping of the window's background work and the channels its workers answer over.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quillora/base/result.hpp"
#include "quillora/core/artwork/pass.hpp"
#include "quillora/core/artwork/preview.hpp"
#include "quillora/core/content_workers.hpp"
#include "quillora/core/directory/workers.hpp"
#include "quillora/core/downloads/downloads.hpp"
#include "quillora/core/downloads/library_refresh.hpp"
#include "quillora/core/library_search/library_search.hpp"
#include "quillora/desktop/feed_import.hpp"
#include "quillora/desktop/library_snapshot.hpp"
#include "quillora/desktop/opml_import_summary.hpp"
#include "quillora/desktop/sync_connect.hpp"
#include "quillora/desktop/worker_jobs.hpp"
#include "quillora/feed/workers.hpp"
#include "quillora/player/media_command.hpp"
#include "quillora/player/sync_worker.hpp"

namespace quillora::desktop {

class Desktop;

// The bookkeeping of background work: the feed refreshes and their imports, the refresh of the
// other libraries, the artwork passes, the OPML import and the downloads. The root room (src/root)
// changes it as it starts workers and takes their results.
struct WorkersRecord {
    std::chrono::steady_clock::time_point last_feed_refresh_at;
    std::size_t feed_fetches_in_flight = 0;
    std::set<std::string> refreshing_ids;
    // The fetched feeds of the running refresh that wait for their import.
    std::shared_ptr<feed::FetchBacklog> fetch_backlog;
    std::deque<std::string> feed_fetch_queue;
    std::set<std::string> refresh_in_flight;
    std::set<std::string> sync_fetch_urls;
    // The show each address of the running refresh belonged to when it started, so that a show
    // removed meanwhile is not brought back by its import.
    std::map<std::string, std::string> refresh_subscription_ids;
    bool open_show_after_refresh = false;
    // Fetched feeds that wait for the import worker, which takes them in arrival order.
    std::vector<FeedImport> feed_imports_waiting;
    bool feed_import_running = false;
    bool refresh_all_in_flight = false;
    bool artwork_pass_running = false;
    bool full_artwork_pass_wanted = false;
    bool id_artwork_pass_wanted = false;
    bool import_running = false;
    std::set<std::string> artwork_requested_ids;
    std::set<std::string> downloading_ids;
    std::shared_ptr<core::DownloadProgress> download_progress =
        std::make_shared<core::DownloadProgress>();
    // ---- reloads ----
    // Reload generations: asked for, started on the worker, and in the view.
    std::uint64_t reload_requested = 0;
    std::uint64_t reload_started = 0;
    std::uint64_t reload_applied = 0;
    bool reload_running = false;
    // The newest generation that asked for every list (`reload`); the others read only what
    // imports changed.
    std::uint64_t full_reload_requested = 0;
    // What imports changed since the reads of the last reload began, for the next one.
    std::map<std::string, ShowChanges> changed_shows;
    std::optional<std::chrono::steady_clock::time_point> last_reload_applied_at;
    // A refresh of feeds ended: once its lists are in, the memory its threads freed goes back to
    // the system.
    bool refresh_memory_to_release = false;
    // The newest generation that a person's action waits for: a read of changes it needs
    // starts at once.
    std::uint64_t awaited_reload = 0;
    // When the last read of only what changed began.
    std::optional<std::chrono::steady_clock::time_point> last_changes_read_at;
    // What waits for a reload: the generation it needs in the view, and what to do then.
    std::deque<std::pair<std::uint64_t, std::function<void(Desktop&, const base::Status&)>>>
        reload_waiters;

    // The jobs of the workers under way, whose results the poll hands to their handlers.
    WorkerJobs jobs;
};

}  // namespace quillora::desktop
