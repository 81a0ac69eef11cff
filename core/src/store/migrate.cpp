#include <fmt/format.h>

#include "quillora/core/store/schema.hpp"
#include "store/migrations.hpp"

namespace quillora::core {

using base::Error;
using base::Ok;
using base::Result;
using base::Status;

namespace {

using sqlite::Transaction;
using sqlite::TransactionMode;

// Applies migration `number` with its backfill and the new version in one transaction, so the
// file is always at a whole version. The transaction takes the write lock at once and reads the
// version again under it: another connection that opened the same old file at the same moment
// may have applied this migration already, and then there is nothing left to do.
Status apply(sqlite::Connection& connection, int number) {
    QUILLORA_TRY(auto transaction, Transaction::begin(connection, TransactionMode::Immediate));
    QUILLORA_TRY(int64_t version, read_user_version(connection));
    if (version > schema::kCurrentVersion) return newer_version_error(version);
    if (version >= number) return transaction.commit();

    const Migration& step = migration(number);
    QUILLORA_CHECK(connection.execute_batch(std::string(step.sql)));
    if (step.backfill != nullptr) QUILLORA_CHECK(step.backfill(connection));
    QUILLORA_CHECK(connection.execute_batch(fmt::format("PRAGMA user_version={}", number)));
    return transaction.commit();
}

}  // namespace

Result<int64_t> read_user_version(sqlite::Connection& connection) {
    QUILLORA_TRY(auto statement, connection.prepare("PRAGMA user_version"));
    QUILLORA_TRY(bool row, statement.step());
    if (!row) return Error("PRAGMA user_version returned no row");
    QUILLORA_TRY(int64_t version, statement.get<int64_t>(0));
    if (version < 0) return Error::format("database version {} is not a valid count", version);
    return version;
}

Error newer_version_error(int64_t version) {
    return Error::format("database version {} is newer than this application supports", version);
}

Status migrate(sqlite::Connection& connection, int64_t version) {
    for (int number = static_cast<int>(version) + 1; number <= schema::kCurrentVersion; ++number) {
        QUILLORA_CHECK(apply(connection, number));
    }
    return Ok{};
}

}  // namespace quillora::core
