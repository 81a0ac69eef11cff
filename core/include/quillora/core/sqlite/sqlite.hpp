#pragma once

// A thin RAII layer over the SQLite C interface: one connection, statements prepared with numbered
// parameters (?1, ?2, ...), typed column reads that refuse a value of the wrong type, and a
// transaction guard that rolls back whatever it did not commit. SQL text is always a constant of
// the caller; values from outside reach SQLite only as bound parameters.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillora/base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quillora::core::sqlite {

using base::Error;
using base::Ok;
using base::Result;
using base::Status;

class Statement;
class StatementCache;
struct WriterState;

// Whose writes a connection makes: a person's (the window's, the player's), or the program's own
// background work's (refreshes and imports, artwork, downloads, sync). A person's write goes
// first: see take_write_turns.
enum class Writer { Person, Background };

class Connection {
  public:
    // Opens `filename` with the given sqlite3_open_v2 flags. A name holding a NUL byte is refused
    // before SQLite sees it.
    static Result<Connection> open(std::string_view filename, int flags);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs a batch of statements (with comments) in one call.
    Status execute_batch(const std::string& sql);

    // A statement of `sql`. A statement of the same text that this connection is done with is
    // used again rather than compiled afresh (up to StatementCache::kCapacity of them).
    Result<Statement> prepare(std::string_view sql);

    // Prepares `sql`, binds `params` as ?1, ?2, ... and runs it to completion.
    template <typename... Params>
    Status execute(std::string_view sql, const Params&... params);

    // How long a statement that finds the file locked by another connection waits and tries
    // again before it fails as busy.
    Status set_busy_timeout(int milliseconds);

    // Takes turns at the write lock with the other connections of this process that took turns
    // at the same file, as `writer`'s: while a person's statement waits for the lock, no
    // background connection takes it, and a background connection takes it only in its turn
    // (write_turns.cpp). Without this, a connection's busy handler only waits and tries again.
    void take_write_turns(Writer writer);
    // For a background connection that holds the write lock across several writes: whether a
    // person's statement or another background connection waits for it now, so that it commits
    // at its next boundary.
    bool others_wait_to_write() const;
    // Whether a person's statement waits for the write lock now, and has for `at_least` (read
    // without a lock, so cheap enough to ask at every row of a long write).
    bool people_wait_to_write(std::chrono::milliseconds at_least = {}) const;
    // Whether a person's statement waits for the write lock now or began to wait for it within
    // `within`.
    bool people_waited_to_write_within(std::chrono::milliseconds within) const;
    // How long after a person's write last waited for the lock the program's own writers keep to
    // the smaller steps that let a person's writes in sooner, and cost more in all.
    static constexpr std::chrono::seconds kPeopleWriteLately{10};
    // Whether a person's write waited for the lock within kPeopleWriteLately.
    bool people_write_lately() const { return people_waited_to_write_within(kPeopleWriteLately); }
    // A background connection about to take the write lock waits for its turn; nothing for
    // others, or when it holds the turn.
    void take_write_turn();
    // Whether the connection takes turns as the program's background work's.
    bool writes_as_background() const;

    // True while an explicit transaction is open on this connection.
    bool in_transaction() const;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    int64_t changes() const;
    // The file behind the main database; empty for a temporary or in-memory database.
    std::string filename() const;

    // The connection's last error as an Error (SQLite's message text).
    Error last_error() const;

    sqlite3* handle() const { return db_; }
    // Its place in the turns at the write lock (write_turns.hpp), for as long as it is open.
    WriterState* writer_state() const { return writer_.get(); }

  private:
    explicit Connection(sqlite3* db);
    void close();

    sqlite3* db_ = nullptr;
    // The statements this connection is done with; shared with the statements it handed out,
    // which go back to it when they are dropped.
    std::shared_ptr<StatementCache> statements_;
    // Its place in the turns at the write lock, and its busy handler's state; its statements
    // point at it.
    std::shared_ptr<WriterState> writer_;

    // The outermost transaction's choices, for the ones nested in it (Transaction).
    friend class Transaction;
    struct Nested {
        std::uint64_t transactions = 0;  // outermost transactions begun, the last one's number
        bool joined = false;             // the last one's nested transactions take no savepoint
        bool dropped = false;            // a Joined nested one was dropped uncommitted
    };
    Nested nested_;
};

