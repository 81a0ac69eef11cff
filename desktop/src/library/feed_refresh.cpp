// Feed refreshes of the open library: starting them, the automatic refresh every half hour,
// importing each fetched feed on a worker, and applying what the import did (lists, opening a
// newly added show) or the feed's failure (one sentence by the kind of failure, the refresh-state
// row, the source card's text). The kind comes with the failure: the fetch names it, and a failed
// import is one of the library.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "detail/player_room.hpp"
#include "library/download_service.hpp"
#include "library/library_room.hpp"
#include "quillora/base/files.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/core/store/import_group.hpp"
#include "quillora/core/store/subscriptions.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/display_text.hpp"
#include "root/artwork_service.hpp"
#include "root/status_room.hpp"
#include "search/search_room.hpp"
#include "shell/overlays_room.hpp"
#include "sync/sync_room.hpp"

namespace quillora::desktop {

namespace fs = std::filesystem;

namespace {

constexpr auto kAutomaticRefreshInterval = std::chrono::seconds(1800);
// Queued addresses fetched at once.
constexpr std::size_t kQueuedFetchesAtOnce = 3;
// Fetched feeds of a refresh that may wait for their import at once; the fetch waits for room,
// which each import gives back as it ends.
constexpr std::size_t kFetchedAwaitingImport = 96;
// How far into a poll imported feeds are taken before the rest wait for the next poll; a poll
// that put the lists of a read of changes into the view first has less of it left.
constexpr auto kFeedResultsBudget = std::chrono::milliseconds(8);

// The requests of a refresh of `feed_urls`, each with the validators the library at `database`
// keeps for it (none without a database). When they cannot be read, every feed is fetched whole.
std::vector<feed::FeedRequest> feed_requests(const fs::path& database,
                                             std::vector<std::string> feed_urls) {
    std::unordered_map<std::string, core::FeedValidators> validators;
    if (!database.empty()) {
        if (auto opened = core::Store::open_existing(database)) {
            if (auto kept = opened->feed_validators()) validators = std::move(*kept);
        }
    }
    std::vector<feed::FeedRequest> requests;
    requests.reserve(feed_urls.size());
    for (auto& feed_url : feed_urls) {
        feed::FeedRequest request{std::move(feed_url), std::nullopt, std::nullopt};
        if (const auto kept = validators.find(request.feed_url); kept != validators.end()) {
            request.etag = kept->second.etag;
            request.last_modified = kept->second.last_modified;
            request.body_digest = kept->second.body_digest;
        }
        requests.push_back(std::move(request));
    }
    return requests;
}

}  // namespace

std::string address_without_query(std::string_view feed_url) {
    const std::size_t end = feed_url.find_first_of("?#");
    return std::string(feed_url.substr(0, end));
}

void LibraryRoom::start_feed_refresh(std::vector<std::string> feed_urls, bool open_show_after) {
    if (workers_.feed_fetches_in_flight() != 0) {
        desktop_.status_room().set_notice("Feeds are already loading.");
        desktop_.notify();
        return;
    }
    if (feed_urls.empty()) return;
    // The show each address belongs to now: an import for a show removed meanwhile is refused.
    workers_.begin_feed_refresh(feed_urls, open_show_after, lists_.subscriptions(),
                                std::make_shared<feed::FetchBacklog>(kFetchedAwaitingImport));
    desktop_.status_room().clear_error();
    desktop_.status_room().clear_notice();
    // A full disk met before is told again by this refresh when it still is.
    const fs::path library_folder = settings_state().database_path().parent_path();
    desktop_.status_room().withdraw_lasting_notice(
        disk_full_notice(library_folder, library_folder));
    // A show opened by its refresh (one added by its address) is fetched whole; the others ask
    // their servers whether their feeds changed since the bodies last taken in.
    const bool started = desktop_.worker_starts().start_worker<feed::FeedFetchResult>(
        "Refresh feeds", "feed-refresh",
        [urls = std::move(feed_urls), backlog = workers_.fetch_backlog(),
         database = open_show_after ? fs::path() : settings_state().database_path()](
            base::Sender<feed::FeedFetchResult> results) mutable {
            feed::feed_fetch_worker(std::move(results), feed_requests(database, std::move(urls)),
                                    std::move(backlog));
        },
        [](Desktop& d, feed::FeedFetchResult result) {
            return d.library_room().take_feed_fetch_result(std::move(result));
        });
    if (!started) workers_.cancel_feed_refresh();
    desktop_.notify();
}

void LibraryRoom::refresh_all_feeds() {
    workers_.mark_feeds_refreshed_at(desktop_.now());
    if (!workers_.refresh_all_in_flight()) {
        std::vector<core::LibraryEntry> others;
        for (const auto& entry : settings_state().libraries().libraries) {
            if (entry.id != settings_state().current_library_id()) others.push_back(entry);
        }
        if (!others.empty()) {
            const bool started = desktop_.worker_starts().start_worker<core::RefreshEvent>(
                "Refresh other libraries", "library-refresh",
                [registry = settings_state().libraries().base_database,
                 others = std::move(others)](base::Sender<core::RefreshEvent> events) mutable {
                    core::refresh_worker(std::move(events), std::move(registry), std::move(others));
                },
                [](Desktop& d, core::RefreshEvent event) {
                    d.library_room().workers_.mark_refresh_all_running(false);
                    // A library whose folder or database has gone is named with its path; the
                    // refresh made nothing in its place. Other failures stay in the worker.
                    for (const core::LibraryOpenError& missing : event.missing)
                        d.report_error(missing.to_string());
                    return true;
                });
            workers_.mark_refresh_all_running(started);
        }
    }
    if (lists_.subscriptions().empty()) {
        desktop_.status_room().set_notice("No subscribed feeds to refresh.");
        desktop_.notify();
        return;
    }
    std::vector<std::string> urls;
    urls.reserve(lists_.subscriptions().size());
    for (const auto& show : lists_.subscriptions())
        urls.push_back(show.feed_url);
    start_feed_refresh(std::move(urls), false);
}

void LibraryRoom::fetch_shows_named_by_sync(const std::vector<core::outbox::ShowToFetch>& shows) {
    bool queued = false;
    for (const auto& show : shows) {
        const std::string& address = show.show;
        const bool subscribed =
            std::any_of(lists_.subscriptions().begin(), lists_.subscriptions().end(),
                        [&](const auto& s) { return s.feed_url == address; });
        if (subscribed || workers_.sync_fetch_urls().contains(address) ||
            workers_.refreshing_ids().contains(address)) {
            continue;
        }
        workers_.mark_named_by_sync(address);
        workers_.queue_feed_fetch(address);
        queued = true;
    }
    if (queued) refresh_feed();
}

void LibraryRoom::refresh_feed() {
    // Queued addresses wait while a refresh runs and start once it is over, so none is lost.
    if (workers_.feed_fetches_in_flight() != 0) return;
    if (workers_.refresh_in_flight().size() >= kQueuedFetchesAtOnce) return;
    std::vector<std::string> urls = workers_.take_queued_fetches(kQueuedFetchesAtOnce);
    if (urls.empty()) return;
    const std::vector<std::string> taken = urls;
    start_feed_refresh(std::move(urls), false);
    // The worker could not start: the addresses go back to the front of the queue.
    if (workers_.feed_fetches_in_flight() == 0) workers_.requeue_fetches(taken);
}

bool LibraryRoom::poll_automatic_refresh() {
    if (workers_.feed_fetches_in_flight() != 0 || lists_.subscriptions().empty()) return false;
    const auto current = desktop_.now();
    if (current < workers_.last_feed_refresh_at() ||
        current - workers_.last_feed_refresh_at() < kAutomaticRefreshInterval)
        return false;
    refresh_all_feeds();
    return true;
}

bool LibraryRoom::take_feed_fetch_result(feed::FeedFetchResult result) {
    const std::string url = result.feed_url;
    const bool from_sync = workers_.take_named_by_sync(url);
    const bool known = std::any_of(lists_.subscriptions().begin(), lists_.subscriptions().end(),
                                   [&](const auto& show) { return show.feed_url == url; });
    const auto backlog =
        workers_.refreshing_ids().contains(url) ? workers_.fetch_backlog() : nullptr;
    if (!result.outcome) {
        // A subscribed show's feed is fetched again by the next refresh, a show that sync named
        // by the next sync, which names every synced show that is not here yet.
        report_feed_failure(url, result.outcome.error(),
                            feed_failure_kind(result.failure, known || from_sync));
        if (backlog) backlog->take();
        finish_feed_fetch(url);
        return true;
    }
    feed::FeedDocument document = std::move(*result.outcome);
    FeedImport import{url, std::move(document), std::nullopt, from_sync, known, backlog};
    import.expected_id = workers_.refresh_subscription_id(url);
    import.unchanged = result.not_modified;
    import.validators = core::FeedValidators{
        std::move(result.etag), std::move(result.last_modified), std::move(result.body_digest)};
    // The imports start after the poll has taken every fetched feed, as one batch.
    workers_.wait_for_import(std::move(import));
    return true;
}

namespace {

// Imports one fetched feed into `store` with the synced state of its show, into `done`.
void import_feed(core::Store& store, FeedImport& item, FeedImported& done) {
    if (item.unchanged) {
        // Nothing to take in: the refresh's success is all there is to record. Only a request
        // for a show of the library named validators or a digest.
        done.unchanged = true;
        done.imported = item.expected_id
                            ? store.note_feed_unchanged(item.feed_url, *item.expected_id)
                            : base::Result<core::RefreshImport>(
                                  base::Error("feed request unexpectedly returned 304"));
        return;
    }
    if (item.expected_id) {
        done.imported = store.upsert_refreshed_feed(item.feed_url, item.document, *item.expected_id,
                                                    &done.changes, item.validators);
    } else {
        auto added =
            store.upsert_feed(item.feed_url, item.document, &done.changes, item.validators);
        if (added) {
            done.imported = core::RefreshImport{core::RefreshImportKind::Imported, *added};
        } else {
            done.imported = std::move(added).error();
        }
    }
    if (done.imported && done.imported->kind == core::RefreshImportKind::Imported) {
        if (auto applied = store.apply_synced_show_state(done.imported->subscription_id); !applied)
            done.synced_state_failure = std::move(applied).error();
    }
}

// The error an import met, when it met one.
base::Error failure_of(const FeedImported& done) {
    if (!done.imported) return done.imported.error();
    if (done.synced_state_failure) return *done.synced_state_failure;
    return base::Error("the library did not keep the import");
}

// What an import that was not kept says instead of its success.
void fail_imports(std::vector<FeedImported>& imports, const base::Error& error) {
    for (FeedImported& done : imports) {
        if (!done.imported) continue;
        done.imported = error;
        done.changes = {};
        done.synced_state_failure.reset();
    }
}

}  // namespace

// The imports are committed a few shows at a time (core::ImportGroup), and what they did is sent
// once it is committed, so the lists read for it find it in the library.
void import_feeds(base::Sender<FeedImported>& results, const fs::path& database,
                  std::vector<FeedImport>& batch, bool more_follow) {
    auto opened = core::Store::open_existing(database);
    std::optional<core::ImportGroup> group;
    if (opened) group.emplace(*opened);
    // The imports the group holds, by their place in the batch, and what each did.
    std::vector<std::size_t> held_items;
    std::vector<FeedImported> held;
    // Imports the batch's feed at `i`, in the group when it is open.
    const auto import_item = [&](std::size_t i) {
        FeedImport& item = batch[i];
        FeedImported done;
        done.database = database;
        done.feed_url = item.feed_url;
        done.from_sync = item.from_sync;
        done.known = item.known;
        done.title = item.document.title;
        done.description = item.document.description;
        done.author = item.document.author;
        done.episodes = item.document.episodes.size();
        done.skipped = item.document.skipped;
        done.last_of_batch = i + 1 == batch.size();
        if (!opened) {
            done.imported = opened.error();
        } else {
            import_feed(*opened, item, done);
        }
        // While more feeds of the refresh follow, the rows this batch leaves for the search index
        // wait for the next batch's imports; the last batch writes them when its store closes.
        if (opened && more_follow) opened->leave_search_index_waiting();
        return done;
    };
    // Commits the group and sends what it held: false once the results are no longer wanted.
    const auto send_held = [&] {
        if (group) {
            if (auto committed = group->commit(); !committed) fail_imports(held, committed.error());
        }
        // The documents' episodes are written (or their failure is told): the batch need not hold
        // them any more, and the refresh may fetch another.
        for (const std::size_t i : held_items) {
            batch[i].document = {};
            if (batch[i].backlog) batch[i].backlog->take();
        }
        held_items.clear();
        for (FeedImported& done : held) {
            if (!results.send(std::move(done))) return false;
        }
        held.clear();
        // What the group's imports left for the search index (the old and new texts of the rows
        // they changed, thousands for a show whose every episode changed, and whatever waited
        // once a person's write waited) is written between groups, in transactions that give way
        // to such a write; search finds the rows meanwhile, and a failure leaves them for the
        // next write.
        if (opened) (void)opened->write_search_index_when_due();
        return true;
    };
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // A show of a group's worth of episodes or more is imported on its own, once the group
        // has committed what it holds: it would fill a group by itself, and on its own a
        // re-import that changes most of its rows writes them in steps that give way to a
        // person's write (Store::upsert_feed).
        const bool alone = batch[i].document.episodes.size() >= core::ImportGroup::kEpisodes;
        if (opened && alone && !held.empty() && !send_held()) return;
        // A group that cannot open leaves each import to its own transaction.
        if (group && !alone) (void)group->open();
        held.push_back(import_item(i));
        held_items.push_back(i);
        if (group) {
            group->add(held.back().episodes, !held.back().changes.changed_episode_ids.empty());
            // The new rows' search index write, a step at a time between imports, each a boundary
            // at which the group gives way to a waiting write; a step that fails leaves the group
            // broken or lost, as a failed import does.
            (void)group->write_search_index_step();
        }
        if (group && group->lost()) {
            // SQLite rolled the group back on an error of this import: what the group held went
            // with it.
            fail_imports(held, failure_of(held.back()));
        } else if (group && group->broken()) {
            // This import failed partway and left its writes half made in the group: the group's
            // imports are made again, each in a transaction of its own, so that the failed one
            // leaves nothing and the others are kept.
            group->roll_back();
            for (std::size_t k = 0; k < held.size(); ++k)
                held[k] = import_item(held_items[k]);
        }
        if ((!group || group->due()) && !send_held()) return;
    }
    send_held();
}

