#pragma once

// Helpers shared by the core tests: raw SQLite access for building old schema versions and
// reading back what the store wrote.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "quillora/base/testing/helpers.hpp"
#include "quillora/core/library_search/library_search.hpp"
#include "quillora/core/sqlite/sqlite.hpp"
#include "quillora/core/store/schema.hpp"

namespace quillora::core::testing {

using base::testing::must;
using base::testing::TempDir;

inline sqlite::Connection raw_connection(const std::filesystem::path& path) {
    return must(
        sqlite::Connection::open(path.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
}

// A connection of the test's own on a library file, set up as the store sets up its own (foreign
// keys on, a busy timeout, the search tokenizer), for reading back and changing what the store
// wrote.
inline sqlite::Connection side_connection(const std::filesystem::path& path) {
    auto db = raw_connection(path);
    must(db.execute_batch("PRAGMA foreign_keys = ON"));
    must(db.set_busy_timeout(5000));
    must(register_search_functions(db));
    return db;
}

inline void exec(sqlite::Connection& db, const std::string& sql) {
    must(db.execute_batch(sql));
}

// Every row of a query, each value as text (NULL as "NULL").
inline std::vector<std::vector<std::string>> rows(sqlite::Connection& db, const std::string& sql) {
    auto statement = must(db.prepare(sql));
    std::vector<std::vector<std::string>> result;
    while (must(statement.step())) {
        std::vector<std::string> row;
        for (int i = 0; i < statement.column_count(); ++i) {
            switch (statement.column_type(i)) {
                case sqlite::ValueType::Null:
                    row.emplace_back("NULL");
                    break;
                case sqlite::ValueType::Integer:
                    row.push_back(std::to_string(must(statement.get<int64_t>(i))));
                    break;
                case sqlite::ValueType::Real:
                    row.push_back(fmt::format("{}", must(statement.get<double>(i))));
                    break;
                default:
                    row.push_back(must(statement.get<std::string>(i)));
                    break;
            }
        }
        result.push_back(std::move(row));
    }
    return result;
}

// The single value of a one-row, one-column query, as text; nullopt for NULL or no row.
inline std::optional<std::string> value(sqlite::Connection& db, const std::string& sql) {
    auto result = rows(db, sql);
    if (result.empty() || result[0][0] == "NULL") return std::nullopt;
    return result[0][0];
}

inline int user_version(sqlite::Connection& db) {
    return std::stoi(value(db, "PRAGMA user_version").value());
}

// Creates a database file at schema version `version` (migrations only, no rows).
inline void create_at_version(const std::filesystem::path& path, int version) {
    auto db = raw_connection(path);
    exec(db, "PRAGMA journal_mode = WAL");
    for (int number = 1; number <= version; ++number)
        exec(db, std::string(schema::migration_sql(number)));
    exec(db, "PRAGMA user_version=" + std::to_string(version));
}

// The whole schema as sqlite_master lists it.
inline std::vector<std::vector<std::string>> schema_of(sqlite::Connection& db) {
    return rows(db,
                "SELECT type, name, tbl_name, coalesce(sql, 'NULL') FROM sqlite_master "
                "ORDER BY type, name");
}

// Writes a file with its missing directories.
inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file's content; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace quillora::core::testing
