/*
 * Keeps the state of episode downloads in the `downloads` table and turns its rows back into
 * records. A download is queued as pending, claimed as downloading, and ends as ready or failed.
 * The writers share one upsert that replaces status, path and error together, so no value of the
 * previous state lingers. Looking up a ready path also checks the file on disk and may itself turn
 * the row into a failed one. Claiming reads and writes the status inside one immediate
 * transaction, so no other connection can write in between.
 */
#include "quillora/core/downloads/records.hpp"

#include <fmt/format.h>

#include "downloads/abandoned_claims.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/feed/address.hpp"
#include "store/query.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;

// record_row reads these columns by position, 0 to 3, so both must change together. The callers
// append their own ORDER BY or WHERE clause.
constexpr std::string_view kRowColumns =
    "SELECT episode_id, status, local_path, error FROM downloads";

// A column that cannot be read or an unknown status text gives an error, not a half-filled record.
// A null path or error becomes an empty optional.
Result<DownloadRecord> record_row(const sqlite::Statement& row) {
    QUILLORA_TRY(auto episode_id, row.get<std::string>(0));
    QUILLORA_TRY(auto status_text, row.get<std::string>(1));
    QUILLORA_TRY(auto status, parse_download_status(status_text));
    QUILLORA_TRY(auto local_path, row.get<std::optional<std::string>>(2));
    QUILLORA_TRY(auto error, row.get<std::optional<std::string>>(3));
    DownloadRecord record{std::move(episode_id), status, std::nullopt, std::move(error)};
    if (local_path) record.local_path = fs::path(*local_path);
    return record;
}

// Inserts the episode's row or overwrites its status, path and error.
Status write_row(sqlite::Connection& db, std::string_view episode_id, DownloadStatus status,
                 const std::optional<std::string>& local_path,
                 const std::optional<std::string>& error) {
    // Updating on conflict, rather than replacing the row, keeps its rowid, so an episode queued
    // again holds its place in the order that downloads() lists. An empty optional stores null and
    // so clears the old value.
    return db.execute(
        "INSERT INTO downloads (episode_id, status, local_path, error) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(episode_id) DO UPDATE SET status = excluded.status, "
        "local_path = excluded.local_path, error = excluded.error",
        episode_id, download_status_text(status), local_path, error);
}

// A regular file (links followed) of at least one byte.
bool is_nonempty_regular_file(const fs::path& path) {
    std::error_code error;
    const auto status = fs::status(path, error);
    if (error || !fs::is_regular_file(status)) return false;
    const auto size = fs::file_size(path, error);
    // The error must be tested too: a failed file_size returns the largest value of its type,
    // which would pass as a size above zero. That can happen when the file vanishes after the
    // status call.
    return !error && size > 0;
}

}  // namespace

std::string_view download_status_text(DownloadStatus status) {
    switch (status) {
        case DownloadStatus::Pending:
            return "pending";
        case DownloadStatus::Downloading:
            return "downloading";
        case DownloadStatus::Ready:
            return "ready";
        case DownloadStatus::Failed:
            return "failed";
    }
    // Reached only by a value outside the enumerators; leaving `default` out of the switch lets
    // the compiler warn about an unhandled one.
    return "failed";
}

// Compares with the texts that download_status_text writes, so the spelling lives in one place.
// The match is exact: "ready" is accepted, "Ready" is an error. A new status must also be added to
// this list, or its stored rows could not be read back.
Result<DownloadStatus> parse_download_status(std::string_view text) {
    for (auto status : {DownloadStatus::Pending, DownloadStatus::Downloading, DownloadStatus::Ready,
                        DownloadStatus::Failed}) {
        if (text == download_status_text(status)) return status;
    }
    return Error::format("unknown download status: {}", text);
}

// " timeout " becomes "timeout"; a message that is empty or all white space becomes
// kDownloadFailedText, so a failed row does not get a blank reason.
std::string download_failure_text(std::string_view message) {
    const std::string_view trimmed = base::trim_white_space(message);
    return std::string(trimmed.empty() ? kDownloadFailedText : trimmed);
}

// Rows come in rowid order. One row that cannot be read fails the whole list instead of being
// skipped.
Result<std::vector<DownloadRecord>> Store::downloads() {
    QUILLORA_TRY(auto statement,
                 connection_.prepare(fmt::format("{} ORDER BY rowid", kRowColumns)));
    std::vector<DownloadRecord> records;
    while (true) {
        QUILLORA_TRY(const bool row, statement.step());
        if (!row) return records;
        QUILLORA_TRY(auto record, record_row(statement));
        records.push_back(std::move(record));
    }
}

// An empty optional means that the episode has no row; an error means that the row could not be
// read.
Result<std::optional<DownloadRecord>> Store::download_status(std::string_view episode_id) {
    QUILLORA_TRY(auto statement,
                 connection_.prepare(fmt::format("{} WHERE episode_id = ?1", kRowColumns)));
    QUILLORA_CHECK(statement.bind(1, episode_id));
    QUILLORA_TRY(const bool row, statement.step());
    if (!row) return std::optional<DownloadRecord>();
    QUILLORA_TRY(auto record, record_row(statement));
    return std::optional<DownloadRecord>(std::move(record));
}

