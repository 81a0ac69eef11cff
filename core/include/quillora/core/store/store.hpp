#pragma once

// The library store: one SQLite connection to one library database file. Every read and write of
// library data goes through a Store. A Store belongs to the thread that opened it; every thread
// that touches a library opens its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillora/base/result.hpp"
#include "quillora/core/chapters/lists.hpp"
#include "quillora/core/downloads/records.hpp"
#include "quillora/core/sqlite/sqlite.hpp"
#include "quillora/core/transcripts/ranking.hpp"
#include "quillora/core/transcripts/record.hpp"

// Records of the subscription, feed import, sync and clean-up methods below.
#include "quillora/core/opml/opml.hpp"
#include "quillora/core/outbox/outbox.hpp"
#include "quillora/core/store/file_cleanup.hpp"
#include "quillora/core/store/subscriptions.hpp"
#include "quillora/feed/document.hpp"
#include "quillora/sync/op.hpp"
#include "quillora/sync/state.hpp"
#include "quillora/sync/state_json.hpp"
// Records of the artwork methods below.
#include "quillora/core/artwork/pass.hpp"
// Records of the episode listing, settings and library search methods below.
#include "quillora/core/episodes/episode.hpp"
#include "quillora/core/library_search/library_search.hpp"
#include "quillora/core/settings/settings.hpp"
// Records of the queue, saved list and listening checkpoint methods below.
#include "quillora/core/listening/saved_episodes.hpp"
#include "quillora/core/listening/synced_position.hpp"
#include "quillora/core/queue/queue.hpp"
// Records of the playback handoff methods below.
#include "quillora/core/sync_client/handoff.hpp"
#include "quillora/core/sync_client/token_store.hpp"
// Records of the sync pass and sign-in methods below.
#include "quillora/core/sync_client/sync_pass.hpp"

namespace quillora::core {

using base::Error;
using base::Ok;
using base::Result;
using base::Status;

namespace listening {
class CheckpointIndex;
}

// While one lives on a thread, the stores that thread opens are the program's own background
// work (refreshes and imports, artwork, downloads, sync): a person's write, from a store opened
// on another thread, goes before theirs whenever it waits for the library's write lock
// (sqlite::Connection::take_write_turns). A store keeps what it was opened as.
class BackgroundWork {
  public:
    BackgroundWork();
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    // Whether the stores this thread opens now are background work.
    static bool on_this_thread();
};

class Store {
  public:
    Store(Store&& other) noexcept;
    Store& operator=(Store&& other) noexcept;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    // Writes into the search index what this store's feed imports left waiting for it
    // (write_search_index); a failure leaves those rows for the next write, and search finds them
    // meanwhile.
    ~Store();

    // Opens or creates the database file (not its directory), configures the connection (busy
    // timeout, foreign keys, WAL) and migrates the schema to the current version. A path written
    // as a "file:" URI is read as one. Refuses a database newer than this application.
    // A file cut back to 0 bytes whose log holds committed changes is opened with those changes
    // when the log holds every page of the library; otherwise the file and its log are kept aside
    // together, unchanged, and the open fails naming the file and where the pair is kept.
    static Result<Store> open(const std::filesystem::path& path);
    // Opens the database of a library that exists, as open does, but never creates the file: a
    // file that is not there fails with "library file {path} is missing" (its os_error is
    // no_such_file_or_directory), and nothing is made in its place.
    static Result<Store> open_existing(const std::filesystem::path& path);

    // SQLite's quick check of the whole file (every page read once): fails with "the library
    // file is damaged: {SQLite's first finding}" when pages are garbled.
    Status check_integrity();
    // Whether a check of this library's file in this process (LibraryCheck) found it damaged, so
    // that every commit into it is refused: what fails to be written into it fails for that.
    bool found_damaged();

    // Begins a transaction on this store's connection, for a caller that groups methods which run
    // in the caller's transaction (the sync bookkeeping below). Rolled back unless committed.
    // `nesting`: how the methods' own transactions take part in it.
    Result<sqlite::Transaction> transaction(sqlite::TransactionMode mode,
                                            sqlite::Nesting nesting = sqlite::Nesting::Savepoints);
    // Whether a transaction is open on this store's connection.
    bool in_transaction() const { return connection_.in_transaction(); }
    // For a caller whose one transaction holds the writes of several imports (ImportGroup):
    // while `larger`, the connection's page cache may hold 32 MiB, filled only as used, so that
    // the pages the transaction changed stay in it until its commit rather than spilling into the
    // log to be read back for the next change of the same page. Set back, the cache is its usual
    // 16 MiB again; the memory it let go stays with the allocator for the next group, and goes
    // back to the system when the caller hands free memory back (base::release_free_memory).
    void use_larger_page_cache(bool larger);
    // Frees the pages of the connection's cache that nothing holds: for a connection kept open
    // between reads, which would otherwise keep the pages of its last read.
    void release_cache_memory();
    // For background work that holds the write lock across several writes: whether a person's
    // write or another background writer waits for it now.
    bool others_wait_to_write() const { return connection_.others_wait_to_write(); }

