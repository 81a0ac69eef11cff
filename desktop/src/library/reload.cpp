// Re-reading the library into the root view, and the two status texts.
//
// The reads run on a worker with a connection of its own: at tens of thousands of episodes they
// take far longer than a frame. The worker hands everything it read to the poll in one message,
// and the poll puts it into the view in one step, so a frame shows either the old lists or the
// new ones, never a mix. One worker reads at a time; a reload asked for meanwhile starts when it
// ends, so the lists that a caller's `done` sees hold every change made before its call.
//
// Imports change a few shows at a time, and a refresh of many shows brings hundreds of them:
// reading the whole library after each would cost more the larger it grows. What imports changed
// is noted per show instead, and the next worker reads only those shows (the episodes they name,
// or all of a show just added) with the short lists an import may change; the poll merges them
// into the lists in place. A worker that reads everything covers what was noted before it began.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "library/library_reads.hpp"
#include "library/library_room.hpp"
#include "library/person_writes.hpp"
#include "quillora/base/memory.hpp"
#include "quillora/base/thread.hpp"
#include "quillora/base/thread_priority.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/ui/turn_trace.hpp"
#include "root/status_room.hpp"
#include "settings/settings_room.hpp"
#include "shell/overlays_room.hpp"
#include "sync/sync_room.hpp"

