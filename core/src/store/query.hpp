#pragma once

// Small query helpers: one value (the first column of the first row), and a walk over every row.

#include <optional>
#include <string_view>

#include "quillora/core/sqlite/sqlite.hpp"

namespace quillora::core {

// The first row's first column read as T; none when the query gives no row.
template <typename T, typename... Params>
base::Result<std::optional<T>> query_first(sqlite::Connection& db, std::string_view sql,
                                           const Params&... params) {
    QUILLORA_TRY(auto query, db.prepare(sql));
    QUILLORA_CHECK(query.bind_all(params...));
    QUILLORA_TRY(bool row, query.step());
    if (!row) return std::optional<T>();
    QUILLORA_TRY(T value, query.template get<T>(0));
    return std::optional<T>(std::move(value));
}

// A nullable text column of the first row; none for no row and for NULL.
template <typename... Params>
base::Result<std::optional<std::string>> query_text(sqlite::Connection& db, std::string_view sql,
                                                    const Params&... params) {
    QUILLORA_TRY(auto value, query_first<std::optional<std::string>>(db, sql, params...));
    return value ? std::move(*value) : std::optional<std::string>();
}

// A yes-or-no query such as SELECT EXISTS(...); no row reads as false.
template <typename... Params>
base::Result<bool> query_flag(sqlite::Connection& db, std::string_view sql,
                              const Params&... params) {
    QUILLORA_TRY(auto value, query_first<bool>(db, sql, params...));
    return value.value_or(false);
}

// Prepares `sql`, binds `params` as ?1, ?2, ... and calls `visit(row)`, which returns a Status,
// for each row in order. The first error ends the walk.
template <typename Visit, typename... Params>
base::Status for_each_row(sqlite::Connection& db, std::string_view sql, Visit&& visit,
                          const Params&... params) {
    QUILLORA_TRY(auto query, db.prepare(sql));
    QUILLORA_CHECK(query.bind_all(params...));
    while (true) {
        QUILLORA_TRY(bool row, query.step());
        if (!row) return base::Ok{};
        QUILLORA_CHECK(visit(static_cast<const sqlite::Statement&>(query)));
    }
}

}  // namespace quillora::core