void LibraryRoom::start_feed_imports() {
    if (workers_.feed_import_running() || !workers_.imports_waiting()) return;
    std::vector<FeedImport> batch = workers_.take_imports_waiting();
    // Fetches of the refresh not yet done beyond this batch's own: more imports follow.
    const bool more_follow = workers_.feed_fetches_in_flight() > batch.size();
    std::vector<std::string> urls;
    std::vector<std::shared_ptr<feed::FetchBacklog>> backlogs;
    for (const auto& item : batch) {
        urls.push_back(item.feed_url);
        backlogs.push_back(item.backlog);
    }
    // What follows each import costs little, but a refresh of many shows delivers many at once:
    // a poll stops taking them after a time budget and leaves the rest for the next poll.
    JobOptions options;
    options.budget = kFeedResultsBudget;
    const bool started = desktop_.worker_starts().start_worker<FeedImported>(
        "Import feeds", "feed-import",
        [database = settings_state().database_path(), batch = std::move(batch),
         more_follow](base::Sender<FeedImported> results) mutable {
            import_feeds(results, database, batch, more_follow);
        },
        [](Desktop& d, FeedImported result) {
            return d.library_room().take_feed_imported(std::move(result));
        },
        std::move(options));
    workers_.mark_feed_import_running(started);
    // The worker could not start (start_worker said so): these addresses of the refresh end here.
    if (!started) {
        for (std::size_t i = 0; i < urls.size(); ++i) {
            if (backlogs[i]) backlogs[i]->take();
            finish_feed_fetch(urls[i]);
        }
    }
}