namespace quillora::desktop {

namespace {
// While reloads keep superseding each other, the view still takes the lists of one at least this
// often.
constexpr auto kLongestWithoutLists = std::chrono::seconds(1);
// While a refresh brings feeds in, the reads of what their imports changed begin at most this
// often: a read costs much the same whether it brings one show or thirty (the show list, the
// counts and the short lists are read whole each time, and the list of every episode is merged
// again), and the imports between two reads are read together.
constexpr auto kChangesReadSpacing = std::chrono::seconds(1);
}  // namespace

namespace {

// Reads the download rows, and the sizes of the finished files, into the snapshot; false, with
// the failure recorded, when they cannot be read.
bool read_downloads(core::Store& store, LibrarySnapshot& snapshot) {
    auto rows_read = store.downloads();
    if (!rows_read) {
        snapshot.failure = std::move(rows_read).error();
        return false;
    }
    auto& downloads = snapshot.downloads.emplace();
    for (auto& record : *rows_read)
        downloads[record.episode_id] = std::move(record);
    for (const auto& [id, record] : downloads) {
        if (record.status != core::DownloadStatus::Ready || !record.local_path) continue;
        std::error_code error;
        const auto size = std::filesystem::file_size(*record.local_path, error);
        if (!error) snapshot.downloaded_files[id] = size;
    }
    return true;
}

// Moves a changed show's episodes into the arrivals when its reads give them whole: every
// episode of the show, or (by episode) every one its order names, as its first import brings
// them. The others need the episodes the view lists beside those read.
void take_whole_show(const std::string& show_id, ChangedShowRead& show,
                     ListedEpisodes::Arrivals& arrivals) {
    const bool whole = show.all_episodes ||
                       (!show.order.empty() && show.episodes.size() == show.order.size() &&
                        std::equal(show.order.begin(), show.order.end(), show.episodes.begin(),
                                   [](const std::string& id, const core::EpisodeListing& episode) {
                                       return id == episode.id;
                                   }));
    if (!whole) return;
    arrivals.add_show(show_id, std::move(show.episodes));
    show.episodes.clear();
    show.order.clear();
    show.in_arrivals = true;
}

// The refresh error text of a show whose stored refresh state holds one; none without.
std::optional<std::string> refresh_error_of(const std::optional<core::FeedRefreshState>& state,
                                            std::string_view show_title) {
    if (!state || !state->error || base::trim_white_space(*state->error).empty())
        return std::nullopt;
    return refresh_error_text_for_stored(*state->error, show_title);
}

}  // namespace

// Assigns the value of a read to the snapshot, or records its error and ends the reads.
#define QUILLORA_READ_INTO(field, expression)                 \
    do {                                                      \
        auto read_value = (expression);                       \
        if (!read_value) {                                    \
            snapshot.failure = std::move(read_value).error(); \
            return snapshot;                                  \
        }                                                     \
        snapshot.field = std::move(*read_value);              \
    } while (false)

namespace {

// What the short lists name: the episodes of the continue list, the queue and the saved
// episodes, in the order of the whole listing.
base::Result<std::vector<core::EpisodeListing>> short_lists_episodes(
    core::Store& store, const LibrarySnapshot& snapshot) {
    std::vector<std::string> ids = *snapshot.queue_ids;
    ids.insert(ids.end(), snapshot.saved_ids->begin(), snapshot.saved_ids->end());
    for (const auto& episode : *snapshot.continue_listening)
        ids.push_back(episode.id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return store.episode_listing_of(ids);
}

// Reads every episode into the snapshot; false, with the failure recorded, when they cannot be
// read. Each goes straight into its show's block as it is read: the library's episodes are never
// held twice.
bool read_every_episode_into(core::Store& store, LibrarySnapshot& snapshot) {
    ListedEpisodes::Gathering gathered;
    base::Status read = store.each_episode_listing(
        [&](core::EpisodeListing&& episode) {
            gathered.add(std::move(episode));
            return base::Status(base::Ok{});
        },
        [&](std::string_view show_id, std::size_t episodes) {
            gathered.expect(show_id, episodes);
        });
    if (!read) {
        snapshot.failure = std::move(read).error();
        return false;
    }
    snapshot.episodes.emplace(std::move(gathered).finish());
    return true;
}

}  // namespace

LibrarySnapshot lists_of_first_lists(const LibrarySnapshot& first) {
    LibrarySnapshot snapshot;
    snapshot.subscriptions = first.subscriptions;
    snapshot.queue_ids = first.queue_ids;
    snapshot.saved_ids = first.saved_ids;
    snapshot.counts = first.counts;
    snapshot.default_speed = first.default_speed;
    snapshot.media_key_policy = first.media_key_policy;
    snapshot.next_episode_mode = first.next_episode_mode;
    snapshot.directory_country = first.directory_country;
    snapshot.live_search_enabled = first.live_search_enabled;
    snapshot.audio_defaults = first.audio_defaults;
    snapshot.sync_status = first.sync_status;
    snapshot.downloads = first.downloads;
    snapshot.downloaded_files = first.downloaded_files;
    snapshot.refresh_errors = first.refresh_errors;
    snapshot.settings_show = first.settings_show;
    snapshot.show_settings = first.show_settings;
    snapshot.continue_listening = first.continue_listening;
    return snapshot;
}

void read_every_episode(core::Store& store, LibrarySnapshot& snapshot) {
    (void)read_every_episode_into(store, snapshot);
}

LibrarySnapshot read_library(core::Store& store, const core::sync_client::TokenStore& tokens,
                             const std::filesystem::path& token_store_path,
                             const std::optional<std::string>& selected_show) {
    return read_library_lists(store, tokens, token_store_path, selected_show, false);
}

LibrarySnapshot read_library_lists(core::Store& store, const core::sync_client::TokenStore& tokens,
                                   const std::filesystem::path& token_store_path,
                                   const std::optional<std::string>& selected_show,
                                   bool first_lists) {
    LibrarySnapshot snapshot;
    snapshot.first_lists = first_lists;
    QUILLORA_READ_INTO(subscriptions,
                       store.list_subscriptions(core::SubscriptionOrder::NewestEpisode));
    if (!first_lists && !read_every_episode_into(store, snapshot)) return snapshot;
    QUILLORA_READ_INTO(queue_ids, store.queue_ids());
    QUILLORA_READ_INTO(saved_ids, store.saved_episode_ids());
    QUILLORA_READ_INTO(counts, store.counts());
    QUILLORA_READ_INTO(default_speed, store.default_speed());
    QUILLORA_READ_INTO(media_key_policy, store.media_key_policy());
    QUILLORA_READ_INTO(next_episode_mode, store.next_episode_mode());
    QUILLORA_READ_INTO(directory_country, store.directory_country());
    QUILLORA_READ_INTO(live_search_enabled, store.live_search_enabled());
    // Pause shortening never stays on from one run to the next.
    (void)store.reset_shorten_pauses();
    QUILLORA_READ_INTO(audio_defaults, store.audio_defaults());
    // A sync status that cannot be read leaves the one the view has.
    if (auto status = store.sync_status(tokens, token_store_path)) {
        snapshot.sync_status = std::move(*status);
    }
    if (!read_downloads(store, snapshot)) return snapshot;
    auto& refresh_errors = snapshot.refresh_errors.emplace();
    for (const auto& show : *snapshot.subscriptions) {
        auto state = store.feed_refresh_state(show.id);
        if (!state) continue;
        if (auto text = refresh_error_of(*state, show.title)) refresh_errors[show.id] = *text;
    }
    if (selected_show) {
        snapshot.settings_show = selected_show;
        // A show that is gone has no settings; a failed look-up gives none, silently.
        if (auto settings = store.show_settings(*selected_show)) {
            snapshot.show_settings = std::move(*settings);
        }
    }
    QUILLORA_READ_INTO(continue_listening, store.continue_listening_listing(200));
    if (first_lists) {
        auto listing = short_lists_episodes(store, snapshot);
        if (!listing) {
            snapshot.failure = std::move(listing).error();
            return snapshot;
        }
        snapshot.episodes.emplace(std::move(*listing));
    }
    return snapshot;
}

LibrarySnapshot read_library_changes(core::Store& store,
                                     const core::sync_client::TokenStore& tokens,
                                     const std::filesystem::path& token_store_path,
                                     const std::optional<std::string>& selected_show,
                                     const std::map<std::string, ShowChanges>& shows) {
    LibrarySnapshot snapshot;
    // Marks the snapshot as one of changes from the start, failed or not.
    snapshot.changed_shows.emplace();
    QUILLORA_READ_INTO(subscriptions,
                       store.list_subscriptions(core::SubscriptionOrder::NewestEpisode));
    QUILLORA_READ_INTO(queue_ids, store.queue_ids());
    QUILLORA_READ_INTO(saved_ids, store.saved_episode_ids());
    QUILLORA_READ_INTO(counts, store.counts());
    // A sync status that cannot be read leaves the one the view has.
    if (auto status = store.sync_status(tokens, token_store_path)) {
        snapshot.sync_status = std::move(*status);
    }
    // A few rows: the download of a show's newest episode starts with its first import.
    if (!read_downloads(store, snapshot)) return snapshot;
    std::map<std::string, ChangedShowRead>& read = *snapshot.changed_shows;
    for (const auto& [show_id, changes] : shows) {
        ChangedShowRead& show = read[show_id];
        show.all_episodes = changes.all_episodes;
        if (changes.all_episodes) {
            auto episodes = store.show_episode_listing(show_id);
            if (!episodes) {
                snapshot.failure = std::move(episodes).error();
                return snapshot;
            }
            show.episodes = std::move(*episodes);
        } else if (!changes.episode_ids.empty()) {
            auto order = store.show_episode_ids(show_id);
            auto episodes = order ? store.episode_listing_of(std::vector<std::string>(
                                        changes.episode_ids.begin(), changes.episode_ids.end()))
                                  : base::Result<std::vector<core::EpisodeListing>>(order.error());
            if (!episodes) {
                snapshot.failure = std::move(episodes).error();
                return snapshot;
            }
            show.order = std::move(*order);
            show.episodes = std::move(*episodes);
        }
        take_whole_show(show_id, show, snapshot.arrivals);
        auto state = store.feed_refresh_state(show_id);
        if (!state) {
            snapshot.failure = std::move(state).error();
            return snapshot;
        }
        std::string_view title;
        for (const auto& listed : *snapshot.subscriptions) {
            if (listed.id == show_id) title = listed.title;
        }
        show.refresh_error = refresh_error_of(*state, title);
    }
    if (selected_show && shows.contains(*selected_show)) {
        snapshot.settings_show = selected_show;
        if (auto settings = store.show_settings(*selected_show)) {
            snapshot.show_settings = std::move(*settings);
        }
    }
    QUILLORA_READ_INTO(continue_listening, store.continue_listening_listing(200));
    snapshot.arrivals.order();
    return snapshot;
}

#undef QUILLORA_READ_INTO

bool LibraryRoom::reload_pending() const {
    return workers_.reload_applied() < workers_.reload_requested() ||
           (person_writes_ && person_writes_->pending());
}

void LibraryRoom::reload(ReloadDone done) {
    const std::uint64_t generation = workers_.ask_reload(true);
    if (done) workers_.wait_for_reload(generation, std::move(done));
    if (!workers_.reload_running()) start_reload_worker();
}

void LibraryRoom::note_show_changed(const std::string& show_id, bool all_episodes,
                                    const std::vector<std::string>& episode_ids) {
    workers_.note_show_changed(show_id, all_episodes, episode_ids);
}

void LibraryRoom::reload_changes() {
    (void)workers_.ask_reload(false);
    start_reload_when_due();
}

void LibraryRoom::start_reload_when_due() {
    if (workers_.reload_running() || workers_.reload_started() >= workers_.reload_requested())
        return;
    const bool everything = workers_.full_reload_requested() > workers_.reload_started();
    const bool awaited = workers_.awaited_reload() > workers_.reload_started();
    const bool feeds_coming = workers_.feed_fetches_in_flight() > 0;
    const bool read_lately =
        workers_.last_changes_read_at() &&
        desktop_.now() - *workers_.last_changes_read_at() < kChangesReadSpacing;
    if (!everything && !awaited && feeds_coming && read_lately) return;
    start_reload_worker();
}

void LibraryRoom::release_refresh_memory() {
    if (!workers_.refresh_memory_to_release() || workers_.feed_fetches_in_flight() > 0 ||
        reload_pending()) {
        return;
    }
    workers_.refresh_memory_released();
    try {
        desktop_.worker_starts().spawn_thread("memory-release",
                                              [] { base::release_free_memory(); });
    } catch (const std::system_error&) {
        // The memory stays with the allocator, which uses it again.
    }
}

LibraryRoom::ReloadDone LibraryRoom::report_reload_failure(std::string prefix) {
    return [prefix = std::move(prefix)](Desktop& d, const base::Status& loaded) {
        if (!loaded) d.report_error(fmt::format("{}: {}", prefix, loaded.error().to_string()));
    };
}

void LibraryRoom::start_reload_worker() {
    const std::uint64_t generation = workers_.reload_requested();
    // A reload of everything asked for since the last worker began reads everything, and with it
    // what imports changed before it began; otherwise only what they changed is read.
    const bool everything = workers_.full_reload_requested() > workers_.reload_started();
    // While a library just opened shows nothing of itself, its first lists are read first and
    // sent ahead: every episode takes far longer to read than what the view it opens on shows.
    const bool first_lists = everything && lists_.library_loading();
    std::optional<std::map<std::string, ShowChanges>> changes =
        workers_.begin_reload(everything, desktop_.now());
    auto body = [generation, database = settings_state().database_path(),
                 token_store = sync_state().tokens(),
                 token_path = settings_state().token_store_path(),
                 selected = lists_.selected_show(), changes = std::move(changes), first_lists,
                 reader = workers_.list_reader()](base::Sender<LibrarySnapshot> tx) mutable {
        LibrarySnapshot snapshot;
        auto opened = reader->take(database);
        if (opened) {
            std::optional<LibrarySnapshot> whole;
            if (first_lists) {
                LibrarySnapshot first =
                    read_library_lists(*opened, *token_store, token_path, selected, true);
                first.generation = generation;
                first.database = database;
                // The whole read that follows takes the lists just read rather than reading
                // them again (the show list alone costs tens of milliseconds at tens of
                // thousands of episodes); after a failure it reads everything itself.
                if (!first.failure) whole = lists_of_first_lists(first);
                (void)tx.send(std::move(first));
                if (whole) read_every_episode(*opened, *whole);
            }
            if (whole) {
                snapshot = std::move(*whole);
            } else {
                snapshot = changes ? read_library_changes(*opened, *token_store, token_path,
                                                          selected, *changes)
                                   : read_library(*opened, *token_store, token_path, selected);
            }
        } else {
            snapshot.failure = std::move(opened).error();
            if (changes) snapshot.changed_shows.emplace();
        }
        snapshot.generation = generation;
        snapshot.database = database;
        (void)tx.send(std::move(snapshot));
        // Once a library just opened is in view, what other writers left waiting for its
        // search index is written here, so that no search on the window's thread has to try
        // every row. A failure leaves the rows for the next write; search finds them anyway.
        if (first_lists && opened) (void)opened->write_search_index();
        if (opened) reader->give_back(std::move(database), std::move(*opened));
    };
    // The lists go into the view before the other results of the same poll, so that what their
    // handlers decide, they decide on the newest lists.
    JobOptions options;
    options.answers_first = true;
    options.could_not_start = [generation](Desktop& d, const std::string& reason) {
        // Nothing will read the lists: what waits for them learns it now, each caller with its
        // own words.
        LibraryRoom& room = d.library_room();
        room.workers_.reload_ended();
        const auto failure = base::Error(fmt::format("could not start worker: {}", reason));
        room.workers_.reload_applied(generation, std::nullopt);
        room.lists_.mark_loaded();
        if (!room.workers_.reload_waited_for())
            d.report_error(fmt::format("{}: {}", kReloadWork, failure.to_string()));
        for (ReloadDone& done : room.workers_.take_reload_waiters(generation))
            done(d, base::Status(failure));
    };
    desktop_.worker_starts().start_worker<LibrarySnapshot>(
        kReloadWork, "library-reload", std::move(body),
        [](Desktop& d, LibrarySnapshot snapshot) {
            return d.library_room().take_reload_snapshot(std::move(snapshot));
        },
        std::move(options));
}

namespace {

// The lists a reload replaced, or those of a reload that a newer one superseded. Freeing tens of
// thousands of episodes takes longer than a frame: they are freed on a thread of their own.
struct ReplacedLists {
    std::vector<core::SubscriptionSummary> subscriptions;
    ListedEpisodes episodes;
    // The blocks of the shows whose episodes a read of changes replaced, or the episodes it
    // brought when it was not put into the view.
    std::vector<std::vector<core::EpisodeListing>> blocks;
    ListedEpisodes::Arrivals arrivals;
    std::vector<core::EpisodeListing> continue_listening;

