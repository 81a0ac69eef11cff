#pragma once

// The local checkpoint row of one episode as the merged state gives it, shared by the projections
// of one episode and of a whole snapshot.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "listening/stamps.hpp"
#include "quillora/core/sqlite/sqlite.hpp"
#include "quillora/sync/state.hpp"

namespace quillora::core {

// A listening position as a checkpoint row stores it: a signed 64-bit integer.
inline std::int64_t stored_checkpoint_position(std::uint64_t position_ms) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(position_ms, std::numeric_limits<std::int64_t>::max()));
}

// Writes the preferred (first) of `choices` into the episode's checkpoint row, or deletes the row
// when there is none. A preferred session of `device` (this device) leaves an existing row alone:
// this device's own row is never overwritten from its synced copy, only filled in where missing.
base::Status write_synced_checkpoint(sqlite::Connection& db, std::string_view episode_id,
                                     const std::vector<sync::ResumeChoice>& choices,
                                     const std::optional<std::string>& device);

// write_synced_checkpoint for many episodes, with its statements prepared once.
class SyncedCheckpointRows {
  public:
    static base::Result<SyncedCheckpointRows> prepare(sqlite::Connection& db,
                                                      std::optional<std::string> device);

    base::Status write(std::string_view episode_id, const std::vector<sync::ResumeChoice>& choices);

  private:
    SyncedCheckpointRows(sqlite::Connection& db, sqlite::Statement remove, sqlite::Statement upsert,
                         sqlite::Statement insert, std::optional<std::string> device)
        : remove_(std::move(remove)),
          upsert_(std::move(upsert)),
          insert_(std::move(insert)),
          device_(std::move(device)),
          stamps_(db) {}

    sqlite::Statement remove_;
    sqlite::Statement upsert_;
    sqlite::Statement insert_;  // leaves an existing row alone
    std::optional<std::string> device_;
    // The rows' stamps, read from the library once, at the first row written.
    listening::Stamps stamps_;
};

}  // namespace quillora::core
