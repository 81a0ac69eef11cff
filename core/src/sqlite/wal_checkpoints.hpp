#pragma once

// Checkpoints of a connection's write-ahead log on a background thread instead of inside its
// commits (wal_checkpoints.cpp).

#include "quillora/core/sqlite/sqlite.hpp"

namespace quillora::core::sqlite {

// Turns SQLite's automatic checkpoint of `connection` off and has a background thread checkpoint
// the log of its database instead, until the connection closes. The database must be a file in
// WAL mode.
Status checkpoint_in_background(Connection& connection);

// Ends what checkpoint_in_background started for `db`, before the connection closes; nothing for
// a connection it was not called for. Connection::close calls it.
void end_background_checkpoints(sqlite3* db);

}  // namespace quillora::core::sqlite
