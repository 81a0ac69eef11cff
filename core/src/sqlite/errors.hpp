#pragma once

// SQLite's failures as errors.

#include <sqlite3.h>

#include "quillora/core/sqlite/sqlite.hpp"

namespace quillora::core::sqlite {

// The failure `code` of a call on `db` with SQLite's `message` (its last message when none). A
// failure for want of space says that the disk is full and carries that condition, since SQLite
// reports a full disk met while growing its shared-memory file or opening its log as a
// "disk I/O error".
Error error_from(sqlite3* db, int code, const char* message = nullptr);

}  // namespace quillora::core::sqlite
