#include "quillora/core/sqlite/sqlite.hpp"

namespace quillora::core::sqlite {
namespace {

constexpr const char* kSavepoint = "SAVEPOINT quillora_nested";
constexpr const char* kReleaseSavepoint = "RELEASE quillora_nested";
constexpr const char* kRollBackSavepoint = "ROLLBACK TO quillora_nested; RELEASE quillora_nested";

}  // namespace

Result<Transaction> Transaction::begin(Connection& connection, TransactionMode mode) {
    // Savepoints of one name nest: each RELEASE or ROLLBACK TO takes the latest.
    if (connection.in_transaction()) {
        QUILLORA_CHECK(connection.execute_batch(kSavepoint));
        return Transaction(connection, true);
    }
    const char* sql = mode == TransactionMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
    // A transaction that takes the write lock at once takes the turn at it first; a deferred one
    // takes it at its first write.
    if (mode == TransactionMode::Immediate) connection.take_write_turn();
    QUILLORA_CHECK(connection.execute_batch(sql));
    return Transaction(connection, false);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), nested_(other.nested_) {}

Transaction::~Transaction() {
    // A failed statement may already have ended the transaction (SQLite rolls back by itself on
    // some errors), the enclosing one of a savepoint with it; a rollback is sent only while one
    // is still open.
    if (connection_ != nullptr && connection_->in_transaction()) {
        (void)connection_->execute_batch(nested_ ? kRollBackSavepoint : "ROLLBACK");
    }
}

Status Transaction::commit() {
    Connection* connection = std::exchange(connection_, nullptr);
    if (nested_) {
        // Nothing to release when SQLite has rolled the enclosing transaction back.
        if (!connection->in_transaction()) {
            return Error("the enclosing transaction was rolled back");
        }
        return connection->execute_batch(kReleaseSavepoint);
    }
    Status status = connection->execute_batch("COMMIT");
    // A COMMIT that fails (for example as busy) leaves the transaction open: roll it back so the
    // connection is usable again.
    if (!status && connection->in_transaction()) (void)connection->execute_batch("ROLLBACK");
    return status;
}

bool Transaction::open() const {
    return connection_ != nullptr && connection_->in_transaction();
}

}  // namespace quillora::core::sqlite
