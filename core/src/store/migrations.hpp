#pragma once

#include <string_view>

#include "quillora/core/sqlite/sqlite.hpp"

namespace quillora::core {

// One schema migration: its SQL batch and the backfill that fills its new columns for existing
// rows (none for most). The backfill runs on the same connection inside the migration's
// transaction.
struct Migration {
    std::string_view sql;
    base::Status (*backfill)(sqlite::Connection&);
};

// Migration `number`, 1 to schema::kCurrentVersion.
const Migration& migration(int number);

// The schema version in the database header; a negative value is an error.
base::Result<int64_t> read_user_version(sqlite::Connection& connection);

base::Error newer_version_error(int64_t version);

// Brings the database from `version` (read by the caller) to the current version, one
// transaction per migration.
base::Status migrate(sqlite::Connection& connection, int64_t version);

}  // namespace quillora::core