// SQLite's storage class of a column value.
enum class ValueType { Integer, Real, Text, Blob, Null };

class Statement {
  public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Status bind(int index, std::string_view value);
    Status bind(int index, const std::string& value) {
        return bind(index, std::string_view(value));
    }
    Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Status bind(int index, int64_t value);
    Status bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
    Status bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
    Status bind(int index, double value);
    Status bind(int index, std::nullptr_t);
    // Binds text that SQLite reads in place instead of copying, for large values: it must stay
    // valid and unchanged until the statement is rebound, stepped again or destroyed.
    Status bind_in_place(int index, std::string_view value);
    // Binds a pointer that only SQL functions asking for `type` by name can read
    // (sqlite3_bind_pointer); `type` must outlive the statement's use of it.
    Status bind_pointer(int index, void* pointer, const char* type);
    template <typename T>
    Status bind(int index, const std::optional<T>& value) {
        if (!value) return bind(index, nullptr);
        return bind(index, *value);
    }

    // Binds `params` as ?1, ?2, ... in order.
    template <typename... Params>
    Status bind_all(const Params&... params) {
        int index = 0;
        Status status;
        [[maybe_unused]] auto bind_next = [&](const auto& value) {
            if (status) status = bind(++index, value);
        };
        (bind_next(params), ...);
        return status;
    }

    // Advances to the next row: true when a row is ready to read, false when the statement is
    // done.
    Result<bool> step();
    // Steps until the statement is done (for statements that return no rows), then resets it so
    // that it can be bound and run again.
    Status run();
    // Makes the statement ready to run again; bound values stay.
    void reset();

    int column_count() const;
    ValueType column_type(int index) const;

    // Typed read of column `index` (from 0) of the current row. Supported: std::string (TEXT),
    // std::string_view (TEXT, valid until the statement steps, resets or is destroyed), int64_t
    // and bool (INTEGER), double (REAL or INTEGER), and std::optional of those (NULL reads as
    // nullopt). Any other storage class is an error naming the column.
    template <typename T>
    Result<T> get(int index) const;

  private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    // Gives the statement back to its connection's cache, or finalizes it.
    void release();
    Status check_bind(int code);
    Error type_error(int index, std::string_view expected) const;

    Result<std::string> get_text(int index) const;
    Result<std::string_view> get_text_view(int index) const;
    Result<int64_t> get_integer(int index) const;
    Result<double> get_real(int index) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    // The connection's place in the turns at the write lock.
    std::shared_ptr<WriterState> writer_;
    // Where the statement goes when dropped, and its SQL text; none for a statement that is
    // finalized then.
    std::shared_ptr<StatementCache> cache_;
    std::string sql_;
};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
Result<T> Statement::get(int index) const {
    if constexpr (is_optional<T>::value) {
        if (column_type(index) == ValueType::Null) return T{};
        QUILLORA_TRY(auto value, get<typename T::value_type>(index));
        return T{std::move(value)};
    } else if constexpr (std::is_same_v<T, std::string>) {
        return get_text(index);
    } else if constexpr (std::is_same_v<T, std::string_view>) {
        return get_text_view(index);
    } else if constexpr (std::is_same_v<T, bool>) {
        QUILLORA_TRY(int64_t value, get_integer(index));
        return value != 0;
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return get_integer(index);
    } else if constexpr (std::is_same_v<T, double>) {
        return get_real(index);
    } else {
        static_assert(!sizeof(T), "unsupported column type");
    }
}

template <typename... Params>
Status Connection::execute(std::string_view sql, const Params&... params) {
    QUILLORA_TRY(Statement statement, prepare(sql));
    QUILLORA_CHECK(statement.bind_all(params...));
    return statement.run();
}

enum class TransactionMode {
    // BEGIN DEFERRED: takes locks as statements need them.
    Deferred,
    // BEGIN IMMEDIATE: takes the write lock at once, waiting for the busy timeout. For every
    // transaction that reads and then writes while other connections may write.
    Immediate,
};

