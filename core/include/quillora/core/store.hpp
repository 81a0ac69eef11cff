#pragma once

// The library store: one SQLite connection to one library database file. Every read and write of
// library data goes through a Store. A Store belongs to the thread that opened it; every thread
// that touches a library opens its own.

#include <filesystem>
#include <string_view>

#include "quillora/base/result.hpp"
#include "quillora/core/sqlite.hpp"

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

  private:
    explicit Store(sqlite::Connection connection) : connection_(std::move(connection)) {}

    sqlite::Connection connection_;
};

}  // namespace quillora::core
