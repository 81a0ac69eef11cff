/*
 * Removes a show together with its episodes, downloads and every other row deleted below.
 * Store::unsubscribe holds one write transaction around the download test, the cascade, the sync
 * operation and the artwork pruning, so they take effect together or not at all. The cascade only
 * queues file paths in pending_file_deletions; the files themselves are left to
 * retry_file_cleanup, which runs after the commit.
 */
#include "library_search/search_index.hpp"
#include "quillora/core/artwork/artwork.hpp"
#include "quillora/core/store/store.hpp"
#include "store/access.hpp"
#include "store/query.hpp"

namespace quillora::core {
namespace {

// Files of the show's downloads, recorded before the rows that name them go.
constexpr std::string_view kRecordFiles[] = {
    "INSERT OR IGNORE INTO pending_file_deletions (path) SELECT d.local_path FROM downloads d "
    "JOIN episodes e ON e.id = d.episode_id "
    "WHERE e.subscription_id = ?1 AND d.local_path IS NOT NULL",
    "INSERT OR IGNORE INTO pending_file_deletions (path) SELECT p.part_path "
    "FROM download_partials p JOIN episodes e ON e.id = p.episode_id WHERE e.subscription_id = ?1",
    "INSERT OR IGNORE INTO pending_file_deletions (path) SELECT p.metadata_path "
    "FROM download_partials p JOIN episodes e ON e.id = p.episode_id WHERE e.subscription_id = ?1",
    "INSERT OR IGNORE INTO pending_file_deletions (path) SELECT p.lock_path "
    "FROM download_partials p JOIN episodes e ON e.id = p.episode_id WHERE e.subscription_id = ?1",
};

// Rows that refer to the show's episodes, each before the episodes themselves.
constexpr std::string_view kDeleteEpisodeRows[] = {
    "DELETE FROM queue_entries WHERE episode_id IN "
    "(SELECT id FROM episodes WHERE subscription_id = ?1)",
    "DELETE FROM saved_episodes WHERE episode_id IN "
    "(SELECT id FROM episodes WHERE subscription_id = ?1)",
    "DELETE FROM playback_checkpoints WHERE episode_id IN "
    "(SELECT id FROM episodes WHERE subscription_id = ?1)",
    "DELETE FROM downloads WHERE episode_id IN "
    "(SELECT id FROM episodes WHERE subscription_id = ?1)",
    "DELETE FROM download_partials WHERE episode_id IN "
    "(SELECT id FROM episodes WHERE subscription_id = ?1)",
};

}  // namespace

// Opens no transaction of its own. A failing statement returns at once with the earlier deletes
// already executed, so the caller must hold a transaction and leave it uncommitted on error.
Result<CascadeOutcome> delete_subscription_cascade(Store& store, std::string_view subscription_id) {
    auto& db = store_connection(store);
    // These selects find the paths by joining through episodes, so they must run while both the
    // download rows and the episodes still exist. Later they would match nothing and the files
    // would stay on disk with no record of them.
    for (std::string_view sql : kRecordFiles)
        QUILLORA_CHECK(db.execute(sql, subscription_id));
    // The subqueries look the episodes up by show, so this loop too needs the episode rows in
    // place.
    for (std::string_view sql : kDeleteEpisodeRows)
        QUILLORA_CHECK(db.execute(sql, subscription_id));

    CascadeOutcome outcome;
    // Chapter and transcript rows go with the episodes by foreign-key cascade.
    QUILLORA_CHECK(db.execute("DELETE FROM episodes WHERE subscription_id = ?1", subscription_id));
    // changes() covers only the latest statement, so it is read before the next delete. SQLite
    // leaves out rows removed by foreign-key actions: three episodes with twenty chapters count as
    // 3.
    outcome.episodes_removed = static_cast<std::uint64_t>(db.changes());
    QUILLORA_CHECK(
        db.execute("DELETE FROM feed_refresh_state WHERE subscription_id = ?1", subscription_id));
    QUILLORA_CHECK(
        db.execute("DELETE FROM subscription_aliases WHERE subscription_id = ?1", subscription_id));
    // The show's settings row goes with it by foreign-key cascade.
    QUILLORA_CHECK(db.execute("DELETE FROM subscriptions WHERE id = ?1", subscription_id));
    // An unknown id is no error: this delete matches no row and removed stays false.
    outcome.removed = db.changes() > 0;
    QUILLORA_CHECK(library_search::update_search_index(db));
    return outcome;
}

Result<UnsubscribeOutcome> Store::unsubscribe(std::string_view subscription_id) {
    CascadeOutcome removal;
    {
        // Immediate: the download test and the sync identity must still hold when the rows go.
        QUILLORA_TRY(auto transaction,
                     sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Immediate));
        QUILLORA_TRY(bool downloading,
                     query_flag(connection_,
                                "SELECT EXISTS(SELECT 1 FROM downloads d "
                                "JOIN episodes e ON e.id = d.episode_id "
                                "WHERE e.subscription_id = ?1 AND d.status = 'downloading')",
                                subscription_id));
        // Only the status 'downloading' blocks the removal. Nothing has been written at this
        // point, and finished or partial downloads are left to the cascade.
        if (downloading) {
            return Error("cancel and join this feed's active downloads before unsubscribing");
        }
        // Read before the cascade, which deletes the subscription row that holds the identity.
        QUILLORA_TRY(auto sync_id, subscription_sync_id(subscription_id));
        QUILLORA_TRY(removal, delete_subscription_cascade(*this, subscription_id));
        // A show that was added while another one held its identity has none of its own, so its
        // removal records no operation.
        if (sync_id) {
            QUILLORA_CHECK(record_operation(sync::OpKind{sync::OpKind::Unsubscribe{*sync_id}}));
        }
        QUILLORA_CHECK(artwork::prune_artwork_cache(*this));
        QUILLORA_CHECK(transaction.commit());
    }
    // The files go only once no committed row names them.
    QUILLORA_TRY(auto failures, retry_file_cleanup());
    // File failures travel inside a successful outcome, because the removal of the rows is already
    // committed.
    return UnsubscribeOutcome{removal.removed, removal.episodes_removed, std::move(failures)};
}

}  // namespace quillora::core
