#pragma once

// The bookkeeping of the window's background work and the channels its workers answer over.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillora/base/channel.hpp"
#include "quillora/base/result.hpp"
#include "quillora/core/artwork/pass.hpp"
#include "quillora/core/artwork/preview.hpp"
#include "quillora/core/content_workers.hpp"
#include "quillora/core/directory/workers.hpp"
#include "quillora/core/downloads/downloads.hpp"
#include "quillora/core/downloads/library_refresh.hpp"
#include "quillora/core/library_search/library_search.hpp"
#include "quillora/core/store/store.hpp"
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

// The one way background work starts, which every room is given: a start names the work
// (`action`, which also begins its failure text) and binds `handler` to its results; `work` then
// runs on a thread named `thread_name` with the sender of a new job. The poll hands every result
// the worker sends (one, or several as it goes) to `handler` on the UI thread; once the window is
// gone the results are dropped and the worker's sends fail. When the thread cannot start,
// "{action}: could not start worker: {}" is reported (or `options.could_not_start` told) and
// false returned. With `in_flight`, the flag is raised while the worker runs (its handler lowers
// it) and lowered again when it could not start. Every listener, command and the poll that
// start work run on the UI thread.
class WorkerStarts {
  public:
    // Starts a worker thread: the environment's, else a named thread, detached. Throws
    // std::system_error when the system cannot start it, as std::thread does.
    using StartThread = std::function<void(std::string name, std::function<void()> body)>;

    // `desktop` is handed to the handlers and told of a worker that could not start;
    // `start_thread` starts the threads (none: a detached named thread).
    WorkerStarts(Desktop& desktop, StartThread start_thread)
        : desktop_(desktop), start_thread_(std::move(start_thread)) {}
    WorkerStarts(const WorkerStarts&) = delete;
    WorkerStarts& operator=(const WorkerStarts&) = delete;

    template <typename T>
    bool start_worker(std::string_view action, std::string thread_name,
                      std::function<void(base::Sender<T>)> work, JobHandler<T> handler,
                      JobOptions options = {}) {
        base::Sender<T> results = jobs_.add<T>(std::string(action), std::move(handler), options);
        return launch_worker(
            action, std::move(thread_name),
            [work = std::move(work), results = std::move(results)]() mutable {
                work(std::move(results));
            },
            options.could_not_start, !options.window_waits);
    }
    template <typename T>
    bool start_worker(std::string_view action, bool& in_flight, std::string thread_name,
                      std::function<void(base::Sender<T>)> work, JobHandler<T> handler,
                      JobOptions options = {}) {
        in_flight = start_worker<T>(action, std::move(thread_name), std::move(work),
                                    std::move(handler), std::move(options));
        return in_flight;
    }
    // Starts `body` on a thread named `thread_name`, in the background unless `in_background` is
    // false (then at the window's priority); throws std::system_error when the system cannot
    // start it.
    void spawn_thread(std::string thread_name, std::function<void()> body,
                      bool in_background = true);
    // The jobs of the workers under way: a start adds one, the poll drains them.
    WorkerJobs& jobs() { return jobs_; }

  protected:
    // The jobs of the workers under way, whose results the poll hands to their handlers.
    WorkerJobs jobs_;

  private:
    // Runs `body` on a new thread for start_worker; on failure reports it or tells
    // `could_not_start`, and returns false.
    bool launch_worker(std::string_view action, std::string thread_name, std::function<void()> body,
                       const std::function<void(Desktop&, const std::string&)>& could_not_start,
                       bool in_background);

    Desktop& desktop_;
    StartThread start_thread_;
};

// The connection the reads of the lists share, one read at a time, each on a thread of its own:
// a read takes it (or opens the library when none is kept, or the one kept is of another
// library, or its file is gone) and gives it back when done. Opening the library for every read
// cost each of the many reads of a start or a refresh an open and its statements compiled
// again. The pages of its cache go back at every return, so that it holds no more memory
// between reads than a closed one.
class ListReaderConnection {
  public:
    base::Result<core::Store> take(const std::filesystem::path& database) {
        {
            const std::lock_guard lock(mutex_);
            // A library file taken away meanwhile is opened anew, which says that it is gone.
            std::error_code unknown;
            if (kept_ && kept_->database == database &&
                std::filesystem::exists(database, unknown)) {
                core::Store store = std::move(kept_->store);
                kept_.reset();
                return store;
            }
            kept_.reset();
        }
        return core::Store::open_existing(database);
    }
    void give_back(std::filesystem::path database, core::Store store) {
        store.release_cache_memory();
        const std::lock_guard lock(mutex_);
        kept_.emplace(Kept{std::move(database), std::move(store)});
    }

