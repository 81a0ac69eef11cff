#pragma once

// The stamps of listening checkpoints (playback_checkpoints.updated_at): UTC times to the
// millisecond, written as "2026-12-25T10:00:00.000Z", by which Continue lists the episodes heard
// last first. A clock set back (after a dual boot, by a time server) would stamp what is heard now
// below what was heard before; so a stamp is the clock's time, or one millisecond after the
// newest stamp stored when that is later, and the order stays the order of listening.

#include <chrono>
#include <optional>
#include <string>

#include "quillora/base/result.hpp"
#include "quillora/core/sqlite/sqlite.hpp"

namespace quillora::core::listening {

// The stamp of a checkpoint written at `now` into the library of `db`.
base::Result<std::string> next_stamp(sqlite::Connection& db,
                                     std::chrono::system_clock::time_point now);

// Stamps for several checkpoints written one after the other on the same connection (inside one
// transaction): the stored stamps are read once, and each stamp lies above the one before.
class Stamps {
  public:
    explicit Stamps(sqlite::Connection& db) : db_(&db) {}
    base::Result<std::string> next(std::chrono::system_clock::time_point now);

  private:
    sqlite::Connection* db_;
    std::optional<std::string> last_;
};

}  // namespace quillora::core::listening
