// Reads of the queue. Each is one statement, run without an explicit
// transaction, so it sees the last committed state.

#include <fmt/format.h>

#include "queue/row_episode.hpp"
#include "quillora/base/never_destroyed.hpp"
#include "quillora/core/store/store.hpp"
#include "store/query.hpp"

namespace quillora::core {

// The SQL text is formatted on the first call and reused by later ones. A failing row makes the
// whole call fail, so a partly filled entry is never handed out.
Result<std::vector<QueuedEpisode>> Store::queue() {
    static const base::NeverDestroyed<std::string> sql(
        fmt::format("SELECT q.id, q.position, {} FROM queue_entries q "
                    "JOIN episodes e ON e.id = q.episode_id "
                    "JOIN subscriptions s ON s.id = e.subscription_id "
                    "LEFT JOIN playback_checkpoints p ON p.episode_id = e.id "
                    "ORDER BY q.position ASC, q.rowid ASC",
                    episodes::kColumns));
    std::vector<QueuedEpisode> entries;
    QUILLORA_CHECK(for_each_row(connection_, *sql, [&](const sqlite::Statement& row) -> Status {
        QueuedEpisode& entry = entries.emplace_back();
        QUILLORA_TRY(entry.entry_id, row.get<std::string>(0));
        QUILLORA_TRY(entry.position, row.get<int64_t>(1));
        // The entry's own id and position take columns 0 and 1, so the episode's columns start at
        // 2.
        QUILLORA_TRY(entry.episode, queued_or_saved_episode(row, 2));
        return Ok{};
    }));
    return entries;
}

// Loads the whole queue and keeps its first entry, so it costs as much as queue() but cannot
// disagree with its order. An empty queue is a success without a value, not an error.
Result<std::optional<QueuedEpisode>> Store::queue_head() {
    QUILLORA_TRY(auto entries, queue());
    if (entries.empty()) return std::optional<QueuedEpisode>();
    return std::optional<QueuedEpisode>(std::move(entries.front()));
}

// Orders as queue() does but skips its joins, so an entry without an episode or subscription row
// would be listed here and not there.
Result<std::vector<std::string>> Store::queue_ids() {
    std::vector<std::string> ids;
    QUILLORA_CHECK(for_each_row(connection_,
                                "SELECT episode_id FROM queue_entries ORDER BY position, rowid",
                                [&](const sqlite::Statement& row) -> Status {
                                    QUILLORA_TRY(auto id, row.get<std::string>(0));
                                    ids.push_back(std::move(id));
                                    return Ok{};
                                }));
    return ids;
}

// An episode outside the queue gives no row at all, rather than a row holding 0.
Result<bool> Store::is_queued(std::string_view episode_id) {
    return query_flag(connection_, "SELECT 1 FROM queue_entries WHERE episode_id = ?1", episode_id);
}

}  // namespace quillora::core