  private:
    struct Kept {
        std::filesystem::path database;
        core::Store store;
    };
    std::mutex mutex_;
    std::optional<Kept> kept_;
};

// The part of the bookkeeping of background work that the library room keeps, and is given to
// change: its feed refreshes with the imports of what they fetched, its reloads and the OPML
// import. The other rooms read it through the workers record.
class LibraryWork {
  public:
    // What waits for a reload: the generation it needs in the view, and what to do then.
    using ReloadWaiter = std::function<void(Desktop&, const base::Status&)>;

    // ---- reads ----
    std::chrono::steady_clock::time_point last_feed_refresh_at() const {
        return last_feed_refresh_at_;
    }
    std::size_t feed_fetches_in_flight() const { return feed_fetches_in_flight_; }
    const std::set<std::string>& refreshing_ids() const { return refreshing_ids_; }
    const std::shared_ptr<feed::FetchBacklog>& fetch_backlog() const { return fetch_backlog_; }
    const std::deque<std::string>& feed_fetch_queue() const { return feed_fetch_queue_; }
    const std::set<std::string>& refresh_in_flight() const { return refresh_in_flight_; }
    const std::set<std::string>& sync_fetch_urls() const { return sync_fetch_urls_; }
    // The show an address of the running refresh belonged to when it started, if any.
    std::optional<std::string> refresh_subscription_id(const std::string& feed_url) const {
        const auto found = refresh_subscription_ids_.find(feed_url);
        if (found == refresh_subscription_ids_.end()) return std::nullopt;
        return found->second;
    }
    bool open_show_after_refresh() const { return open_show_after_refresh_; }
    bool feed_import_running() const { return feed_import_running_; }
    // An OPML file's feeds are being subscribed to.
    bool import_running() const { return import_running_; }
    bool refresh_all_in_flight() const { return refresh_all_in_flight_; }
    std::uint64_t reload_requested() const { return reload_requested_; }
    std::uint64_t reload_started() const { return reload_started_; }
    std::uint64_t reload_applied() const { return reload_applied_; }
    bool reload_running() const { return reload_running_; }
    std::uint64_t full_reload_requested() const { return full_reload_requested_; }
    std::uint64_t awaited_reload() const { return awaited_reload_; }
    const std::map<std::string, ShowChanges>& changed_shows() const { return changed_shows_; }
    const std::optional<std::chrono::steady_clock::time_point>& last_reload_applied_at() const {
        return last_reload_applied_at_;
    }
    const std::optional<std::chrono::steady_clock::time_point>& last_changes_read_at() const {
        return last_changes_read_at_;
    }
    bool refresh_memory_to_release() const { return refresh_memory_to_release_; }

