#pragma once

// The statements a connection prepared and that were done with, kept ready for the next prepare
// of the same SQL text. Preparing compiles the statement again each time, with the triggers,
// foreign keys and indexes of every table it writes: a feed import that prepares its thirty-odd
// statements for each show spent a twentieth of its time there. A kept statement is reset and
// its values unbound, so it holds no lock, no read of the database and no value of its last use.
// One connection's cache is used on that connection's thread only, as the connection is.

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3_stmt;

namespace quillora::core::sqlite {

class StatementCache {
  public:
    // How many statements a connection keeps; the one used longest ago goes first.
    static constexpr std::size_t kCapacity = 64;

    StatementCache() = default;
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    ~StatementCache();

    // The kept statement prepared from exactly `sql`, taken out of the cache, with its text in
    // `key`; null when none is kept.
    sqlite3_stmt* take(std::string_view sql, std::string& key);

    // Keeps `stmt`, prepared from `key`, once it is reset and unbound; finalizes it when the
    // cache is closed or keeps one for `key` already.
    void give(std::string&& key, sqlite3_stmt* stmt);

    // Finalizes every kept statement, and from now on every statement given back: the
    // connection is closing.
    void close();

    std::size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        std::string sql;
        sqlite3_stmt* stmt;
    };
    // The most recently given first.
    std::list<Entry> entries_;
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
    bool closed_ = false;
};

}  // namespace quillora::core::sqlite