    // The clock of the times this store stamps listening checkpoints with; the system's own
    // until another is set (a test sets one moved back or forward).
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    void set_clock(Clock clock) { clock_ = std::move(clock); }

    // Records the side files of an interrupted download of `episode_id`, replacing the paths of
    // an earlier record. Each path must be UTF-8 text.
    Status upsert_download_partial(std::string_view episode_id,
                                   const std::filesystem::path& part_path,
                                   const std::filesystem::path& metadata_path,
                                   const std::filesystem::path& lock_path);

    // --- Subscriptions and feed import ---

    // Adds a show by feed address and title (both stored as given) unless that address is
    // subscribed already; returns the id of the subscription with that address.
    Result<std::string> subscribe(std::string_view feed_url, std::string_view title);
    // Writes a fetched feed into the library (upsert_feed), then lays the show's merged sync
    // state over its rows (apply_synced_show_state). An error of the second step is returned
    // although the first one is committed.
    Result<std::string> import_feed(std::string_view feed_url, const feed::FeedDocument& document);
    // Creates or updates the show of `feed_url` and its episodes in one transaction and returns
    // the subscription id. With `changes`, it is told what the import wrote (left as it was when
    // the import fails). The show's refresh state keeps `validators`, those the server gave with
    // the document and the digest of its body (none: the next refresh reads the feed whole).
    Result<std::string> upsert_feed(std::string_view feed_url, const feed::FeedDocument& document,
                                    FeedImportChanges* changes = nullptr,
                                    const FeedValidators& validators = {});
    // upsert_feed for the show a refresh was started for (`subscription_id`): when that
    // subscription no longer exists under this feed address, nothing is written (`changes`
    // included) and the outcome is SubscriptionGone.
    Result<RefreshImport> upsert_refreshed_feed(std::string_view feed_url,
                                                const feed::FeedDocument& document,
                                                std::string_view subscription_id,
                                                FeedImportChanges* changes = nullptr,
                                                const FeedValidators& validators = {});
    // The validators of the body each show's last import took in, and its digest, by feed
    // address; shows with none of them are left out. A refresh sends the validators so that an
    // unchanged feed is not sent again, and skips a body sent again whose digest is the same.
    Result<std::unordered_map<std::string, FeedValidators>> feed_validators();
    // A refresh of the show `subscription_id` (at `feed_url`) found its feed unchanged since its
    // last import: the refresh succeeded and its error goes, as an import's stamp does, and
    // nothing else is written. SubscriptionGone when the show is no longer there at that address.
    Result<RefreshImport> note_feed_unchanged(std::string_view feed_url,
                                              std::string_view subscription_id);
    // Removes a show with everything that hangs on it, then deletes its files.
    Result<UnsubscribeOutcome> unsubscribe(std::string_view subscription_id);
    Result<std::optional<FeedRefreshState>> feed_refresh_state(std::string_view subscription_id);
    // Records a failed refresh of a show: a new row gets the time of this attempt and `error`; an
    // existing row keeps its times and gets only `error`.
    Status record_feed_refresh_error(std::string_view subscription_id, std::string_view error);
    Result<std::vector<SubscriptionSummary>> list_subscriptions(SubscriptionOrder order);

    // --- OPML ---

    // All subscriptions as one flat OPML document: pinned shows first, then by title and id.
    Result<std::string> export_opml();
    // Subscribes every feed of the document that the library does not have yet, one
    // subscription at a time (those added before a failure stay). Feeds are not fetched.
    Result<opml::OpmlImport> import_opml(std::string_view text);

    // --- Pending file deletions ---

    // Deletes the recorded files page by page; returns the failure texts of all pages.
    Result<std::vector<std::string>> retry_file_cleanup();
    // Handles up to `limit` recorded paths after `cursor`, in path order.
    Result<CleanupPage> retry_file_cleanup_page(std::size_t limit,
                                                const std::optional<std::string>& cursor);