    // ---- feed refreshes ----
    // A refresh of `feed_urls` begins: each address counts as in flight until its fetch and
    // import end, and is tied to the show of `shows` it belongs to now, so that an import for a
    // show removed meanwhile is refused.
    void begin_feed_refresh(const std::vector<std::string>& feed_urls, bool open_show_after,
                            const std::vector<core::SubscriptionSummary>& shows,
                            std::shared_ptr<feed::FetchBacklog> backlog) {
        open_show_after_refresh_ = open_show_after;
        feed_fetches_in_flight_ = feed_urls.size();
        refreshing_ids_ = std::set<std::string>(feed_urls.begin(), feed_urls.end());
        refresh_subscription_ids_.clear();
        for (const auto& show : shows) {
            if (refreshing_ids_.contains(show.feed_url))
                refresh_subscription_ids_[show.feed_url] = show.id;
        }
        fetch_backlog_ = std::move(backlog);
    }
    // The refresh's worker could not start: nothing of it is under way.
    void cancel_feed_refresh() {
        fetch_backlog_.reset();
        feed_fetches_in_flight_ = 0;
        refreshing_ids_.clear();
        refresh_subscription_ids_.clear();
        open_show_after_refresh_ = false;
    }
    void mark_feeds_refreshed_at(std::chrono::steady_clock::time_point at) {
        last_feed_refresh_at_ = at;
    }
    // One address of the refresh is over, fetched and imported or failed. After the last one
    // the refresh ends: its backlog closes and the memory it used may go back to the system.
    void finish_feed_fetch(const std::string& feed_url) {
        if (feed_fetches_in_flight_ > 0) feed_fetches_in_flight_ -= 1;
        refreshing_ids_.erase(feed_url);
        refresh_in_flight_.erase(feed_url);
        if (feed_fetches_in_flight_ != 0) return;
        refresh_subscription_ids_.clear();
        refresh_memory_to_release_ = true;
        if (fetch_backlog_) fetch_backlog_->close();
        fetch_backlog_.reset();
    }
    // The window goes: a fetch that waits for its imports to be taken in waits no more.
    void close_fetch_backlog() {
        if (fetch_backlog_) fetch_backlog_->close();
    }
    // The addresses that wait for a refresh once the running one is over, and those taken.
    void queue_feed_fetch(std::string feed_url) {
        feed_fetch_queue_.push_back(std::move(feed_url));
    }
    // Takes queued addresses until `at_once` of them are in flight.
    std::vector<std::string> take_queued_fetches(std::size_t at_once) {
        std::vector<std::string> urls;
        while (!feed_fetch_queue_.empty() && refresh_in_flight_.size() < at_once) {
            std::string url = std::move(feed_fetch_queue_.front());
            feed_fetch_queue_.pop_front();
            refresh_in_flight_.insert(url);
            urls.push_back(std::move(url));
        }
        return urls;
    }
    // Taken addresses whose fetch could not start go back to the front of the queue, in order.
    void requeue_fetches(const std::vector<std::string>& taken) {
        for (auto url = taken.rbegin(); url != taken.rend(); ++url) {
            refresh_in_flight_.erase(*url);
            feed_fetch_queue_.push_front(*url);
        }
    }
    // An address a sync pass named: its show is not opened, and its failure is one the next
    // sync tries again. Taking it says whether it was one.
    void mark_named_by_sync(std::string feed_url) { sync_fetch_urls_.insert(std::move(feed_url)); }
    bool take_named_by_sync(const std::string& feed_url) {
        return sync_fetch_urls_.erase(feed_url) > 0;
    }
    // Fetched feeds wait for the import worker, which takes them in arrival order.
    void wait_for_import(FeedImport import) { feed_imports_waiting_.push_back(std::move(import)); }
    bool imports_waiting() const { return !feed_imports_waiting_.empty(); }
    std::vector<FeedImport> take_imports_waiting() {
        return std::exchange(feed_imports_waiting_, {});
    }
    void mark_feed_import_running(bool running) { feed_import_running_ = running; }
    void mark_import_running(bool running) { import_running_ = running; }
    void mark_refresh_all_running(bool running) { refresh_all_in_flight_ = running; }
    // The memory a finished refresh freed goes back to the system once.
    void refresh_memory_released() { refresh_memory_to_release_ = false; }

    // ---- reloads ----
    // A reload of every list (`everything`) or of what imports changed is asked for; returns its
    // generation.
    std::uint64_t ask_reload(bool everything) {
        reload_requested_ += 1;
        if (everything) full_reload_requested_ = reload_requested_;
        return reload_requested_;
    }
    // `done` runs once the lists of `generation` are in the view (or failed to come).
    void wait_for_reload(std::uint64_t generation, ReloadWaiter done) {
        reload_waiters_.emplace_back(generation, std::move(done));
    }
    // A person's action waits for `generation`: a read of changes it needs starts at once.
    void await_reload(std::uint64_t generation) { awaited_reload_ = generation; }
    // Notes what an import changed of a show, for the next read of changes.
    void note_show_changed(const std::string& show_id, bool all_episodes,
                           const std::vector<std::string>& episode_ids) {
        ShowChanges& changes = changed_shows_[show_id];
        if (all_episodes) {
            changes.all_episodes = true;
            changes.episode_ids.clear();
        } else if (!changes.all_episodes) {
            changes.episode_ids.insert(episode_ids.begin(), episode_ids.end());
        }
    }
    // What imports changed, forgotten: a reload of everything reads it, or another library
    // opened.
    void forget_changed_shows() { changed_shows_.clear(); }
    // The worker of the newest generation begins: it reads everything (none returned) or what
    // imports changed, which it takes.
    std::optional<std::map<std::string, ShowChanges>> begin_reload(
        bool everything, std::chrono::steady_clock::time_point at) {
        std::optional<std::map<std::string, ShowChanges>> changes;
        if (everything) {
            changed_shows_.clear();
        } else {
            changes = std::exchange(changed_shows_, {});
            last_changes_read_at_ = at;
        }
        reload_started_ = reload_requested_;
        reload_running_ = true;
        return changes;
    }
    void reload_ended() { reload_running_ = false; }
    // The lists of `generation` are in the view (at `at`; none: they could not be read).
    void reload_applied(std::uint64_t generation,
                        std::optional<std::chrono::steady_clock::time_point> at) {
        if (at) last_reload_applied_at_ = at;
        reload_applied_ = std::max(reload_applied_, generation);
    }
    // Takes what waits for `generation` or an older one, in the order it was asked.
    std::vector<ReloadWaiter> take_reload_waiters(std::uint64_t generation) {
        std::vector<ReloadWaiter> due;
        while (!reload_waiters_.empty() && reload_waiters_.front().first <= generation) {
            due.push_back(std::move(reload_waiters_.front().second));
            reload_waiters_.pop_front();
        }
        return due;
    }
    bool reload_waited_for() const { return !reload_waiters_.empty(); }
    // The connection the reads of the lists share.
    const std::shared_ptr<ListReaderConnection>& list_reader() const { return list_reader_; }

