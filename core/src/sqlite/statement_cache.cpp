/*
 * Keeps idle statements in a list, newest first, and finds them through a map whose keys are views
 * into the list entries' own strings. An entry therefore leaves the map before its string is moved
 * or freed.
 */
#include "sqlite/statement_cache.hpp"

#include <sqlite3.h>

#include <utility>

namespace quillora::core::sqlite {

StatementCache::~StatementCache() {
    close();
}

sqlite3_stmt* StatementCache::take(std::string_view sql, std::string& key) {
    const auto found = index_.find(sql);
    if (found == index_.end()) return nullptr;
    const auto entry = found->second;
    index_.erase(found);
    key = std::move(entry->sql);
    sqlite3_stmt* stmt = entry->stmt;
    entries_.erase(entry);
    return stmt;
}

void StatementCache::give(std::string&& key, sqlite3_stmt* stmt) {
    if (stmt == nullptr) return;
    // A statement left in the middle of its rows would keep its read of the database open.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // Two statements of the same text can be in use at once; the second one given back is
    // finalized here.
    if (closed_ || index_.contains(key)) {
        sqlite3_finalize(stmt);
        return;
    }
    entries_.push_front(Entry{std::move(key), stmt});
    index_.emplace(entries_.front().sql, entries_.begin());
    if (entries_.size() > kCapacity) {
        index_.erase(entries_.back().sql);
        sqlite3_finalize(entries_.back().stmt);
        entries_.pop_back();
    }
}

void StatementCache::close() {
    // May run twice, from the connection and then the destructor; the second run finds nothing
    // left to finalize.
    closed_ = true;
    index_.clear();
    for (const Entry& entry : entries_)
        sqlite3_finalize(entry.stmt);
    entries_.clear();
}

}  // namespace quillora::core::sqlite