    // --- Sync bookkeeping and the operation log ---
    // None of these opens a transaction: they run in the caller's. The merged state is stored as
    // the "state" row plus this device's outbox operations above the row's counter for the
    // device, and is written only through these methods, which keep this connection's copy of it
    // (see the sync state cache below).

    Result<std::optional<std::string>> sync_meta_value(std::string_view key);
    // Refuses the keys that hold the merged state, which only save_sync_state and
    // record_operation write.
    Status set_sync_meta_value(std::string_view key, std::string_view value);
    // The enrolled device's id; none while sync is off.
    Result<std::optional<std::string>> sync_device_id();
    // The stored merged state (the row with the outbox operations above it applied); the empty
    // state when none is stored.
    Result<sync::State> load_sync_state();
    // Writes `state` as the whole row, which then holds every operation the state counts. For
    // merging remote operations or a snapshot into the loaded state. Outbox operations above the
    // state's counter for this device are still applied over it when it is read. Whatever deletes
    // outbox rows other than mark_operations_acked must save the state first.
    Status save_sync_state(const sync::State& state);
    // The same, taking the state over instead of copying it.
    Status save_sync_state(sync::State&& state);
    // Records one local replicated change: applies it to the stored state and appends it to the
    // outbox. Gives the recorded operation, or none while sync is off.
    Result<std::optional<sync::Op>> record_operation(sync::OpKind kind);
    // Like record_operation for a change whose kind depends on the merged state (a queue place):
    // `build` is given the current state and the device id and gives the kind, or none to record
    // nothing. Nothing is built while sync is off.
    using OperationBuilder = std::function<Result<std::optional<sync::OpKind>>(
        const sync::State& state, const std::string& device)>;
    Result<std::optional<sync::Op>> record_operation_with(const OperationBuilder& build);
    // Reads the merged state into this connection's copy ahead of its writes, outside any
    // transaction, so that the first write that records an operation only catches the copy up
    // with what was written since instead of reading the whole state while it holds the write
    // lock. Nothing while sync is off or inside a transaction.
    Status read_sync_state_ahead();
    // Stores the total of the state's version vector as this device's playback selection rank.
    Status next_playback_selection_rank(const sync::State& state);
    // The pull cursor; 0 when absent or unreadable.
    Result<std::uint64_t> sync_cursor();
    // Up to `limit` outbox operations in sequence order, for a sync pass to send. They are marked
    // as handed to the pass (sync_meta "outbox_handed"), so that no checkpoint save rewrites them.
    Result<std::vector<sync::Op>> pending_operations(std::size_t limit);
    // Deletes the outbox operations up to `acked_seq`; those that the merged state's row may lack
    // stay in its tail among the merged operations. Gives how many went.
    Result<std::uint64_t> mark_operations_acked(std::uint64_t acked_seq);
    // Folds the merged state's tail into its row once the tail has passed its bound (or whatever
    // its length, `even_if_short`), in a transaction of its own, writing the row's JSON out
    // before taking the write lock. For the program's background work (a sync pass); changes
    // nothing while the tail is short.
    Status fold_sync_state_tail(bool even_if_short = false);
    Result<std::uint64_t> pending_operation_count();
    Result<std::optional<std::string>> subscription_sync_id(std::string_view subscription_id);
    // The sync identity of a local episode; none when there is no such episode or its show has
    // none.
    Result<std::optional<sync::EpisodeKey>> episode_sync_key(std::string_view episode_id);
    // The local episode with that sync identity, if any.
    Result<std::optional<std::string>> episode_for_sync_key(const sync::EpisodeKey& key);

    // --- Playback handoff (bodies in src/sync_client/handoff_store.cpp) ---

    // The handoff client of this library, or none while it has no device token (handoff is off).
    // "no sync server configured" with a token but no server address; the stored address is
    // checked again (validate_server_url).
    Result<std::optional<sync_client::handoff::Client>> handoff_client(
        const sync_client::TokenStore& tokens, const std::filesystem::path& database);
    // The wire reference of a local episode; none when it has no sync identity.
    Result<std::optional<sync_client::handoff::EpisodeRef>> handoff_episode(
        std::string_view episode_id);
    // The local episode named by a wire identity (show sync id, U+001E, publisher id), if any.
    Result<std::optional<std::string>> handoff_local_episode(std::string_view identity);

    // --- Sync pass and sign-in (bodies in src/sync_client/sync_pass.cpp and sign_in.cpp) ---
    // `tokens` holds the device token of the library whose database is `database`.

