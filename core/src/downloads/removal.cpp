/*
 * Removes an episode's download in two stages. One transaction copies the paths of its files into
 * `pending_file_deletions` and deletes its rows; the files are dealt with after the commit. The
 * paths are therefore still on record if the process ends in between or a delete fails.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quillora/core/store/store.hpp"

namespace quillora::core {

Result<bool> Store::remove_download(std::string_view episode_id) {
    bool deleted = false;
    {
        QUILLORA_TRY(auto transaction,
                     sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Immediate));
        // Checked under the write lock, so that no worker can claim the download between the
        // check and the removal of its rows and files.
        QUILLORA_TRY(const auto record, download_status(episode_id));
        if (record && record->status == DownloadStatus::Downloading) {
            return Error("cancel and join the active download before removing it");
        }
        if (record && record->local_path) {
            QUILLORA_CHECK(connection_.execute(
                "INSERT OR IGNORE INTO pending_file_deletions (path) VALUES (?1)",
                record->local_path->native()));
        }
        // Must come before the rows of `download_partials` are deleted, since the paths are read
        // from them. A path that is already queued is ignored.
        QUILLORA_CHECK(connection_.execute(
            "INSERT OR IGNORE INTO pending_file_deletions (path) "
            "SELECT part_path FROM download_partials WHERE episode_id = ?1 "
            "UNION ALL SELECT metadata_path FROM download_partials WHERE episode_id = ?1 "
            "UNION ALL SELECT lock_path FROM download_partials WHERE episode_id = ?1",
            episode_id));
        QUILLORA_CHECK(
            connection_.execute("DELETE FROM downloads WHERE episode_id = ?1", episode_id));
        // Read before the next statement, which would replace the change count. It stays false
        // when the episode had no row.
        deleted = connection_.changes() > 0;
        QUILLORA_CHECK(
            connection_.execute("DELETE FROM download_partials WHERE episode_id = ?1", episode_id));
        QUILLORA_CHECK(transaction.commit());
    }
    QUILLORA_TRY(const auto failures, retry_file_cleanup());
    if (!failures.empty()) {
        // The removal is already committed here, so this error reports leftover files and undoes
        // nothing.
        return Error::format("download removed; file cleanup pending: {}",
                             fmt::join(failures, "; "));
    }
    return deleted;
}

}  // namespace quillora::core
