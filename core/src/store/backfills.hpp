#pragma once

// Backfills of the migrations that add columns whose values for existing rows need more than SQL:
// each reads the rows it needs, then writes one update per row. They run inside the migration's
// open transaction and begin, commit or roll back nothing themselves.

#include <string>
#include <vector>

#include "quillora/core/sqlite/sqlite.hpp"

namespace quillora::core {

namespace summary {
// Migration 5: the summary of every episode's show notes.
base::Status backfill(sqlite::Connection& connection);
// Migration 7: the plain text of every episode's show notes.
base::Status backfill_notes_text(sqlite::Connection& connection);
}  // namespace summary

namespace identity {
// Migration 10: sync identities of shows and episodes, each identity assigned at most once.
base::Status backfill(sqlite::Connection& connection);
}  // namespace identity

// Migration 11: archives every idle unplayed episode except the newest of each show.
base::Status backfill_episode_current(sqlite::Connection& connection);

}  // namespace quillora::core