    // The library's sync summary; the first failing read is the error.
    Result<SyncStatus> sync_status(const sync_client::TokenStore& tokens,
                                   const std::filesystem::path& database);
    // Reads what a pass sends and from where it pulls. `server` replaces the stored server
    // address for this pass when it is a valid one.
    base::Result<SyncPlan, sync_client::SyncError> prepare_sync(
        const std::optional<std::string>& server, const sync_client::TokenStore& tokens,
        const std::filesystem::path& database);
    // Writes the outcome of an exchange back and gives `report` updated; a failure is recorded
    // in the failure counters and becomes the report's error.
    SyncReport apply_sync(SyncOutcome outcome, sync_client::TokenStore& tokens,
                          const std::filesystem::path& database, SyncReport report);
    // One whole pass; never fails as a whole.
    SyncReport sync_once(const std::optional<std::string>& server, sync_client::TokenStore& tokens,
                         const std::filesystem::path& database);
    // Counts a failed pass and gives the failure with its retry delay.
    Result<sync_client::SyncError> record_sync_failure(sync_client::SyncError failure);
    // Exchanges a sign-in code at the server for a device identity and token, and adopts them.
    // Gives the new device id.
    Result<std::string> sync_sign_in(std::string_view server_url, std::string_view code,
                                     sync_client::TokenStore& tokens,
                                     const std::filesystem::path& database,
                                     std::string_view device_name);
    // Stores a device identity, the server settings and the device token.
    Status sync_adopt_credentials(std::string_view server_url,
                                  const sync_client::DeviceCredentials& credentials,
                                  sync_client::TokenStore& tokens,
                                  const std::filesystem::path& database);

    // --- Merging what the sync server sends (bodies in src/outbox/remote_apply.cpp) ---
    // The two writers run in a deferred transaction of their own and project what they merged
    // into the library tables in it; a failure leaves the state, the cursor, `sync_pending` and
    // the library rows as they were.

    // Replaces the merged state by the snapshot's, with this device's outbox operations applied
    // over it, and takes its cursor. Refuses a snapshot that would lower this device's counter.
    Status load_sync_snapshot(sync::Snapshot snapshot);
    // Merges one pulled page: operations whose predecessors have not arrived wait in
    // `sync_pending` until they have. The cursor only moves forward. A page with an operation of
    // another schema or a malformed envelope is refused whole, before anything is read.
    Result<RemoteApplyCounts> apply_remote_operations(const std::vector<sync::Op>& ops,
                                                      std::uint64_t next_cursor);
    // What the last page merged on this connection looked at: operations considered, their
    // context entries read, waiting rows read and entries of the merged version laid out. It
    // grows with what the page brings and wakes, not with what waits.
    std::uint64_t last_merge_visits() const { return last_merge_visits_; }
    // The shows the merged state holds as subscribed that no local subscription carries; empty
    // while sync is off.
    Result<std::vector<outbox::ShowToFetch>> shows_to_fetch();
    // What a library restored from an older copy does when the server holds other operations
    // under this device's sequence numbers: the server's state (`snapshot`) replaces the merged
    // state, and this device's outbox operations that the server does not hold are recorded again
    // on top of it, numbered after the server's last operation of this device, so that none of
    // either side's changes is lost. `pulled` are the operations pulled since this library's
    // cursor: as they stand they tell which outbox operations the server holds already, and their
    // unsubscribes remove the shows they removed. Gives the number of operations recorded again,
    // or nothing, with the library left as it was, when `pulled` does not show every operation of
    // this device that the server took since the cursor.
    Result<std::optional<std::size_t>> rebase_outbox(sync::Snapshot snapshot,
                                                     const std::vector<sync::Op>& pulled);

    // --- Backfills of a library that existed before sync was on ---
    // They run in the caller's transaction.

    // Once per library: records the subscriptions, the queue, the listening positions and the
    // current flags that no operation describes yet, and links the queue rows to their new
    // replicated entries: every step that is left, in the caller's transaction.
    Status structural_backfill();
    // One step of it, in the caller's transaction: the first step records the subscriptions and
    // the queue; each later one up to `rows` listening positions or episodes' current flags, and
    // fewer once it has held the write lock for 20 ms. Where it stands is kept with the step, so
    // that the next step, on any connection or after a restart, goes on from there. A position or
    // current flag that an operation of this device's recorded since the enrolment is passed
    // over. True while steps are left.
    Result<bool> structural_backfill_step(std::size_t rows);
    // Whether a played episode lies above the played backfill's mark.
    Result<bool> played_backfill_pending();

    // --- Projection of merged sync state into the library tables ---
    // They record no operations and open no transaction.

