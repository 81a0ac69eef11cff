#include <sqlite3.h>

#include "quillora/core/sqlite/sqlite.hpp"

namespace quillora::core::sqlite {
namespace {

constexpr const char* kSavepoint = "SAVEPOINT quillora_nested";
constexpr const char* kReleaseSavepoint = "RELEASE quillora_nested";
constexpr const char* kRollBackSavepoint = "ROLLBACK TO quillora_nested; RELEASE quillora_nested";

// Rows the connection's statements changed since it opened, its triggers' and the search index's
// own tables' included: a nested transaction that leaves it unchanged wrote nothing.
std::uint64_t total_changes(const Connection& connection) {
    return static_cast<std::uint64_t>(sqlite3_total_changes64(connection.handle()));
}

}  // namespace

Result<Transaction> Transaction::begin(Connection& connection, TransactionMode mode,
                                       Nesting nesting) {
    if (connection.in_transaction()) {
        if (connection.nested_.joined) {
            return Transaction(connection, Kind::Joined, total_changes(connection));
        }
        // Savepoints of one name nest: each RELEASE or ROLLBACK TO takes the latest.
        QUILLORA_CHECK(connection.execute_batch(kSavepoint));
        return Transaction(connection, Kind::Savepoint);
    }
    const char* sql = mode == TransactionMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
    // A transaction that takes the write lock at once takes the turn at it first; a deferred one
    // takes it at its first write.
    if (mode == TransactionMode::Immediate) connection.take_write_turn();
    QUILLORA_CHECK(connection.execute_batch(sql));
    Connection::Nested& nested = connection.nested_;
    nested.joined = nesting == Nesting::Joined;
    nested.dropped = false;
    return Transaction(connection, Kind::Outermost, ++nested.transactions);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      kind_(other.kind_),
      number_(other.number_) {}

Transaction::~Transaction() {
    // A failed statement may already have ended the transaction (SQLite rolls back by itself on
    // some errors), the enclosing one of a nested transaction with it; a rollback is sent only
    // while one is still open.
    if (connection_ == nullptr || !connection_->in_transaction()) return;
    switch (kind_) {
        case Kind::Outermost:
            if (current()) (void)connection_->execute_batch("ROLLBACK");
            break;
        case Kind::Savepoint:
            (void)connection_->execute_batch(kRollBackSavepoint);
            break;
        case Kind::Joined:
            // What it wrote stays in the enclosing transaction, which must not keep it. One that
            // wrote nothing (a read, a write that found nothing to change) leaves nothing.
            if (total_changes(*connection_) != number_) connection_->nested_.dropped = true;
            break;
    }
}

Status Transaction::commit() {
    const bool is_current = kind_ != Kind::Outermost || current();
    Connection* connection = std::exchange(connection_, nullptr);
    if (kind_ != Kind::Outermost) {
        // Nothing to release when SQLite has rolled the enclosing transaction back.
        if (!connection->in_transaction()) {
            return Error("the enclosing transaction was rolled back");
        }
        if (kind_ == Kind::Joined) return Ok{};
        return connection->execute_batch(kReleaseSavepoint);
    }
    // SQLite ended this one by itself, and another began since: that one is not this one's to
    // commit.
    if (!is_current) return Error("the transaction was rolled back");
    if (connection->in_transaction() && connection->nested_.dropped) {
        (void)connection->execute_batch("ROLLBACK");
        return Error("a write within the transaction was left half made; nothing was kept");
    }
    Status status = connection->execute_batch("COMMIT");
    // A COMMIT that fails (for example as busy) leaves the transaction open: roll it back so the
    // connection is usable again.
    if (!status && connection->in_transaction()) (void)connection->execute_batch("ROLLBACK");
    return status;
}

bool Transaction::open() const {
    return connection_ != nullptr && connection_->in_transaction() &&
           (kind_ != Kind::Outermost || current());
}

bool Transaction::broken() const {
    return open() && kind_ == Kind::Outermost && connection_->nested_.dropped;
}

bool Transaction::current() const {
    return connection_->nested_.transactions == number_;
}

}  // namespace quillora::core::sqlite
