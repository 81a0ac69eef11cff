/*
 * Loads the local queue as an ordered vector, finds episodes in it and writes its order back.
 * Callers load the entries, erase or move some in the vector, then call renumber, all within one
 * transaction.
 */
#include "queue/entries.hpp"

#include <algorithm>

#include "store/query.hpp"

namespace quillora::core::queue {

base::Result<std::vector<Entry>> entries_in_order(sqlite::Connection& db) {
    std::vector<Entry> entries;
    // The rowid settles equal positions, so that such entries keep a definite order.
    QUILLORA_CHECK(for_each_row(db,
                                "SELECT id, episode_id, position, sync_entry FROM queue_entries "
                                "ORDER BY position ASC, rowid ASC",
                                [&](const sqlite::Statement& row) -> base::Status {
                                    Entry& entry = entries.emplace_back();
                                    QUILLORA_TRY(entry.id, row.get<std::string>(0));
                                    QUILLORA_TRY(entry.episode_id, row.get<std::string>(1));
                                    QUILLORA_TRY(entry.position, row.get<int64_t>(2));
                                    QUILLORA_TRY(entry.sync_entry,
                                                 row.get<std::optional<std::string>>(3));
                                    return base::Ok{};
                                }));
    return entries;
}

// Makes the stored positions 0, 1, 2 and so on in vector order. The entries' own position fields
// are not updated, so they are out of date afterwards.
base::Status renumber(sqlite::Connection& db, const std::vector<Entry>& entries) {
    QUILLORA_TRY(auto update, db.prepare("UPDATE queue_entries SET position = ?1 WHERE id = ?2"));
    std::int64_t index = 0;
    for (const Entry& entry : entries) {
        // Relies on position still holding the stored value. Removing the first of 0, 1, 2
        // rewrites both remaining rows; removing the last writes nothing.
        if (entry.position != index) {
            QUILLORA_CHECK(update.bind_all(index, entry.id));
            QUILLORA_CHECK(update.run());
        }
        ++index;
    }
    return base::Ok{};
}

// The result indexes the vector, not the position column, and stops being valid once entries are
// erased or inserted before it.
std::optional<std::size_t> find_episode(const std::vector<Entry>& entries,
                                        std::string_view episode_id) {
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& entry) {
        return entry.episode_id == episode_id;
    });
    if (found == entries.end()) return std::nullopt;
    return static_cast<std::size_t>(found - entries.begin());
}

}  // namespace quillora::core::queue