    // After a pulled page: removes the shows unsubscribed elsewhere, then rewrites what the
    // `applied` operations touched.
    Status apply_remote_state(const sync::State& state, const std::vector<sync::Op>& applied);
    // After a snapshot: every show's settings, every episode's flags and positions the state
    // holds, written over what the library holds otherwise, and the whole queue. Removes no show:
    // the shows a snapshot ended go through apply_remote_state first (snapshot_unsubscribes).
    Status apply_snapshot_state(const sync::State& state);

    // After a show's feed import: its settings, its episodes' flags and checkpoints, and the
    // whole queue, from the stored state. Nothing while sync is off or the show has no identity.
    Status apply_synced_show_state(std::string_view subscription_id);
    Status apply_synced_show_settings(const sync::State& state, const sync::ShowKey& show);
    Status apply_synced_current(const sync::State& state, const sync::EpisodeKey& episode);
    Status apply_synced_played(const sync::State& state, const sync::EpisodeKey& episode);
    Status apply_synced_checkpoints(const sync::State& state, const sync::EpisodeKey& episode);
    Status apply_synced_queue(const sync::State& state);

    // --- Episode downloads: the `downloads` rows (bodies in src/downloads/records.cpp) ---

    // Every row, in insertion order.
    Result<std::vector<DownloadRecord>> downloads();
    Result<std::optional<DownloadRecord>> download_status(std::string_view episode_id);
    // The finished file to play, when the row is ready and its file is a regular file of at
    // least one byte. A ready row whose file is gone (or that has no path) becomes failed.
    Result<std::optional<std::filesystem::path>> ready_download_path(std::string_view episode_id);
    // The user's request: the row becomes pending (unless the episode is downloaded already) and
    // the episode current.
    Status queue_download(std::string_view episode_id);
    // A worker's claim: refused while another worker holds the episode; gives the checked
    // enclosure address.
    Result<std::string> mark_downloading(std::string_view episode_id);
    // Records the finished file (regular, not empty, a UTF-8 path) and deletes the episode's
    // earlier file when that was another one.
    Status mark_download_ready(std::string_view episode_id, const std::filesystem::path& path);
    // Records a failure with the message trimmed, or "Download failed" when blank.
    Status mark_download_failed(std::string_view episode_id, std::string_view message);
    // At the opening of a library: downloads left running by a process that ended become failed,
    // and our part files without their metadata file in `media_dir` are deleted. Gives the number
    // of rows changed.
    Result<std::uint64_t> recover_interrupted_downloads(
        const std::optional<std::filesystem::path>& media_dir);
    // The user's removal: the rows go and their files are deleted through the pending file
    // deletions. Gives whether a `downloads` row was deleted.
    Result<bool> remove_download(std::string_view episode_id);
    // Makes an archived episode current again, recording the change for sync, inside the
    // caller's transaction if there is one; fails when the episode does not exist. (Downloading
    // an episode brings it back.)
    Status ensure_current(std::string_view episode_id);

    // --- Artwork ---

    // One call of the artwork cache pass for at most kMaxArtworkEpisodeIds episodes (sorted and
    // de-duplicated first); "at most 256 episode IDs per artwork pass" beyond.
    Result<artwork::ArtworkPage> fetch_episode_artwork(const std::filesystem::path& media_dir,
                                                       const std::vector<std::string>& episode_ids,
                                                       const artwork::ArtworkPassRequest& request);

    // --- Transcripts ---

    // The transcripts the feed offers for the episode, best first, each with the failure of its
    // last attempt; empty when it offers none.
    Result<std::vector<transcripts::TranscriptLink>> transcript_links(std::string_view episode_id);
    // Whether the feed offers any transcript for the episode.
    Result<bool> has_transcript(std::string_view episode_id);
    // The episode's transcript: the first offer, best first, that is cached or that downloads
    // and parses; an offer that failed less than a day ago is not tried again. None when no
    // offer yields one; "episode not found" for an unknown episode. May download (blocking).
    Result<std::optional<transcripts::Transcript>> transcript(std::string_view episode_id);

    // --- Chapters ---

    // The chapters address the feed names for the episode.
    Result<std::optional<std::string>> chapters_link(std::string_view episode_id);
    // The episode's chapters: from the feed's chapters file (cached; a failed download is
    // retried after a day), else a list stored from the audio file, else timestamps in the show
    // notes. May be empty; "episode not found" for an unknown episode. May download (blocking).
    Result<std::vector<chapters::Chapter>> chapters(std::string_view episode_id);
    // The chapters the library holds already, in the same order of sources, without any
    // download: a chapters file not fetched yet counts as none. For the audio thread.
    Result<std::vector<chapters::Chapter>> stored_chapters(std::string_view episode_id);