void LibraryRoom::finish_feed_fetch(const std::string& feed_url) {
    workers_.finish_feed_fetch(feed_url);
    // The queue moves on once the running refresh is over.
    if (!workers_.feed_fetch_queue().empty()) refresh_feed();
}

bool LibraryRoom::take_feed_imported(FeedImported result) {
    if (result.last_of_batch) workers_.mark_feed_import_running(false);
    // A feed imported into a library that is no longer open changes nothing in view.
    if (result.database == settings_state().database_path()) apply_imported_feed(result);
    finish_feed_fetch(result.feed_url);
    return true;
}

void LibraryRoom::continue_feed_imports() {
    start_feed_imports();
    // One read for all the feeds this poll took in, of what they changed. A failed fetch of this
    // poll may have asked for a read already (report_feed_failure).
    if (feed_reload_pending_) {
        feed_reload_pending_ = false;
        if (!workers_.changed_shows().empty()) reload_changes();
    }
}

void LibraryRoom::apply_imported_feed(const FeedImported& result) {
    const ui::turn_trace::Scope traced("apply imported feed");
    const std::string& feed_url = result.feed_url;
    const bool from_sync = result.from_sync;
    const bool known = result.known;
    if (!result.imported) {
        const base::Error& error = result.imported.error();
        if (!report_library_condition(result, error))
            report_feed_failure(feed_url, error, import_failure_kind(error));
        return;
    }
    // The show was unsubscribed while its feed was fetched: it stays gone.
    if (result.imported->kind == core::RefreshImportKind::SubscriptionGone) return;
    const std::string& id = result.imported->subscription_id;
    if (result.unchanged) {
        apply_unchanged_feed(id);
        return;
    }
    // From here on the show is in the library: a failure is one of updating the library, not of
    // the feed, and leaves the refresh-state row the import wrote.
    if (result.synced_state_failure) {
        desktop_.report_error(
            fmt::format("Update library: {}", result.synced_state_failure->to_string()));
    }
    const bool listed =
        known || std::any_of(lists_.subscriptions().begin(), lists_.subscriptions().end(),
                             [&](const auto& show) { return show.id == id; });
    desktop_.status_room().set_notice(fmt::format("{} · {} episodes · {} skipped", result.title,
                                                  result.episodes, result.skipped));
    const bool open_show = workers_.open_show_after_refresh() && !from_sync;
    if (open_show) {
        desktop_.search_room().close_results();
        // The add field goes with the show's opening; while it kept the focus hidden, it took
        // every key press and the window answered none.
        if (focus_state().add_feed_input()->focus_handle().is_focused(desktop_.window()))
            desktop_.overlays_room().return_keyboard_to_root();
        desktop_.overlays_room().close(Overlay::AddShow);
        lists_.show_view(View::Sources);
        lists_.select_show(id);
        lists_.show_current_only(true);
    }
    if (!listed) desktop_.sync_room().mark_local_change();
    if (open_show) {
        focus_state().add_feed_input()->set_text("");
        // The show opens on its rows once the lists hold them, unless the user went elsewhere
        // meanwhile; a new show's download starts with its opening, so that what a person sees
        // begin is the show they added.
        reload([id, listed](Desktop& d, const base::Status& loaded) {
            if (!loaded) {
                d.report_error(fmt::format("Update library: {}", loaded.error().to_string()));
            }
            LibraryRoom& room = d.library_room();
            if (!listed) room.download_newest_current(id);
            if (room.lists_.view() != View::Sources || room.lists_.selected_show() != id) return;
            const auto& listed = room.lists_.episodes().of_show(id);
            const bool has_current = std::any_of(listed.begin(), listed.end(), [](const auto& e) {
                return (e.current && !e.played) || e.position_ms > 0;
            });
            if (!has_current) {
                room.lists_.show_current_only(false);
                room.rebuild_rows();
            }
            room.lists_.select_episode(
                room.lists_.rows().empty()
                    ? std::nullopt
                    : std::optional<std::string>(room.lists_.rows().front().id));
            d.focus_state().episode_list_scroll().set_offset({0, 0});
            d.notify();
        });
    } else {
        note_imported_changes(result, listed);
        if (!listed) download_newest_current(id);
    }
    desktop_.player_room().engine_sync_finished();
    desktop_.artwork().restart_artwork_pass();
    if (lists_.pending_preview_action() && lists_.pending_preview_action()->feed_url == feed_url) {
        // The action needs the new show's episodes in the lists: it runs once they are read.
        PendingPreviewAction action = std::move(*lists_.pending_preview_action());
        lists_.drop_pending_preview_action();
        if (feed_reload_pending_) {
            feed_reload_pending_ = false;
            reload([action = std::move(action), id](Desktop& d, const base::Status& loaded) {
                if (!loaded) {
                    d.report_error(fmt::format("Update library: {}", loaded.error().to_string()));
                }
                d.library_room().finish_preview_action(action, id);
            });
        } else {
            // Opening the show asked for the reload already: the action follows it.
            workers_.await_reload(workers_.reload_requested());
            workers_.wait_for_reload(
                workers_.reload_requested(),
                [action = std::move(action), id](Desktop& d, const base::Status&) {
                    d.library_room().finish_preview_action(action, id);
                });
        }
    }
}

