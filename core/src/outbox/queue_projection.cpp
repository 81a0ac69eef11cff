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
    int64_t position = 0;
    int64_t rowid = 0;  // of the stored row; 0 for a row still to insert
};

Result<std::vector<QueueRow>> read_queue_rows(sqlite::Connection& db) {
    std::vector<QueueRow> rows;
    QUILLORA_CHECK(for_each_row(db,
                                "SELECT id, episode_id, sync_entry, position, rowid FROM "
                                "queue_entries ORDER BY position, rowid",
                                [&](const sqlite::Statement& row) -> Status {
                                    QueueRow& next = rows.emplace_back();
                                    QUILLORA_TRY(next.id, row.get<std::string>(0));
                                    QUILLORA_TRY(next.episode_id, row.get<std::string>(1));
                                    QUILLORA_TRY(next.sync_entry,
                                                 row.get<std::optional<std::string>>(2));
                                    QUILLORA_TRY(next.position, row.get<int64_t>(3));
                                    QUILLORA_TRY(next.rowid, row.get<int64_t>(4));
                                    return Ok{};
                                }));
    return rows;
}

// Writes `rows` (positions set) over the stored `old_rows`, touching only the rows that differ:
// a page of queue changes moves a few entries of a long queue, and shifts the positions of the
// entries behind them, which is all that most rows need written.
Status write_queue_rows(sqlite::Connection& db, const std::vector<QueueRow>& old_rows,
                        const std::vector<QueueRow>& rows) {
    std::unordered_map<std::string_view, const QueueRow*> stored;
    for (const QueueRow& row : old_rows)
        stored.emplace(row.id, &row);
    std::unordered_map<std::string_view, const QueueRow*> kept;
    for (const QueueRow& row : rows)
        kept.emplace(row.id, &row);
    // Rows that go leave first, so that their episodes are free for the rows that come.
    QUILLORA_TRY(auto remove, db.prepare("DELETE FROM queue_entries WHERE rowid = ?1"));
    for (const QueueRow& row : old_rows) {
        if (kept.contains(row.id)) continue;
        QUILLORA_CHECK(remove.bind(1, row.rowid));
        QUILLORA_CHECK(remove.run());
    }
    QUILLORA_TRY(auto move, db.prepare("UPDATE queue_entries SET position = ?2 WHERE rowid = ?1"));
    QUILLORA_TRY(auto update, db.prepare("UPDATE queue_entries SET episode_id = ?2, position = ?3, "
                                         "sync_entry = ?4 WHERE rowid = ?1"));
    QUILLORA_TRY(auto insert, db.prepare("INSERT INTO queue_entries (id, episode_id, position, "
                                         "sync_entry) VALUES (?1, ?2, ?3, ?4)"));
    for (const QueueRow& row : rows) {
        const auto found = stored.find(row.id);
        if (found == stored.end()) {
            QUILLORA_CHECK(insert.bind_all(row.id, row.episode_id, row.position, row.sync_entry));
            QUILLORA_CHECK(insert.run());
            continue;
        }
        const QueueRow& old = *found->second;
        if (old.episode_id != row.episode_id || old.sync_entry != row.sync_entry) {
            QUILLORA_CHECK(
                update.bind_all(old.rowid, row.episode_id, row.position, row.sync_entry));
            QUILLORA_CHECK(update.run());
        } else if (old.position != row.position) {
            // Only its place changed: the episode's unique index is left alone.
            QUILLORA_CHECK(move.bind_all(old.rowid, row.position));
            QUILLORA_CHECK(move.run());
        }
    }
    return Ok{};
}

}  // namespace

// The replicated queue in its merged order (entries of episodes this library lacks left out),
// then the rows made while sync was off in their old order. Rows keep their ids where their
// entry survives. An unsynced row of an episode that the replicated queue also holds becomes that
// entry's row: the queue holds an episode at most once.
Status Store::apply_synced_queue(const sync::State& state) {
    QUILLORA_TRY(const auto old_rows, read_queue_rows(connection_));
    std::unordered_map<std::string, const QueueRow*> row_of_entry;  // sync entry -> its row
    std::vector<QueueRow> unsynced;
    for (const QueueRow& row : old_rows) {
        if (row.sync_entry) {
            row_of_entry.emplace(*row.sync_entry, &row);
        } else {
            unsynced.push_back(row);
        }
    }

    // One lookup statement for every entry of a long queue.
    QUILLORA_TRY(auto lookup,
                 connection_.prepare("SELECT e.id FROM episodes e "
                                     "JOIN subscriptions s ON s.id = e.subscription_id "
                                     "WHERE s.sync_id = ?1 AND e.publisher_id = ?2"));
    std::vector<QueueRow> rows;
    for (const auto& [dot, key] : state.queue()) {
        std::string entry = sync_entry_text(dot);
        // A row of the entry already holds its episode.
        if (auto found = row_of_entry.find(entry); found != row_of_entry.end()) {
            rows.push_back({found->second->id, found->second->episode_id, std::move(entry)});
            continue;
        }
        lookup.reset();
        QUILLORA_CHECK(lookup.bind_all(key.show, key.publisher_id));
        QUILLORA_TRY(const bool known, lookup.step());
        if (!known) continue;
        QUILLORA_TRY(auto episode_id, lookup.get<std::string>(0));
        QueueRow row{{}, std::move(episode_id), std::move(entry)};
        if (auto same = std::find_if(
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
    int64_t position = 0;
    for (QueueRow& row : rows)
        row.position = position++;
    return write_queue_rows(connection_, old_rows, rows);
}

}  // namespace quillora::core