    // --- Episode listings and flags (bodies in src/episodes/) ---
    // Listings are single statements; artwork is the episode's cached file, else the show's.

    // Every episode, newest first (undated last; equal times by insertion, latest first).
    Result<std::vector<Episode>> episodes();
    // Current, unplayed episodes with a listening position above 0, most recently saved first.
    Result<std::vector<Episode>> continue_listening(std::size_t limit);
    // The same two lists without the notes, for the lists of the window (bodies in
    // src/episodes/listing.cpp).
    Result<std::vector<EpisodeListing>> episode_listing();
    // The rows of episode_listing handed to `take` one at a time, in the order they are stored
    // (not in list order), all read in one transaction: a reader that keeps them in a form of
    // its own holds no second list of them. An error of `take` ends the read and is returned.
    // Before the first row, `expect` (when given) learns of each show how many of its episodes
    // follow, read in the same transaction, so that a reader can make room for them at once.
    Status each_episode_listing(
        const std::function<Status(EpisodeListing&&)>& take,
        const std::function<void(std::string_view show_id, std::size_t episodes)>& expect = {});
    Result<std::vector<EpisodeListing>> continue_listening_listing(std::size_t limit);
    // The listing rows of the episodes among `ids` that exist, in the order of episode_listing:
    // what a reader of that list reads again after an import changed those episodes.
    Result<std::vector<EpisodeListing>> episode_listing_of(const std::vector<std::string>& ids);
    // One show's listing rows, and the ids of its episodes, in the order of episode_listing:
    // what that reader reads again of a show an import added or laid synced state over, and the
    // places of the episodes it read again by id.
    Result<std::vector<EpisodeListing>> show_episode_listing(std::string_view subscription_id);
    Result<std::vector<std::string>> show_episode_ids(std::string_view subscription_id);
    // The ids of the saved episodes, most recently saved first.
    Result<std::vector<std::string>> saved_episode_ids();
    // One show's episodes in the show's sort order; with `current_only`, only current unplayed
    // ones. Fails with "unknown subscription {}" for an unknown show.
    Result<std::vector<Episode>> show_episodes_in_scope(std::string_view subscription_id,
                                                        bool current_only);
    // "episode {} not found" when there is none.
    Result<Episode> episode_by_id(std::string_view episode_id);
    // The oldest unplayed episode of the same show published after the given one (at the same
    // time: inserted later), archived or not; none when there is none.
    Result<std::optional<Episode>> next_unplayed_in_show(std::string_view episode_id);
    Result<LibraryCounts> counts();
    Result<bool> is_played(std::string_view episode_id);
    // Records the flag for sync on every call, also when it did not change.
    Status set_played(std::string_view episode_id, bool played);
    // False archives the episode; a real change is recorded for sync.
    Status set_episode_current(std::string_view episode_id, bool current);
    // Stores the duration the audio engine measured for the episode, as long as the episode still
    // has that enclosure address; "measured duration must be positive" below 1 ms.
    Status save_measured_duration(std::string_view episode_id, std::string_view enclosure_url,
                                  std::int64_t duration_ms);

    // --- Settings (bodies in src/settings/) ---
    // Global settings are local to the device; unreadable stored values read as the default.

    Result<double> default_speed();
    // "speed must be between 0.5 and 3" outside that range.
    Status set_default_speed(double speed);
    Result<MediaKeyPolicy> media_key_policy();
    Status set_media_key_policy(MediaKeyPolicy policy);
    // Two lower-case letters; "us" by default.
    Result<std::string> directory_country();
    // Trims white space and lower-cases A to Z; refuses anything but two letters.
    Status set_directory_country(std::string_view code);
    Result<NextEpisodeMode> next_episode_mode();
    Status set_next_episode_mode(NextEpisodeMode mode);
    Result<bool> live_search_enabled();
    Status set_live_search_enabled(bool enabled);
    // True only when the key holds "true".
    Result<bool> setting_flag(std::string_view key);
    Status set_setting_flag(std::string_view key, bool value);
    Result<AudioProcessing> audio_defaults();
    // The show's overrides over the global switches.
    Result<AudioProcessing> audio_processing(std::string_view subscription_id);
    // Turns pause shortening off globally and in every show; gives whether anything changed.
    Result<bool> reset_shorten_pauses();
    // "unknown subscription {}" for an unknown show.
    Result<ShowSettings> show_settings(std::string_view subscription_id);
    // Checks and writes all overrides of a show and records one operation per changed
    // replicated field.
    Status set_show_settings(std::string_view subscription_id, const ShowSettings& settings);
    // Once per enrolled device: records the replicated overrides stored before sync was on.
    // Runs in the caller's transaction.
    Status backfill_show_settings();