// An open transaction. Dropping it without a successful commit() rolls back, provided the
// connection is still inside a transaction; an error of that rollback is ignored, so the first
// error stays the one reported.
//
// One begun while the connection is inside a transaction already is nested in it, so a write
// that makes its own transaction can run within a caller's that commits several together (`mode`
// is then the enclosing transaction's). How it takes part is the enclosing transaction's choice:
enum class Nesting {
    // Each nested transaction is a savepoint: its commit keeps its writes for the enclosing one
    // to commit, and dropping it rolls back its own writes alone.
    Savepoints,
    // No nested transaction takes a savepoint: its writes go straight into the enclosing one,
    // its commit does nothing, and dropping it uncommitted leaves whatever it wrote there, half
    // made. The enclosing transaction then says so (broken()) and refuses to commit: it must be
    // rolled back, and the writes made again. (One dropped that changed no row, a read, leaves
    // nothing; the count of changed rows tells.) Inside a savepoint SQLite copies each page a write
    // changes into the savepoint's journal, the first time each: writes that change thousands of
    // rows pay for it at every page, while a failure that needs it is rare.
    Joined,
};

class Transaction {
  public:
    // `nesting` applies to the transactions begun within this one, when it is not itself nested.
    static Result<Transaction> begin(Connection& connection, TransactionMode mode,
                                     Nesting nesting = Nesting::Savepoints);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    Status commit();
    // False once committed, or once SQLite ended the transaction by itself on an error (a full
    // disk, a failed read or write): then none of its writes are kept.
    bool open() const;
    // Whether a transaction nested in this Joined one was dropped uncommitted while it was open:
    // what it wrote may be half made, and this transaction's commit fails.
    bool broken() const;

  private:
    enum class Kind { Outermost, Savepoint, Joined };
    Transaction(Connection& connection, Kind kind, std::uint64_t number = 0)
        : connection_(&connection), kind_(kind), number_(number) {}
    // Whether this outermost transaction is the one the connection holds now (SQLite may have
    // ended it by itself, and another may have begun since).
    bool current() const;

    Connection* connection_;
    Kind kind_;
    // Of an outermost transaction, which of the connection's it is; of a Joined one, the
    // connection's count of changed rows when it began.
    std::uint64_t number_;
};

// When a connection of this process with a busy timeout last found the database locked by
// another and waited; the epoch when none has yet. A writer that holds the write lock for long
// can look at it to let a waiting one in.
std::chrono::steady_clock::time_point last_lock_wait();

// A trace of the write lock, for measuring what a write waited for: while on, the turns' and
// checkpoints' moments are kept in memory until taken. Off by default; a note costs nothing then.
struct LockEvent {
    enum class Kind {
        // A person's statement found the lock taken and began to wait, is about to try again
        // after a sleep (detail: the tries before), stopped waiting (its statement returned).
        PersonWaitBegan,
        PersonTried,
        PersonWaitEnded,
        // A background connection asked for its turn, took it (detail: 1 when it went on without
        // it after the timeout), gave it back.
        TurnAsked,
        TurnTaken,
        TurnGivenBack,
        // A commit let the lock go (detail: the log's pages; the connection is null for a
        // person's), and woke the people who wait while it keeps its turn.
        Committed,
        PeopleLetGo,
        // A background commit waited for the log's checkpoint, and that wait ended.
        CatchUpBegan,
        CatchUpEnded,
        // The checkpoint thread's checkpoint of a library.
        CheckpointBegan,
        CheckpointEnded,
    };
    std::chrono::steady_clock::time_point at;
    // The thread it happened on (lock_trace_thread of that thread).
    int thread = 0;
    // The connection's turns record, or null.
    const void* connection = nullptr;
    Kind kind = Kind::PersonWaitBegan;
    std::int64_t detail = 0;
};
void trace_write_lock(bool on);
// The events since the trace was turned on or last taken, in the order they were noted.
std::vector<LockEvent> take_write_lock_trace();
// A small number naming the calling thread in the trace.
int lock_trace_thread();

// How many commits of this process wait now, before they return, for the log they grew past its
// bound to be checkpointed; for the tests of that bound.
int commits_waiting_for_checkpoint();

}  // namespace quillora::core::sqlite
