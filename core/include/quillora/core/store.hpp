#pragma once

// The library store: one SQLite connection to one library database file. Every read and write of
// library data goes through a Store. A Store belongs to the thread that opened it; every thread
// that touches a library opens its own.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/base/result.hpp"
#include "quillora/core/sqlite.hpp"

// Records of the clean-up methods below.
#include "quillora/core/file_cleanup.hpp"
// Records of the artwork methods below.
#include "quillora/core/artwork_pass.hpp"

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

    // --- Artwork ---

    // One call of the artwork cache pass for at most kMaxArtworkEpisodeIds episodes (sorted and
    // de-duplicated first); "at most 256 episode IDs per artwork pass" beyond.
    Result<artwork::ArtworkPage> fetch_episode_artwork(const std::filesystem::path& media_dir,
                                                       const std::vector<std::string>& episode_ids,
                                                       const artwork::ArtworkPassRequest& request);

  private:
    explicit Store(sqlite::Connection connection) : connection_(std::move(connection)) {}

    sqlite::Connection connection_;
};

}  // namespace quillora::core