    // --- Library search (bodies in src/library_search/) ---

    // The episodes holding every word of `query`, best first, at most `limit`. Writes nothing:
    // the rows that wait for the search index are tried beside it, and every row when more than
    // a few hundred wait.
    Result<std::vector<LibraryHit>> search_library(std::string_view query, std::size_t limit);
    // Writes into the search index what feed imports left for a later write (they write it a few
    // shows at a time); a refresh of many shows calls it when its imports are done, a store whose
    // imports left rows calls it when it closes, and the window's start calls it on a worker for
    // what other writers left. Search finds those rows either way. A background store then merges
    // the index's segments as far as is due, in short steps, each a transaction of its own that a
    // person's write goes before (its writes of the rows do none of those merges).
    Status write_search_index();
    // write_search_index once enough rows wait for one large write of the index, for a caller
    // between transactions: a refresh's imports after each group of them has committed. Each of
    // its transactions gives way to a person's write that waits (a show whose every episode
    // changed no longer holds the write lock for its whole index write). With fewer rows waiting
    // a background store makes the index's merges that are due, in write_search_index's steps.
    Status write_search_index_when_due();
    // The rows this store's feed imports left waiting for the search index stay waiting when it
    // closes: imports that follow on another store write them with their own (the window's
    // refresh imports its feeds in batches, a store each). A batch that wrote its rest each time
    // would add a small index segment per batch, and enough of them make FTS5 merge the index.
    void leave_search_index_waiting() { search_index_left_ = false; }

    // --- Queue ---
    // Every change runs in one immediate transaction and records its operation for the replicated
    // queue there (while sync is on). Local order: by position, ties by insertion order.

    Result<std::vector<QueuedEpisode>> queue();
    Result<std::vector<std::string>> queue_ids();
    Result<std::optional<QueuedEpisode>> queue_head();
    Result<bool> is_queued(std::string_view episode_id);
    // Appends the episode (its id trimmed) and makes it current; gives its entry id, the existing
    // one when it is queued already.
    Result<std::string> enqueue(std::string_view episode_id);
    // Removes a queued episode (false) or enqueues it (true), in two transactions.
    Result<bool> toggle_queue(std::string_view episode_id);
    // None when the episode was not queued.
    Result<std::optional<RemovedQueueEntry>> remove_from_queue(std::string_view episode_id);
    // After the episode played to its end: marks it played, takes it out of the queue and gives
    // the episode that followed it there.
    Result<std::optional<Episode>> advance_queue(std::string_view episode_id);
    // Moves the episode's entry to `target_index` (past the end: to the end).
    Status reorder_queue(std::string_view episode_id, std::size_t target_index);

    // --- Saved episodes and listening checkpoints ---

    // Unsaves a saved episode (false) or saves it and makes it current (true). Not atomic.
    Result<bool> toggle_saved(std::string_view episode_id);
    // Most recently saved first.
    Result<std::vector<SavedEpisode>> saved_episodes();
    Result<std::optional<int64_t>> resume_position(std::string_view episode_id);
    // Stores the episode's checkpoint for the listening session `session_id` (a new session makes
    // the episode current) and, while sync is on, its checkpoint operation: the session's
    // operation that waits in the outbox, not yet taken by a sync pass, is amended in place.
    // The checkpoint's stamp, by which Continue lists the episodes heard last first, is the time
    // of the store's clock, or one millisecond after the newest stamp stored when that is later
    // (a clock set back), so that the episode heard last is always listed first.
    Status save_checkpoint(std::string_view episode_id, std::string_view session_id,
                           int64_t position_ms, double speed);

    // --- Synced listening positions (bodies in src/listening/synced_positions.cpp) ---
    // Read-only questions of the audio engine about positions in the merged sync state.

    // The greatest stamp rank among the episode's synced sessions, this device's included; 0
    // when it has none or no sync identity.
    Result<std::uint64_t> episode_checkpoint_rank(std::string_view episode_id);
    // Another device's newest position that should be adopted now, if any.
    Result<std::optional<PlaybackCandidate>> synced_playback_candidate(
        const CandidateContext& context);
    // The episode's first synced session (newest first) of another device whose rank is above
    // `rank`; none while sync is off.
    Result<std::optional<SyncedPosition>> remote_checkpoint_outranking(std::string_view episode_id,
                                                                       std::uint64_t rank);

