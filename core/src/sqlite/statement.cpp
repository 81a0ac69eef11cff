/*
 * Runs one prepared SQLite statement, from binding its values to reading its columns. Values are
 * bound first, step() or run() then executes the SQL, and the getters read the row the latest
 * step() reached, returning an error for a value of an unexpected type. Stepping also goes through
 * the writer state shared with the connection, which governs turns at the write lock. A dropped
 * statement goes back to its cache, or is finalized when it has none.
 */
#include <sqlite3.h>

#include "quillora/core/sqlite/sqlite.hpp"
#include "sqlite/errors.hpp"
#include "sqlite/statement_cache.hpp"
#include "sqlite/write_turns.hpp"

namespace quillora::core::sqlite {
namespace {

std::string_view type_name(ValueType type) {
    switch (type) {
        case ValueType::Integer:
            return "INTEGER";
        case ValueType::Real:
            return "REAL";
        case ValueType::Text:
            return "TEXT";
        case ValueType::Blob:
            return "BLOB";
        case ValueType::Null:
            return "NULL";
    }
    return "unknown";
}

}  // namespace

// Only stmt_ marks ownership: once it is null in the source, release() there returns at once, so
// the statement is given back a single time.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      writer_(std::move(other.writer_)),
      cache_(std::move(other.cache_)),
      sql_(std::move(other.sql_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
        writer_ = std::move(other.writer_);
        cache_ = std::move(other.cache_);
        sql_ = std::move(other.sql_);
    }
    return *this;
}

Statement::~Statement() {
    release();
}

// A statement may be dropped after its connection closed: the cache it shares with the connection
// is closed by then and finalizes what it is given.
void Statement::release() {
    if (stmt_ == nullptr) return;
    if (cache_) {
        cache_->give(std::move(sql_), std::exchange(stmt_, nullptr));
        cache_.reset();
        return;
    }
    sqlite3_finalize(std::exchange(stmt_, nullptr));
}

Status Statement::check_bind(int code) {
    if (code == SQLITE_OK) return Ok{};
    return error_from(db_, code);
}

Status Statement::bind(int index, std::string_view value) {
    return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                                          SQLITE_TRANSIENT, SQLITE_UTF8));
}

// SQLite keeps only the pointer, so the bytes must stay unchanged until the parameter is bound
// again, the bindings are cleared or the statement is finalized; reset() does not unbind them.
Status Statement::bind_in_place(int index, std::string_view value) {
    return check_bind(
        sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
}

// No destructor is passed, so the caller still owns the object and must keep it, and the `type`
// string, alive while they are bound.
Status Statement::bind_pointer(int index, void* pointer, const char* type) {
    return check_bind(sqlite3_bind_pointer(stmt_, index, pointer, type, nullptr));
}

Status Statement::bind(int index, int64_t value) {
    return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind(int index, double value) {
    return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind(int index, std::nullptr_t) {
    return check_bind(sqlite3_bind_null(stmt_, index));
}

Result<bool> Statement::step() {
    // A background connection takes the turn at the lock before a statement that writes begins.
    if (needs_turn(writer_.get()) && sqlite3_stmt_busy(stmt_) == 0 &&
        sqlite3_stmt_readonly(stmt_) == 0)
        take_turn(*writer_);
    const int code = sqlite3_step(stmt_);
    after_call(writer_.get(), db_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    return error_from(db_, sqlite3_extended_errcode(db_));
}

// Discards any rows. The error is built inside step(), before the reset, and the reset follows a
// failure too, so the statement can be run again.
Status Statement::run() {
    Result<bool> row = true;
    while (row && *row)
        row = step();
    reset();
    if (!row) return std::move(row).error();
    return Ok{};
}

void Statement::reset() {
    sqlite3_reset(stmt_);
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}

ValueType Statement::column_type(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER:
            return ValueType::Integer;
        case SQLITE_FLOAT:
            return ValueType::Real;
        case SQLITE_TEXT:
            return ValueType::Text;
        case SQLITE_BLOB:
            return ValueType::Blob;
        default:
            return ValueType::Null;
    }
}

// In a statement of two columns, index 2 is reported as out of range, while index 1 is reported
// with its name and the type it holds.
Error Statement::type_error(int index, std::string_view expected) const {
    if (index < 0 || index >= column_count()) {
        return Error::format("column index {} is out of range", index);
    }
    const char* name = sqlite3_column_name(stmt_, index);
    return Error::format("column {} ({}) holds {}, expected {}", index,
                         name != nullptr ? name : "?", type_name(column_type(index)), expected);
}

Result<std::string> Statement::get_text(int index) const {
    QUILLORA_TRY(const std::string_view text, get_text_view(index));
    return std::string(text);
}

// The view points into SQLite's memory and ends with the next step, reset or release; get_text
// copies it for longer use.
Result<std::string_view> Statement::get_text_view(int index) const {
    // Checked before the text is fetched: sqlite3_column_text would convert a number in place, and
    // its type could not be relied on afterwards.
    if (column_type(index) != ValueType::Text) return type_error(index, "TEXT");
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    const int size = sqlite3_column_bytes(stmt_, index);
    // An empty text may come as a null pointer.
    if (text == nullptr) return std::string_view();
    return std::string_view(text, static_cast<size_t>(size));
}

Result<int64_t> Statement::get_integer(int index) const {
    if (column_type(index) != ValueType::Integer) return type_error(index, "INTEGER");
    return static_cast<int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<double> Statement::get_real(int index) const {
    const ValueType type = column_type(index);
    // An integer 3 is accepted and read as 3.0, whereas get_integer refuses a real 3.0.
    if (type != ValueType::Real && type != ValueType::Integer) return type_error(index, "REAL");
    return sqlite3_column_double(stmt_, index);
}

}  // namespace quillora::core::sqlite
