// The listings of the window: the same rows as the full listings, without the notes.

#include <limits>
#include <nlohmann/json.hpp>

#include "episodes/episode_row.hpp"
#include "quillora/base/never_destroyed.hpp"
#include "quillora/core/store/store.hpp"
#include "store/query.hpp"

namespace quillora::core {
namespace {

template <typename... Params>
Result<std::vector<EpisodeListing>> list_rows(sqlite::Connection& db, const std::string& sql,
                                              const Params&... params) {
    std::vector<EpisodeListing> listed;
    episodes::ArtworkChooser artwork;
    QUILLORA_CHECK(for_each_row(
        db, sql,
        [&](const sqlite::Statement& row) -> Status {
            QUILLORA_TRY(const auto candidates, episodes::artwork_candidates(row, 0));
            QUILLORA_TRY(auto episode, episodes::listing_row(row, 0, artwork.choose(candidates)));
            listed.push_back(std::move(episode));
            return Ok{};
        },
        params...));
    return listed;
}

}  // namespace

Result<std::vector<EpisodeListing>> Store::episode_listing() {
    static const base::NeverDestroyed<std::string> sql(
        episodes::select_listing("ORDER BY e.published_at DESC, e.rowid DESC"));
    return list_rows(connection_, *sql);
}

Result<std::vector<EpisodeListing>> Store::episode_listing_of(const std::vector<std::string>& ids) {
    static const base::NeverDestroyed<std::string> sql(
        episodes::select_listing("WHERE e.id IN (SELECT value FROM json_each(?1)) "
                                 "ORDER BY e.published_at DESC, e.rowid DESC"));
    if (ids.empty()) return std::vector<EpisodeListing>();
    return list_rows(connection_, *sql, nlohmann::json(ids).dump());
}

Result<std::vector<EpisodeListing>> Store::show_episode_listing(std::string_view subscription_id) {
    static const base::NeverDestroyed<std::string> sql(episodes::select_listing(
        "WHERE e.subscription_id = ?1 ORDER BY e.published_at DESC, e.rowid DESC"));
    return list_rows(connection_, *sql, subscription_id);
}

Result<std::vector<std::string>> Store::show_episode_ids(std::string_view subscription_id) {
    std::vector<std::string> ids;
    QUILLORA_CHECK(for_each_row(
        connection_,
        "SELECT id FROM episodes WHERE subscription_id = ?1 "
        "ORDER BY published_at DESC, rowid DESC",
        [&](const sqlite::Statement& row) -> Status {
            QUILLORA_TRY(auto id, row.get<std::string>(0));
            ids.push_back(std::move(id));
            return Ok{};
        },
        subscription_id));
    return ids;
}

Result<std::vector<EpisodeListing>> Store::continue_listening_listing(std::size_t limit) {
    static const base::NeverDestroyed<std::string> sql(
        episodes::select_listing("WHERE p.position_ms > 0 AND e.played = 0 AND e.current = 1 "
                                 "ORDER BY p.updated_at DESC, e.rowid DESC LIMIT ?1",
                                 episodes::Positions::Required));
    const auto bound =
        static_cast<int64_t>(std::min<std::size_t>(limit, std::numeric_limits<int64_t>::max()));
    return list_rows(connection_, *sql, bound);
}

Result<std::vector<std::string>> Store::saved_episode_ids() {
    std::vector<std::string> ids;
    QUILLORA_CHECK(for_each_row(
        connection_,
        "SELECT sv.episode_id FROM saved_episodes sv JOIN episodes e ON e.id = sv.episode_id "
        "JOIN subscriptions s ON s.id = e.subscription_id "
        "ORDER BY sv.saved_at DESC, sv.rowid DESC",
        [&](const sqlite::Statement& row) -> Status {
            QUILLORA_TRY(auto id, row.get<std::string>(0));
            ids.push_back(std::move(id));
            return Ok{};
        }));
    return ids;
}

}  // namespace quillora::core
