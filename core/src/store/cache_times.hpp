#pragma once

// SQL pieces shared by the caches that retry a failed download after one day.

#include <string_view>

#include "quillora/base/result.hpp"
#include "quillora/core/sqlite/sqlite.hpp"

// The current UTC time as the timestamp columns store it, and the same time one day ago; stored
// timestamps compare with them as text.
#define QUILLORA_SQL_NOW "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')"
#define QUILLORA_SQL_DAY_AGO "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 day')"

namespace quillora::core {

// Whether an episode row with this id exists.
base::Result<bool> episode_exists(sqlite::Connection& db, std::string_view episode_id);

}  // namespace quillora::core
