/*
 * Turns rows selected with the shared column list into Episode records. by_id wraps that list in a
 * query for one episode, under the aliases e, s and p that the list is written against, and hands
 * the row to read. read finds each column purely by its offset, so a change to the order of the
 * list has to be made here too.
 */
#include "queue/episode_rows.hpp"

#include <fmt/format.h>

#include "quillora/core/artwork.hpp"

namespace quillora::core::episode_rows {

base::Result<Episode> read(const sqlite::Statement& row, int base) {
    Episode episode;
    QUILLORA_TRY(episode.id, row.get<std::string>(base));
    QUILLORA_TRY(episode.subscription_id, row.get<std::string>(base + 1));
    QUILLORA_TRY(episode.show_title, row.get<std::string>(base + 2));
    QUILLORA_TRY(episode.title, row.get<std::string>(base + 3));
    QUILLORA_TRY(episode.enclosure_url, row.get<std::string>(base + 4));
    // Null when the episode has neither a measured nor a declared duration, hence the optional;
    // position_ms below needs none, as the column list turns a missing checkpoint into 0.
    QUILLORA_TRY(episode.duration_ms, row.get<std::optional<int64_t>>(base + 5));
    QUILLORA_TRY(episode.published_at, row.get<std::optional<std::string>>(base + 6));
    QUILLORA_TRY(episode.show_notes, row.get<std::string>(base + 7));
    QUILLORA_TRY(episode.position_ms, row.get<int64_t>(base + 8));
    QUILLORA_TRY(episode.played, row.get<bool>(base + 9));
    QUILLORA_TRY(episode.queued, row.get<bool>(base + 10));
    QUILLORA_TRY(episode.saved, row.get<bool>(base + 11));
    QUILLORA_TRY(const auto episode_artwork, row.get<std::optional<std::string>>(base + 12));
    QUILLORA_TRY(const auto show_artwork, row.get<std::optional<std::string>>(base + 13));
    QUILLORA_TRY(episode.summary, row.get<std::string>(base + 14));
    QUILLORA_TRY(episode.current, row.get<bool>(base + 15));
    const auto as_path = [](const std::optional<std::string>& path) {
        return path ? std::optional<std::filesystem::path>(*path) : std::nullopt;
    };
    episode.artwork_path =
        artwork::first_cached_artwork(as_path(episode_artwork), as_path(show_artwork));
    return episode;
}

// The LEFT JOIN keeps an episode that has no checkpoint yet. The join to subscriptions is an inner
// one, so an episode whose subscription row is missing also ends in the "not found" error.
base::Result<Episode> by_id(sqlite::Connection& db, std::string_view episode_id) {
    QUILLORA_TRY(auto query,
                 db.prepare(fmt::format("SELECT {} FROM episodes e "
                                        "JOIN subscriptions s ON s.id = e.subscription_id "
                                        "LEFT JOIN playback_checkpoints p ON p.episode_id = e.id "
                                        "WHERE e.id = ?1",
                                        kColumns)));
    QUILLORA_CHECK(query.bind_all(episode_id));
    QUILLORA_TRY(const bool found, query.step());
    if (!found) return base::Error::format("episode {} not found", episode_id);
    return read(query, 0);
}

}  // namespace quillora::core::episode_rows
