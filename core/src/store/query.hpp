#pragma once

// One-value queries: the first column of the first row of a statement run with bound values.

#include <optional>
#include <string_view>

#include "quillora/core/sqlite.hpp"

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

}  // namespace quillora::core