    ~ReplacedLists() {
        const ui::turn_trace::Scope traced("free replaced lists");
        std::size_t freed = episodes.size() + arrivals.size();
        for (const auto& block : blocks)
            freed += block.size();
        if (freed < kFreedAside) return;
        try {
            base::named_thread("list-release", [lists = std::move(*this)]() mutable {
                // Nobody waits for the memory: the window's thread keeps the core meanwhile.
                base::run_in_background();
                lists.episodes.clear();
                lists.blocks.clear();
                lists.arrivals = {};
            }).detach();
        } catch (const std::system_error&) {
            // Freed here after all.
        }
    }
    ReplacedLists() = default;
    explicit ReplacedLists(LibrarySnapshot&& unused)
        : subscriptions(std::move(unused.subscriptions).value_or(decltype(subscriptions){})),
          episodes(unused.episodes ? std::move(*unused.episodes) : ListedEpisodes()),
          arrivals(std::move(unused.arrivals)),
          continue_listening(
              std::move(unused.continue_listening).value_or(decltype(continue_listening){})) {}
    ReplacedLists(ReplacedLists&&) = default;
    ReplacedLists& operator=(ReplacedLists&&) = default;

    // Below this many episodes freeing them here costs less than a thread.
    static constexpr std::size_t kFreedAside = 2000;
};

}  // namespace

bool LibraryRoom::take_reload_snapshot(LibrarySnapshot snapshot) {
    if (snapshot.first_lists) return take_first_lists(std::move(snapshot));
    workers_.reload_ended();
    // The lists of a library that is no longer open mean nothing here; the reload of the open
    // one was asked for when it opened.
    if (snapshot.database != settings_state().database_path()) return false;
    const std::uint64_t generation = snapshot.generation;
    const bool newest = generation >= workers_.reload_requested();
    const auto at = desktop_.now();
    const bool starving = workers_.last_reload_applied_at() &&
                          at - *workers_.last_reload_applied_at() >= kLongestWithoutLists;
    const bool only_changes = snapshot.changed_shows.has_value();
    // A newer reload of everything is on its way. It covers what a read of changes brought,
    // which is never put into lists still loading; the lists of an older reload of everything
    // are, and those of one that a stream of reloads keeps superseding.
    if (generation < workers_.full_reload_requested() &&
        (only_changes || (!starving && !lists_.library_loading()))) {
        ReplacedLists unused(std::move(snapshot));
        return false;
    }
    std::optional<ui::turn_trace::Scope> step(std::in_place,
                                              only_changes ? "apply changes" : "apply lists");
    const base::Status outcome = only_changes ? apply_library_changes(std::move(snapshot))
                                              : apply_library(std::move(snapshot), newest);
    // The person's changes that are not read back yet still show over what was read.
    step.emplace("show pending person changes");
    if (person_writes_) person_writes_->show_pending(desktop_);
    step.reset();
    // Nobody waits for the reads of what imports changed: a failure is told here.
    if (only_changes && !outcome)
        desktop_.report_error(fmt::format("Update library: {}", outcome.error().to_string()));
    workers_.reload_applied(generation, at);
    if (!only_changes) lists_.mark_loaded();
    // The person's writer reads the library's merged state now, while the person has not yet
    // written, rather than at their first write; after later reads it catches up with what other
    // connections wrote.
    step.emplace("open person writes ahead");
    if (outcome) open_person_writes_ahead();
    step.emplace("reload waiters");
    for (ReloadDone& done : workers_.take_reload_waiters(generation))
        done(desktop_, outcome);
    return true;
}

bool LibraryRoom::take_first_lists(LibrarySnapshot snapshot) {
    // Only while the library they were read from shows nothing yet; a failed read says nothing
    // here, the read of everything that follows does.
    if (snapshot.database != settings_state().database_path() || !lists_.library_loading() ||
        snapshot.failure) {
        ReplacedLists unused(std::move(snapshot));
        return false;
    }
    if (!apply_library(std::move(snapshot), false)) return false;
    if (person_writes_) person_writes_->show_pending(desktop_);
    lists_.mark_first_lists_in();
    if (!lists_.first_view_opened()) open_first_view();
    return true;
}

namespace {

// The unplayed count of the active show as the lists hold it now; none when it is not listed.
std::optional<std::uint64_t> active_show_unplayed(const LibraryListsRecord& lists) {
    if (!lists.selected_show()) return std::nullopt;
    for (const auto& show : lists.subscriptions()) {
        if (show.id == *lists.selected_show()) return show.unplayed_count;
    }
    return std::nullopt;
}

}  // namespace

base::Status LibraryRoom::apply_library(LibrarySnapshot snapshot, bool newest) {
    ReplacedLists replaced;
    // Whether the active show was listed before, and with how many unplayed episodes: the
    // sidebar follows it when it appears, goes or changes group.
    const auto active_before = active_show_unplayed(lists_);
    const bool listed_before = active_before.has_value();
    const std::uint64_t unplayed_before = active_before.value_or(0);
    const auto ended = [&snapshot]() -> base::Status {
        if (snapshot.failure) return std::move(*snapshot.failure);
        return base::Error("the library was not read whole");
    };
    if (!snapshot.subscriptions) return ended();
    replaced.subscriptions = lists_.replace_subscriptions(std::move(*snapshot.subscriptions));
    if (!snapshot.episodes) return ended();
    replaced.episodes = lists_.replace_episodes(std::move(*snapshot.episodes));
    if (!snapshot.queue_ids) return ended();
    lists_.replace_queue(std::move(*snapshot.queue_ids));
    if (!snapshot.saved_ids) return ended();
    lists_.replace_saved(std::move(*snapshot.saved_ids));
    if (!snapshot.counts) return ended();
    lists_.replace_counts(*snapshot.counts);
    if (!desktop_.settings_room().take_stored_settings(snapshot)) return ended();
    if (snapshot.sync_status)
        desktop_.sync_room().take_read_status(std::move(*snapshot.sync_status));
    if (!snapshot.downloads) return ended();
    lists_.replace_downloads(std::move(*snapshot.downloads), std::move(snapshot.downloaded_files));
    lists_.replace_refresh_errors(
        std::move(snapshot.refresh_errors).value_or(std::map<std::string, std::string>{}));
    if (lists_.selected_show()) {
        bool present = false;
        for (const auto& show : lists_.subscriptions())
            present = present || show.id == *lists_.selected_show();
        if (present) {
            lists_.forget_show_settings();
            if (snapshot.settings_show == lists_.selected_show()) {
                if (snapshot.show_settings) {
                    lists_.keep_show_settings(*lists_.selected_show(),
                                              std::move(*snapshot.show_settings));
                }
            } else if (auto settings = desktop_.store().show_settings(*lists_.selected_show())) {
                // Another show was selected while the lists were read: one row of its own.
                lists_.keep_show_settings(*lists_.selected_show(), std::move(*settings));
            }
        } else if (newest) {
            lists_.select_show(std::nullopt);
            lists_.open_show_settings(false);
            lists_.forget_show_settings();
        }
    } else {
        lists_.forget_show_settings();
    }
    if (!snapshot.continue_listening) return ended();
    replaced.continue_listening =
        lists_.replace_continue_listening(std::move(*snapshot.continue_listening));
    rebuild_rows();
    const ui::turn_trace::Scope sidebar("sidebar after reload");
    update_sidebar_after_reload(listed_before, unplayed_before);
    return {};
}

namespace {

// Adds to the arrivals the episodes of each changed show read by episode whose reads did not
// give them whole, as they now stand in list order: those read, and the listed ones where the
// read did not bring them. A show read without episodes (its row or its refresh error changed)
// keeps its own and is not named. False when a show's order names an episode that neither the
// read nor the list holds: the list lacked it.
bool add_changed_shows(const ListedEpisodes& listed, std::map<std::string, ChangedShowRead>& shows,
                       ListedEpisodes::Arrivals& arrivals) {
    bool complete = true;
    for (auto& [show_id, show] : shows) {
        if (show.in_arrivals || show.order.empty()) continue;
        std::unordered_map<std::string_view, core::EpisodeListing*> read;
        for (auto& episode : show.episodes)
            read.emplace(episode.id, &episode);
        std::vector<core::EpisodeListing> now;
        now.reserve(show.order.size());
        for (const std::string& id : show.order) {
            if (const auto found = read.find(id); found != read.end()) {
                now.push_back(std::move(*found->second));
            } else if (const core::EpisodeListing* kept = listed.find(id)) {
                now.push_back(*kept);
            } else {
                complete = false;
            }
        }
        arrivals.add_show(show_id, std::move(now));
    }
    return complete;
}

}  // namespace

base::Status LibraryRoom::apply_library_changes(LibrarySnapshot snapshot) {
    if (snapshot.failure) return std::move(*snapshot.failure);
    if (!snapshot.subscriptions || !snapshot.queue_ids || !snapshot.saved_ids || !snapshot.counts ||
        !snapshot.changed_shows || !snapshot.continue_listening) {
        return base::Error("the changes were not read whole");
    }
    ReplacedLists replaced;
    const auto active_before = active_show_unplayed(lists_);
    const bool listed_before_reload = active_before.has_value();
    const std::uint64_t unplayed_before = active_before.value_or(0);
    replaced.subscriptions = lists_.replace_subscriptions(std::move(*snapshot.subscriptions));
    lists_.replace_queue(std::move(*snapshot.queue_ids));
    lists_.replace_saved(std::move(*snapshot.saved_ids));
    lists_.replace_counts(*snapshot.counts);
    if (snapshot.sync_status)
        desktop_.sync_room().take_read_status(std::move(*snapshot.sync_status));
    lists_.replace_downloads(std::move(*snapshot.downloads), std::move(snapshot.downloaded_files));
    for (auto& [show_id, show] : *snapshot.changed_shows) {
        if (show.refresh_error) {
            lists_.set_refresh_error(show_id, std::move(*show.refresh_error));
        } else {
            lists_.clear_refresh_error(show_id);
        }
    }
    // Only the changed shows' episodes are put in place; the others stay where they are. An
    // episode of a changed show that the lists lacked: they were not up to date, and are read
    // whole once more.
    std::optional<ui::turn_trace::Scope> step(std::in_place, "complete changed shows");
    const bool complete =
        add_changed_shows(lists_.episodes(), *snapshot.changed_shows, snapshot.arrivals);
    step.emplace("replace show episodes");
    replaced.blocks = lists_.replace_show_episodes(std::move(snapshot.arrivals));
    step.reset();
    if (!complete) reload(report_reload_failure("Update library"));
    if (lists_.selected_show() && snapshot.settings_show == lists_.selected_show() &&
        snapshot.show_settings) {
        lists_.keep_show_settings(*lists_.selected_show(), std::move(*snapshot.show_settings));
    }
    replaced.continue_listening =
        lists_.replace_continue_listening(std::move(*snapshot.continue_listening));
    rebuild_rows();
    const ui::turn_trace::Scope sidebar("sidebar after reload");
    update_sidebar_after_reload(listed_before_reload, unplayed_before);
    return {};
}

void LibraryRoom::patch_listed(const std::string& episode_id,
                               const std::function<void(core::EpisodeListing&)>& change) {
    lists_.patch_listing(episode_id, change);
}

void LibraryRoom::clear_lists() {
    lists_.clear_lists();
    // What imports changed in the library that was open; the reload of the new one reads all.
    workers_.forget_changed_shows();
}

}  // namespace quillora::desktop
