// The saved list: episodes the user keeps for later. It stays on this device; nothing is
// recorded for sync.

#include <fmt/format.h>

#include "queue/row_episode.hpp"
#include "quillora/base/never_destroyed.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/core/store/store.hpp"
#include "store/query.hpp"

namespace quillora::core {

// Returns the state after the call: true for saved, false for taken off the list. The DELETE
// doubles as the test for whether the episode was saved, so no separate lookup is needed: a
// removed row ends the toggle at once, and only when nothing was removed does the insert path run.
Result<bool> Store::toggle_saved(std::string_view episode_id) {
    QUILLORA_CHECK(
        connection_.execute("DELETE FROM saved_episodes WHERE episode_id = ?1", episode_id));
    // changes() counts the rows of the latest statement, so no other write may come between the
    // DELETE and this line.
    if (connection_.changes() > 0) return false;
    const std::string_view id = base::trim_white_space(episode_id);
    if (id.empty()) return Error("episode ID must not be empty");
    QUILLORA_CHECK(connection_
                       .execute("INSERT INTO saved_episodes (episode_id) VALUES (?1) "
                                "ON CONFLICT(episode_id) DO NOTHING",
                                id)
                       .context("save episode (verify episode exists)"));
    // A saved episode belongs to the current ones again.
    QUILLORA_CHECK(ensure_current(id));
    return true;
}

Result<std::vector<SavedEpisode>> Store::saved_episodes() {
    // Built once and kept for later calls. The inner joins drop a saved row whose episode or
    // subscription is gone; the left join keeps episodes that were never played. Among equal
    // saved_at values the higher rowid comes first.
    static const base::NeverDestroyed<std::string> sql(
        fmt::format("SELECT sv.saved_at, {} FROM saved_episodes sv "
                    "JOIN episodes e ON e.id = sv.episode_id "
                    "JOIN subscriptions s ON s.id = e.subscription_id "
                    "LEFT JOIN playback_checkpoints p ON p.episode_id = e.id "
                    "ORDER BY sv.saved_at DESC, sv.rowid DESC",
                    episodes::kColumns));
    std::vector<SavedEpisode> saved;
    QUILLORA_CHECK(for_each_row(connection_, *sql, [&](const sqlite::Statement& row) -> Status {
        SavedEpisode& entry = saved.emplace_back();
        QUILLORA_TRY(entry.saved_at, row.get<std::string>(0));
        // Column 0 is saved_at, so the episode's columns start at 1; a column added before them
        // must shift this offset.
        QUILLORA_TRY(entry.episode, queued_or_saved_episode(row, 1));
        return Ok{};
    }));
    return saved;
}

}  // namespace quillora::core