// Gives a path only for a ready row whose file is still there with at least one byte. A ready row
// that fails this check is rewritten as failed, so the call can write to the database; an episode
// in another state is left as it is.
Result<std::optional<fs::path>> Store::ready_download_path(std::string_view episode_id) {
    QUILLORA_TRY(const auto record, download_status(episode_id));
    if (!record || record->status != DownloadStatus::Ready) return std::optional<fs::path>();
    if (record->local_path && is_nonempty_regular_file(*record->local_path)) {
        return record->local_path;
    }
    const std::string_view reason = record->local_path ? kMediaMissingText : kPathMissingText;
    QUILLORA_CHECK(write_row(connection_, episode_id, DownloadStatus::Failed, std::nullopt,
                             std::string(reason))
                       .context("record failed download"));
    return std::optional<fs::path>();
}

Status Store::queue_download(std::string_view episode_id) {
    QUILLORA_TRY(const auto ready, ready_download_path(episode_id));
    // A file that is still usable needs no new download, so its row stays untouched. If the file
    // was gone, the lookup has just marked the row failed, and the write below replaces that with
    // pending.
    if (ready) return {};
    QUILLORA_TRY(auto transaction,
                 sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Immediate));
    QUILLORA_CHECK(
        write_row(connection_, episode_id, DownloadStatus::Pending, std::nullopt, std::nullopt)
            .context("queue episode download (verify episode exists)"));
    // Runs before the commit, so a failure here returns without committing the pending row.
    QUILLORA_CHECK(ensure_current(episode_id));
    return transaction.commit();
}

Result<std::string> Store::mark_downloading(std::string_view episode_id) {
    QUILLORA_TRY(auto transaction,
                 sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Immediate));
    QUILLORA_TRY(
        const auto status,
        query_first<std::string>(connection_, "SELECT status FROM downloads WHERE episode_id = ?1",
                                 episode_id));
    const std::string database = connection_.filename();
    // A claim that this process left behind, its end unrecorded, is taken over.
    if (status == download_status_text(DownloadStatus::Downloading) &&
        !downloads::is_abandoned_claim(database, episode_id)) {
        // An episode without a row has an empty status, which equals no text, so it gets past this
        // check and its row is created below.
        return Error("this episode is already being downloaded");
    }
    QUILLORA_TRY(const auto enclosure_url,
                 query_first<std::string>(
                     connection_, "SELECT enclosure_url FROM episodes WHERE id = ?1", episode_id));
    if (!enclosure_url) return Error::format("episode {} not found", episode_id);
    // The address is checked before the row is written, so a missing episode or a refused address
    // leaves the stored status unchanged.
    QUILLORA_TRY(auto url, feed::http_url(*enclosure_url));
    QUILLORA_CHECK(write_row(connection_, episode_id, DownloadStatus::Downloading, std::nullopt,
                             std::nullopt));
    QUILLORA_CHECK(transaction.commit());
    // Forgotten only after the commit: if that fails, the claim still counts as abandoned and a
    // later attempt can take it over.
    downloads::forget_abandoned_claim(database, episode_id);
    return url;
}

Status Store::mark_download_ready(std::string_view episode_id, const fs::path& path) {
    std::error_code error;
    (void)fs::status(path, error);
    if (error) {
        return Error(error.message())
            .context(fmt::format("verify downloaded file {}", path.native()));
    }
    if (!is_nonempty_regular_file(path)) {
        return Error::format("refusing to mark empty or non-regular file ready: {}", path.native());
    }
    // The path is stored as database text and later turned back into a file path.
    if (!base::is_valid_utf8(path.native())) return Error("download path must be valid UTF-8");

    // Must be read before the write below, which overwrites the old path.
    QUILLORA_TRY(const auto earlier,
                 query_text(connection_, "SELECT local_path FROM downloads WHERE episode_id = ?1",
                            episode_id));
    QUILLORA_CHECK(
        write_row(connection_, episode_id, DownloadStatus::Ready, path.native(), std::nullopt)
            .context("record completed download"));
    if (earlier && fs::path(*earlier) != path) {
        // The row names the new file now, so the earlier one of this episode is nobody's.
        fs::remove(*earlier, error);
    }
    // A finished download has no side files left to list. A row that stays (the delete failed)
    // goes when the library next recovers its downloads.
    (void)connection_.execute("DELETE FROM download_partials WHERE episode_id = ?1", episode_id);
    // The download stays recorded as ready even when this fails.
    return ensure_current(episode_id);
}

// Clears the recorded path but deletes no file.
Status Store::mark_download_failed(std::string_view episode_id, std::string_view message) {
    return write_row(connection_, episode_id, DownloadStatus::Failed, std::nullopt,
                     download_failure_text(message))
        .context("record failed download");
}

}  // namespace quillora::core
