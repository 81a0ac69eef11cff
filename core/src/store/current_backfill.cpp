#include <string>
#include <vector>

#include "store/backfills.hpp"

namespace quillora::core {

using base::Ok;
using base::Result;
using base::Status;

namespace {

// Unplayed episodes that nobody is listening to, has queued, saved or downloaded.
constexpr std::string_view kArchiveIdle = R"sql(
UPDATE episodes SET current = 0
WHERE played = 0
  AND NOT EXISTS (SELECT 1 FROM playback_checkpoints c
                  WHERE c.episode_id = episodes.id AND c.position_ms > 0)
  AND NOT EXISTS (SELECT 1 FROM queue_entries q WHERE q.episode_id = episodes.id)
  AND NOT EXISTS (SELECT 1 FROM saved_episodes s WHERE s.episode_id = episodes.id)
  AND NOT EXISTS (SELECT 1 FROM downloads d
                  WHERE d.episode_id = episodes.id AND d.status = 'ready')
)sql";

// The newest episode of each show: dated episodes before undated ones, later text first, and
// among equals the latest inserted. The order is evaluated once per show, not once per episode,
// which keeps a large library's migration to milliseconds.
constexpr std::string_view kNewestPerShow = R"sql(
SELECT (SELECT newer.id FROM episodes newer
        WHERE newer.subscription_id = shows.subscription_id
        ORDER BY (newer.published_at IS NULL), newer.published_at DESC, newer.rowid DESC
        LIMIT 1)
FROM (SELECT DISTINCT subscription_id FROM episodes) AS shows
)sql";

// The episode of each show that stays current when the show is imported.
Result<std::vector<std::string>> newest_per_show(sqlite::Connection& connection) {
    QUILLORA_TRY(auto query, connection.prepare(kNewestPerShow));
    std::vector<std::string> ids;
    while (true) {
        QUILLORA_TRY(bool row, query.step());
        if (!row) return ids;
        QUILLORA_TRY(auto id, query.get<std::string>(0));
        ids.push_back(std::move(id));
    }
}

}  // namespace

Status backfill_episode_current(sqlite::Connection& connection) {
    QUILLORA_CHECK(connection.execute(kArchiveIdle));
    QUILLORA_TRY(auto newest, newest_per_show(connection));
    QUILLORA_TRY(auto update, connection.prepare("UPDATE episodes SET current = 1 WHERE id = ?1"));
    for (const std::string& id : newest) {
        QUILLORA_CHECK(update.bind(1, id));
        QUILLORA_CHECK(update.run());
    }
    return Ok{};
}

}  // namespace quillora::core
