#include "quillora/core/sqlite/sqlite.hpp"

namespace quillora::core::sqlite {

Result<Transaction> Transaction::begin(Connection& connection, TransactionMode mode) {
    const char* sql = mode == TransactionMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
    QUILLORA_CHECK(connection.execute_batch(sql));
    return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
    // A failed statement may already have ended the transaction (SQLite rolls back by itself on
    // some errors); ROLLBACK is sent only while one is still open.
    if (connection_ != nullptr && connection_->in_transaction()) {
        (void)connection_->execute_batch("ROLLBACK");
    }
}

Status Transaction::commit() {
    Connection* connection = std::exchange(connection_, nullptr);
    Status status = connection->execute_batch("COMMIT");
    // A COMMIT that fails (for example as busy) leaves the transaction open: roll it back so the
    // connection is usable again.
    if (!status && connection->in_transaction()) (void)connection->execute_batch("ROLLBACK");
    return status;
}

}  // namespace quillora::core::sqlite