// Nothing changed in the library but the refresh state: the show's error went with it, and its
// row is read again when the lists show one.
void LibraryRoom::apply_unchanged_feed(const std::string& id) {
    const auto show = std::find_if(lists_.subscriptions().begin(), lists_.subscriptions().end(),
                                   [&](const auto& entry) { return entry.id == id; });
    desktop_.status_room().set_notice(fmt::format(
        "{} · no new episodes", show == lists_.subscriptions().end() ? "podcast" : show->title));
    if (lists_.refresh_errors().contains(id)) {
        note_show_changed(id, false);
        feed_reload_pending_ = true;
    }
}

void LibraryRoom::note_imported_changes(const FeedImported& result, bool listed) {
    const std::string& id = result.imported->subscription_id;
    const core::FeedImportChanges& changes = result.changes;
    // A show of which the lists hold no episode yet (its first fetch) has every episode among
    // those added: its episodes are read by show, in one range of the show's index, rather than
    // by one look-up for each id named and a second read of the show's order. While the lists
    // are still loading, or hold only the first lists' episodes, a show may have episodes they
    // lack, and the ids named are read.
    const bool every_episode =
        !listed || changes.show_added ||
        (!changes.added_episode_ids.empty() && !lists_.library_loading() &&
         !lists_.episodes_partial() && lists_.episodes().of_show(id).empty());
    const auto show = std::find_if(lists_.subscriptions().begin(), lists_.subscriptions().end(),
                                   [&](const auto& entry) { return entry.id == id; });
    // The import wrote the show's row and cleared its refresh error: the row is read again
    // when the lists show other words or an error.
    const bool row_changed = show == lists_.subscriptions().end() || show->title != result.title ||
                             show->description != result.description ||
                             show->author != result.author || lists_.refresh_errors().contains(id);
    if (!every_episode && !row_changed && changes.added_episode_ids.empty() &&
        changes.changed_episode_ids.empty()) {
        return;
    }
    std::vector<std::string> episode_ids = changes.added_episode_ids;
    episode_ids.insert(episode_ids.end(), changes.changed_episode_ids.begin(),
                       changes.changed_episode_ids.end());
    note_show_changed(id, every_episode, episode_ids);
    feed_reload_pending_ = true;
}

