#pragma once

// The library store: one SQLite connection to one library database file. Every read and write of
// library data goes through a Store. A Store belongs to the thread that opened it; every thread
// that touches a library opens its own.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/base/result.hpp"
#include "quillora/core/download_records.hpp"
#include "quillora/core/sqlite.hpp"

// Records of the clean-up methods below.
#include "quillora/core/file_cleanup.hpp"

namespace quillora::core {

using base::Error;
using base::Ok;
using base::Result;
using base::Status;

class Store {
  public:
    // Opens or creates the database file (not its directory), configures the connection (busy
    // timeout, foreign keys, WAL) and migrates the schema to the current version. A path written
    // as a "file:" URI is read as one. Refuses a database newer than this application.
    static Result<Store> open(const std::filesystem::path& path);

    sqlite::Connection& connection() { return connection_; }

    // Records the side files of an interrupted download of `episode_id`, replacing the paths of
    // an earlier record. Each path must be UTF-8 text.
    Status upsert_download_partial(std::string_view episode_id,
                                   const std::filesystem::path& part_path,
                                   const std::filesystem::path& metadata_path,
                                   const std::filesystem::path& lock_path);

    // --- Pending file deletions ---

    // Deletes the recorded files page by page; returns the failure texts of all pages.
    Result<std::vector<std::string>> retry_file_cleanup();
    // Handles up to `limit` recorded paths after `cursor`, in path order.
    Result<CleanupPage> retry_file_cleanup_page(std::size_t limit,
                                                const std::optional<std::string>& cursor);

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

  private:
    explicit Store(sqlite::Connection connection) : connection_(std::move(connection)) {}

    sqlite::Connection connection_;
};

}  // namespace quillora::core
