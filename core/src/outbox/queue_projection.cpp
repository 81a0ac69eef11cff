#include <algorithm>
#include <unordered_map>

#include "quillora/base/uuid.hpp"
#include "quillora/core/store/store.hpp"
#include "store/query.hpp"

namespace quillora::core {
namespace {

struct QueueRow {
    std::string id;
    std::string episode_id;
    std::optional<std::string> sync_entry;  // "{device}:{seq}" of its queue add; none if unsynced
};

Result<std::vector<QueueRow>> read_queue_rows(sqlite::Connection& db) {
    std::vector<QueueRow> rows;
    QUILLORA_CHECK(for_each_row(
        db, "SELECT id, episode_id, sync_entry FROM queue_entries ORDER BY position, rowid",
        [&](const sqlite::Statement& row) -> Status {
            QueueRow& next = rows.emplace_back();
            QUILLORA_TRY(next.id, row.get<std::string>(0));
            QUILLORA_TRY(next.episode_id, row.get<std::string>(1));
            QUILLORA_TRY(next.sync_entry, row.get<std::optional<std::string>>(2));
            return Ok{};
        }));
    return rows;
}

}  // namespace

// The replicated queue in its merged order (entries of episodes this library lacks left out),
// then the rows made while sync was off in their old order. Rows keep their ids where their
// entry survives. An unsynced row of an episode that the replicated queue also holds becomes that
// entry's row: the queue holds an episode at most once.
Status Store::apply_synced_queue(const sync::State& state) {
    QUILLORA_TRY(auto old_rows, read_queue_rows(connection_));
    std::unordered_map<std::string, std::string> row_of_entry;  // sync entry -> row id
    std::vector<QueueRow> unsynced;
    for (QueueRow& row : old_rows) {
        if (row.sync_entry) {
            row_of_entry.emplace(*row.sync_entry, row.id);
        } else {
            unsynced.push_back(std::move(row));
        }
    }

    std::vector<QueueRow> rows;
    for (const auto& [dot, key] : state.queue()) {
        QUILLORA_TRY(auto episode_id, episode_for_sync_key(key));
        if (!episode_id) continue;
        QueueRow row{{}, *episode_id, sync_entry_text(dot)};
        if (auto found = row_of_entry.find(*row.sync_entry); found != row_of_entry.end()) {
            row.id = found->second;
        } else if (auto same = std::find_if(
                       unsynced.begin(), unsynced.end(),
                       [&](const QueueRow& local) { return local.episode_id == row.episode_id; });
                   same != unsynced.end()) {
            row.id = same->id;
            unsynced.erase(same);
        } else {
            row.id = base::new_uuid_v4();
        }
        rows.push_back(std::move(row));
    }
    rows.insert(rows.end(), std::make_move_iterator(unsynced.begin()),
                std::make_move_iterator(unsynced.end()));

    QUILLORA_CHECK(connection_.execute("DELETE FROM queue_entries"));
    QUILLORA_TRY(auto insert,
                 connection_.prepare("INSERT INTO queue_entries (id, episode_id, position, "
                                     "sync_entry) VALUES (?1, ?2, ?3, ?4)"));
    int64_t position = 0;
    for (const QueueRow& row : rows) {
        QUILLORA_CHECK(insert.bind_all(row.id, row.episode_id, position++, row.sync_entry));
        QUILLORA_CHECK(insert.run());
    }
    return Ok{};
}

}  // namespace quillora::core