void LibraryRoom::download_newest_current(const std::string& show_id) {
    auto current = desktop_.store().show_episodes_in_scope(show_id, true);
    if (!current) {
        desktop_.report_error(fmt::format("Update library: {}", current.error().to_string()));
    } else if (!current->empty()) {
        desktop_.downloads().download_episode(current->front().id);
    }
}

// A full disk and a damaged library are the library's conditions, not the feed's: no show is
// marked failed for them, and the window tells them once, in its notice, however many feeds of
// the refresh met them. Adding a show says as well why it was not added.
bool LibraryRoom::report_library_condition(const FeedImported& result, const base::Error& error) {
    const bool disk_full = base::is_disk_full(error);
    // Nothing is written into a library found damaged: whatever failed, failed for that.
    const bool damaged = desktop_.store().found_damaged();
    if (!disk_full && !damaged) return false;
    std::fprintf(stderr, "Feed refresh %s: %s\n", address_without_query(result.feed_url).c_str(),
                 error.to_string().c_str());
    const fs::path& database = settings_state().database_path();
    if (disk_full) {
        desktop_.report_lasting_notice(
            disk_full_notice(database.parent_path(), database.parent_path()));
        return true;
    }
    // The notice names the file to keep a copy of (shown again if it was dismissed); the line
    // of a show being added says why it was not, short enough for the status bar.
    const std::string& name = settings_state().libraries().current().name;
    desktop_.report_lasting_notice(damaged_library_notice(name, database));
    if (!result.known && !result.from_sync) {
        desktop_.report_error(fmt::format(
            "Couldn't add {}. Library \"{}\" is damaged, so changes to it are not saved.",
            base::collapse_white_space(result.title.empty() ? std::string_view("podcast")
                                                            : std::string_view(result.title)),
            name));
    }
    return true;
}