  private:
    std::chrono::steady_clock::time_point last_feed_refresh_at_;
    std::size_t feed_fetches_in_flight_ = 0;
    std::set<std::string> refreshing_ids_;
    // The fetched feeds of the running refresh that wait for their import.
    std::shared_ptr<feed::FetchBacklog> fetch_backlog_;
    std::deque<std::string> feed_fetch_queue_;
    std::set<std::string> refresh_in_flight_;
    std::set<std::string> sync_fetch_urls_;
    // The show each address of the running refresh belonged to when it started, so that a show
    // removed meanwhile is not brought back by its import.
    std::map<std::string, std::string> refresh_subscription_ids_;
    bool open_show_after_refresh_ = false;
    // Fetched feeds that wait for the import worker, which takes them in arrival order.
    std::vector<FeedImport> feed_imports_waiting_;
    bool feed_import_running_ = false;
    bool import_running_ = false;
    bool refresh_all_in_flight_ = false;
    // Reload generations: asked for, started on the worker, and in the view.
    std::uint64_t reload_requested_ = 0;
    std::uint64_t reload_started_ = 0;
    std::uint64_t reload_applied_ = 0;
    bool reload_running_ = false;
    std::shared_ptr<ListReaderConnection> list_reader_ = std::make_shared<ListReaderConnection>();
    // The newest generation that asked for every list (`reload`); the others read only what
    // imports changed.
    std::uint64_t full_reload_requested_ = 0;
    // What imports changed since the reads of the last reload began, for the next one.
    std::map<std::string, ShowChanges> changed_shows_;
    std::optional<std::chrono::steady_clock::time_point> last_reload_applied_at_;
    // A refresh of feeds ended: once its lists are in, the memory its threads freed goes back to
    // the system.
    bool refresh_memory_to_release_ = false;
    // The newest generation that a person's action waits for: a read of changes it needs
    // starts at once.
    std::uint64_t awaited_reload_ = 0;
    // When the last read of only what changed began.
    std::optional<std::chrono::steady_clock::time_point> last_changes_read_at_;
    // What waits for a reload: the generation it needs in the view, and what to do then.
    std::deque<std::pair<std::uint64_t, ReloadWaiter>> reload_waiters_;
};

// The bookkeeping of background work: the feed refreshes and their imports and the reloads (the
// library room's part, with the OPML import), the refresh of the other libraries, the artwork
// passes and the downloads, with the jobs of the workers under way and the starts of new ones.
// The root room (src/root) changes it as it starts workers and takes their results; every room
// reads it, and changes it only through the functions below, each named for what it means.
class WorkersRecord : public WorkerStarts, public LibraryWork {
  public:
    using WorkerStarts::WorkerStarts;

