#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>

#include "quillora/core/sqlite/sqlite.hpp"
#include "sqlite/batched_log.hpp"
#include "sqlite/commit_gate.hpp"
#include "sqlite/errors.hpp"
#include "sqlite/statement_cache.hpp"
#include "sqlite/wal_checkpoints.hpp"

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

// The busy handler of a connection with a timeout: SQLite's own waits (1 ms at first, up to
// 100 ms apart, until the timeout is spent), with the time of each noted for last_lock_wait.
constexpr int kWaitsMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
constexpr int kWaitedMs[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
constexpr int kListedWaits = static_cast<int>(std::size(kWaitsMs));

std::atomic<std::chrono::steady_clock::rep> last_wait_ticks{0};

int wait_for_lock(void* timeout_ms, int waits_before) {
    last_wait_ticks.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                          std::memory_order_relaxed);
    const auto timeout = static_cast<int>(reinterpret_cast<std::intptr_t>(timeout_ms));
    const int listed = std::min(waits_before, kListedWaits - 1);
    int wait = kWaitsMs[listed];
    const int waited = kWaitedMs[listed] + (waits_before - listed) * wait;
    if (waited + wait > timeout) wait = timeout - waited;
    if (wait <= 0) return 0;
    sqlite3_sleep(wait);
    return 1;
}

}  // namespace

std::chrono::steady_clock::time_point last_lock_wait() {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last_wait_ticks.load(std::memory_order_relaxed)));
}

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

Connection::Connection(sqlite3* db) : db_(db), statements_(std::make_shared<StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), statements_(std::move(other.statements_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        statements_ = std::move(other.statements_);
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
}

Status Connection::execute_batch(const std::string& sql) {
    char* message = nullptr;
    const int code = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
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
            statement.cache_ = statements_;
            statement.sql_ = std::move(key);
            return statement;
        }
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int code =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (code != SQLITE_OK) return last_error();
    Statement statement(db_, stmt);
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
    const int code = milliseconds > 0
                         ? sqlite3_busy_handler(
                               db_, &wait_for_lock,
                               reinterpret_cast<void*>(static_cast<std::intptr_t>(milliseconds)))
                         : sqlite3_busy_handler(db_, nullptr, nullptr);
    if (code != SQLITE_OK) return last_error();
    return Ok{};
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