void LibraryRoom::report_feed_failure(const std::string& feed_url, const base::Error& error,
                                      FeedFailureKind kind) {
    const core::SubscriptionSummary* show = nullptr;
    for (const auto& entry : lists_.subscriptions()) {
        if (entry.feed_url == feed_url) {
            show = &entry;
            break;
        }
    }
    const std::string text = feed_refresh_error_text(kind, show ? show->title : "podcast");
    // Private feeds carry their tokens in the query: the log names the address without it.
    std::fprintf(stderr, "Feed refresh %s: %s\n", address_without_query(feed_url).c_str(),
                 error.to_string().c_str());
    if (show) {
        // The row is written on the person's writer, as the person's refresh asked: imports may
        // hold the library's write lock, and the window's thread never waits for it. The error
        // shows at once and over every reload until one read after the row was stored is in.
        const std::string id = show->id;
        write_person_change(
            settings_state().database_path(),
            [id, text](core::Store& store) { return store.record_feed_refresh_error(id, text); },
            [id, text](Desktop& d) { d.library_room().lists_.set_refresh_error(id, text); },
            [id, text](Desktop& d, const base::Status& stored) {
                LibraryRoom& room = d.library_room();
                // A library that takes no writes still shows why the show was not refreshed.
                if (!stored) {
                    room.lists_.set_refresh_error(id, text);
                    return;
                }
                // The show's row is read again, so that the lists hold what is stored.
                room.note_show_changed(id, false);
                room.feed_reload_pending_ = true;
            });
    }
    // Only a failure that the next refresh tries again is a notice; every other one needs the
    // person.
    if (kind == FeedFailureKind::Transient) {
        desktop_.status_room().set_notice(text);
    } else {
        desktop_.report_error(text);
    }
}

}  // namespace quillora::desktop