    // ---- reads ----
    bool artwork_pass_running() const { return artwork_pass_running_; }
    // A page of the running pass fetched covers (or tried to): the status bar says so. A pass
    // whose covers are all in place or waiting out their back-off fetches nothing and says
    // nothing.
    bool artwork_fetching() const { return artwork_pass_running_ && artwork_fetching_; }
    bool full_artwork_pass_wanted() const { return full_artwork_pass_wanted_; }
    bool id_artwork_pass_wanted() const { return id_artwork_pass_wanted_; }
    const std::set<std::string>& artwork_requested_ids() const { return artwork_requested_ids_; }
    const std::set<std::string>& downloading_ids() const { return downloading_ids_; }
    // The transfer of each running download, which its worker updates as it goes.
    const std::shared_ptr<core::DownloadProgress>& download_progress() const {
        return download_progress_;
    }

    // ---- artwork passes ----
    // Every show's artwork is wanted again, and the episodes' that matter now.
    void want_every_artwork() {
        artwork_requested_ids_.clear();
        full_artwork_pass_wanted_ = true;
        id_artwork_pass_wanted_ = true;
    }
    void want_artwork_of_episodes() { id_artwork_pass_wanted_ = true; }
    void drop_artwork_wishes() {
        full_artwork_pass_wanted_ = false;
        id_artwork_pass_wanted_ = false;
    }
    // Takes the wish for a pass over every show's artwork, else for the episodes' that matter.
    bool take_full_artwork_wish() { return std::exchange(full_artwork_pass_wanted_, false); }
    bool take_episode_artwork_wish() { return std::exchange(id_artwork_pass_wanted_, false); }
    void mark_artwork_pass_running(bool running) { artwork_pass_running_ = running; }
    void note_artwork_fetching(bool fetching) { artwork_fetching_ = fetching; }
    void note_artwork_requested(const std::vector<std::string>& episode_ids) {
        artwork_requested_ids_.insert(episode_ids.begin(), episode_ids.end());
    }
    // The artwork worker of the passes under way, which runs the pages handed to it with one
    // store of its library: a page of that library and media folder goes to it. False when none
    // runs for them (or it has ended), and the page is dropped; the worker of another library
    // is let go.
    bool send_artwork_page(const std::filesystem::path& database,
                           const std::filesystem::path& media_dir,
                           core::artwork::ArtworkPageRequest page) {
        if (!artwork_worker_) return false;
        if (artwork_worker_->database == database && artwork_worker_->media_dir == media_dir &&
            artwork_worker_->pages.send(std::move(page)))
            return true;
        artwork_worker_.reset();
        return false;
    }
    // A new artwork worker takes the pages of `database` and `media_dir` from now on.
    void keep_artwork_worker(std::filesystem::path database, std::filesystem::path media_dir,
                             base::Sender<core::artwork::ArtworkPageRequest> pages) {
        artwork_worker_.emplace(
            ArtworkWorker{std::move(database), std::move(media_dir), std::move(pages)});
    }
    // No page follows for now: the worker ends once its page is done, and closes its store.
    void end_artwork_worker() { artwork_worker_.reset(); }

    // ---- the downloads ----
    void mark_downloading(const std::string& episode_id) { downloading_ids_.insert(episode_id); }
    void download_ended(const std::string& episode_id) { downloading_ids_.erase(episode_id); }
    // The failure lines that downloads of an episode left on the error line, taken back when a
    // later download of it succeeds.
    void note_download_failure(const std::string& episode_id, std::string line) {
        download_failures_[episode_id].push_back(std::move(line));
    }
    std::vector<std::string> take_download_failures(const std::string& episode_id) {
        const auto found = download_failures_.find(episode_id);
        if (found == download_failures_.end()) return {};
        std::vector<std::string> lines = std::move(found->second);
        download_failures_.erase(found);
        return lines;
    }

  private:
    bool artwork_pass_running_ = false;
    bool artwork_fetching_ = false;
    bool full_artwork_pass_wanted_ = false;
    bool id_artwork_pass_wanted_ = false;
    std::set<std::string> artwork_requested_ids_;
    struct ArtworkWorker {
        std::filesystem::path database;
        std::filesystem::path media_dir;
        base::Sender<core::artwork::ArtworkPageRequest> pages;
    };
    std::optional<ArtworkWorker> artwork_worker_;
    std::set<std::string> downloading_ids_;
    std::map<std::string, std::vector<std::string>> download_failures_;
    std::shared_ptr<core::DownloadProgress> download_progress_ =
        std::make_shared<core::DownloadProgress>();
};

}  // namespace quillora::desktop