  private:
    explicit Store(sqlite::Connection connection) : connection_(std::move(connection)) {}
    static Result<Store> open_with(const std::filesystem::path& path, bool create);

    // The import of upsert_feed and upsert_refreshed_feed; none: `expected_subscription` is
    // given and gone, and nothing was written.
    Result<std::optional<std::string>> write_feed(
        std::string_view feed_url, const feed::FeedDocument& document,
        const std::optional<std::string_view>& expected_subscription, FeedImportChanges* changes,
        const FeedValidators& validators = {});

    // The store's own modules (core/src) reach the connection through StoreAccess
    // (store/access.hpp); nothing outside them can.
    friend struct StoreAccess;
    sqlite::Connection connection_;
    Clock clock_ = [] { return std::chrono::system_clock::now(); };
    // Whether this store's feed imports left rows waiting for the search index, which it writes
    // before it closes (write_left_search_index).
    bool search_index_left_ = false;
    void write_left_search_index() noexcept;

    // Writes a sync_meta row, whatever its key.
    Status write_sync_meta(std::string_view key, std::string_view value);

    // --- Sync state cache ---
    // The merged state as this connection last read or wrote it, with what it was made of.
    // Complete only in its source file, hence held by a shared_ptr. It keeps a temporary table
    // (temp.quillora_sync_state_write) on the connection.
    struct SyncStateCache;
    std::shared_ptr<SyncStateCache> sync_state_cache_;
    std::uint64_t last_merge_visits_ = 0;
    // The current merged state, read again only when the stored one may have changed.
    Result<sync::State*> cached_sync_state();
    // Whether this connection's copy still stands for the stored state as when last read or
    // written: no other connection has committed since and no write of its own was rolled back.
    Result<bool> sync_state_unchanged();
    // Applies the outbox operations added above the kept ones, and lays amended ones over the
    // kept state; false when the kept state cannot be brought up to date that way.
    Result<bool> catch_up_sync_tail();
    // Marks this connection's copy as matching its latest write, until that is rolled back.
    Status note_sync_state_write();
    // Writes the kept state as the row (`written`: its JSON, written out already), folding the
    // tail into it; `whole` for a state saved whole, which empties the tail of merged operations.
    Status write_sync_state_row(bool whole, std::optional<std::string> written = std::nullopt);
    // Makes the next read of the merged state read the row again.
    void forget_sync_state();
    // Builds this device's next operation on `state`, applies it there and appends it to the
    // outbox. An apply error fails with "{refusal}: {error}".
    Result<sync::Op> append_operation(sync::State& state, std::string_view device,
                                      sync::OpKind kind, std::string_view refusal);
    // Keeps other devices' operations, just applied to the kept state in this order, as merged
    // operations of the tail, given as their JSON texts.
    Status append_merged_operations(std::vector<std::string> texts);
    // Rewrites the tail operation `seq` as the amended checkpoint operation `op`.
    Status amend_outbox_checkpoint(std::int64_t seq, const sync::Op& op);
    // The highest of this device's operations held in the row as last read or written.
    std::int64_t sync_state_row_seq() const;

    // The first step of the structural backfill: a Subscribe for every subscription with a sync
    // identity, and a QueueAdd for each local queue row the replicated queue lacks, in the local
    // order, with the row linked to its new entry.
    Status record_subscriptions_and_queue(const std::string& device);
    // Records a local played flag for sync. A recorded value wins in the merged state and ends
    // the episode's listening sessions there, so the local checkpoint row follows the state as it
    // does on the other devices.
    Status record_played(sync::EpisodeKey key, bool played);
    // Records a local current flag for sync when the row changed (`row_changed`) or the merged
    // state holds the other value: a row can agree with the change already while the state does
    // not (set while sync was off), and every device shows the merged value.
    Status record_current(const sync::EpisodeKey& key, bool current, bool row_changed);
    // Records a saved checkpoint for sync (inside save_checkpoint's transaction).
    Status record_checkpoint(const std::string& device, sync::OpKind::Checkpoint checkpoint);
    // This connection's index of the checkpoint operations in the outbox.
    std::shared_ptr<listening::CheckpointIndex> checkpoint_index_;
};

// Deletes one show and every row that depends on it inside the caller's transaction, recording
// the files of its downloads for deletion first.
Result<CascadeOutcome> delete_subscription_cascade(Store& store, std::string_view subscription_id);

}  // namespace quillora::core
