#pragma once

// A query that must give a row.

#include <string_view>

#include "store/query.hpp"

namespace quillora::core {

// The database layer's error for a query that must give a row and gives none.
inline constexpr std::string_view kNoRowsError = "query returned no rows";

// The first row's first column read as T; kNoRowsError when the query gives no row.
template <typename T, typename... Params>
base::Result<T> query_one(sqlite::Connection& db, std::string_view sql, const Params&... params) {
    QUILLORA_TRY(auto value, query_first<T>(db, sql, params...));
    if (!value) return base::Error(std::string(kNoRowsError));
    return std::move(*value);
}

}  // namespace quillora::core
