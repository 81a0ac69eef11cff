#include <sqlite3.h>

#include <cerrno>
#include <cstdint>

#include "quillora/core/sqlite/sqlite.hpp"
#include "sqlite/batched_log.hpp"
#include "sqlite/commit_gate.hpp"
#include "sqlite/errors.hpp"
#include "sqlite/statement_cache.hpp"
#include "sqlite/wal_checkpoints.hpp"
#include "sqlite/write_turns.hpp"

namespace quillora::core::sqlite {
namespace {

// Done once, before the first connection opens. SQLite keeps statistics of its memory use by
// default, under a lock that every allocation takes; nothing here reads them. They can only be
// turned off before SQLite is set up (where it was set up already, the setting is refused and
// nothing else changes). Log writes are then gathered into large ones (batched_log.cpp).
void set_up_sqlite() {
    static const bool set_up = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return sqlite3_initialize() == SQLITE_OK && use_batched_log_writes();
    }();
    static_cast<void>(set_up);
}

}  // namespace

Error error_from(sqlite3* db, int code, const char* message) {
    const int primary = code & 0xff;
    const int system_error = db != nullptr ? sqlite3_system_errno(db) : 0;
    const bool no_space =
        primary == SQLITE_FULL || ((primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) &&
                                   (system_error == ENOSPC || system_error == EDQUOT));
    if (no_space) {
        return Error("the disk is full")
            .with_os_error(std::make_error_code(std::errc::no_space_on_device));
    }
    // A library that takes no writes: its file opened read-only (no write permission), or a
    // disk mounted read-only under it. Said so, in words and as that condition, rather than as
    // SQLite's "attempt to write a readonly database" or a failed write.
    const bool read_only =
        primary == SQLITE_READONLY ||
        ((primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) && system_error == EROFS);
    if (read_only) {
        return Error("the library is read-only")
            .with_os_error(std::make_error_code(std::errc::read_only_file_system));
    }
    if (code == SQLITE_CONSTRAINT_COMMITHOOK && db != nullptr) {
        if (auto refusal = commit_refusal(db)) return Error(std::move(*refusal));
    }
    if (message == nullptr) message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return Error(message);
}

Result<Connection> Connection::open(std::string_view filename, int flags) {
    if (filename.find('\0') != std::string_view::npos) {
        return Error("database path contains a NUL byte");
    }
    set_up_sqlite();
    const std::string name(filename);
    sqlite3* db = nullptr;
    const int code = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (code != SQLITE_OK) {
        Error error = error_from(db, code);
        sqlite3_close_v2(db);
        return error;
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

Connection::Connection(sqlite3* db)
    : db_(db),
      statements_(std::make_shared<StatementCache>()),
      writer_(std::make_shared<WriterState>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      statements_(std::move(other.statements_)),
      writer_(std::move(other.writer_)),
      nested_(std::exchange(other.nested_, {})) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        statements_ = std::move(other.statements_);
        writer_ = std::move(other.writer_);
        nested_ = std::exchange(other.nested_, {});
    }
    return *this;
}

Connection::~Connection() {
    close();
}

void Connection::close() {
    if (db_ == nullptr) return;
    // The background checkpoints of the library let go of it first, so that this connection
    // remains the one that checkpoints the log into the database when it is the last to close.
    end_background_checkpoints(db_);
    // Kept statements are finalized now; statements still held are finalized when dropped.
    if (statements_) statements_->close();
    statements_.reset();
    // close_v2 defers the close until every statement of the connection is finalised.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    if (writer_) leave_turns(*writer_);
}

Status Connection::execute_batch(const std::string& sql) {
    // A batch takes no turn of its own: most are settings and reads, and one that writes while
    // another holds the lock waits in the busy handler, behind the people who wait. A
    // transaction takes the turn at its BEGIN IMMEDIATE (Transaction) or its first write.
    char* message = nullptr;
    const int code = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    after_call(writer_.get(), db_);
    if (code == SQLITE_OK) return Ok{};
    Error error = error_from(db_, sqlite3_extended_errcode(db_), message);
    sqlite3_free(message);
    return error;
}

Result<Statement> Connection::prepare(std::string_view sql) {
    if (statements_) {
        std::string key;
        if (sqlite3_stmt* kept = statements_->take(sql, key)) {
            Statement statement(db_, kept);
            statement.writer_ = writer_;
            statement.cache_ = statements_;
            statement.sql_ = std::move(key);
            return statement;
        }
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int code =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    // Reading the schema may have waited for the lock.
    after_call(writer_.get(), db_);
    if (code != SQLITE_OK) return last_error();
    Statement statement(db_, stmt);
    statement.writer_ = writer_;
    if (stmt == nullptr) return Error::format("no SQL statement in {:?}", sql);
    const std::string_view rest = sql.substr(static_cast<size_t>(tail - sql.data()));
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
        return Error::format("more than one SQL statement in {:?}", sql);
    }
    // Only a statement that passed the checks above is kept for the same text.
    if (statements_) {
        statement.cache_ = statements_;
        statement.sql_ = std::string(sql);
    }
    return statement;
}

Status Connection::set_busy_timeout(int milliseconds) {
    writer_->timeout_ms = milliseconds > 0 ? milliseconds : 0;
    const int code = milliseconds > 0 ? sqlite3_busy_handler(db_, &wait_for_lock, writer_.get())
                                      : sqlite3_busy_handler(db_, nullptr, nullptr);
    if (code != SQLITE_OK) return last_error();
    return Ok{};
}

void Connection::take_write_turns(Writer writer) {
    join_turns(*writer_, filename(), writer == Writer::Background);
}

bool Connection::others_wait_to_write() const {
    return others_wait(*writer_);
}

bool Connection::people_wait_to_write(std::chrono::milliseconds at_least) const {
    return people_wait(*writer_, at_least);
}

bool Connection::people_waited_to_write_within(std::chrono::milliseconds within) const {
    return people_waited_within(*writer_, within);
}

bool Connection::writes_as_background() const {
    return writer_->turns != nullptr && writer_->background;
}

void Connection::take_write_turn() {
    if (needs_turn(writer_.get())) take_turn(*writer_);
}

bool Connection::in_transaction() const {
    return sqlite3_get_autocommit(db_) == 0;
}

int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}

std::string Connection::filename() const {
    const char* name = sqlite3_db_filename(db_, "main");
    return name != nullptr ? std::string(name) : std::string();
}

Error Connection::last_error() const {
    return error_from(db_, sqlite3_extended_errcode(db_));
}

}  // namespace quillora::core::sqlite
