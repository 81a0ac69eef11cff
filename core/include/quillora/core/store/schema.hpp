#pragma once

// The library database's schema versions. `user_version` in the database header holds the number
// of the last migration applied; a new file is at 0 and the current schema at kCurrentVersion.

#include <string_view>

namespace quillora::core::schema {

inline constexpr int kCurrentVersion = 21;

// The SQL batch of migration `number` (1 to kCurrentVersion), without its backfill.
std::string_view migration_sql(int number);

}  // namespace quillora::core::schema
