#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quillora/feed/identity.hpp"
#include "store/backfills.hpp"

namespace quillora::core::identity {

using base::Ok;
using base::Result;
using base::Status;

namespace {

struct Row {
    std::string id;
    std::string owner;  // feed address of a show, subscription id of an episode
    std::string publisher_id;
};

// Every row of `sql`, read to the end before anything is written.
Result<std::vector<Row>> read_rows(sqlite::Connection& connection, std::string_view sql) {
    QUILLORA_TRY(auto query, connection.prepare(sql));
    std::vector<Row> rows;
    while (true) {
        QUILLORA_TRY(bool row, query.step());
        if (!row) return rows;
        Row next;
        QUILLORA_TRY(next.id, query.get<std::string>(0));
        QUILLORA_TRY(next.owner, query.get<std::string>(1));
        if (query.column_count() > 2) {
            QUILLORA_TRY(next.publisher_id, query.get<std::string>(2));
        }
        rows.push_back(std::move(next));
    }
}

}  // namespace

// Shows in rowid order take the identity of their normalised feed address; a later show with the
// same identity, or one whose address does not normalise, stays without. Episodes then take the
// identity of their own show's normalised address and their publisher id, the lowest rowid first.
// The unique indexes already exist, so no identity may be assigned twice.
Status backfill(sqlite::Connection& connection) {
    QUILLORA_TRY(auto shows,
                 read_rows(connection, "SELECT id, feed_url FROM subscriptions ORDER BY rowid"));
    std::unordered_map<std::string, std::string> show_identity;  // subscription id -> identity
    std::unordered_set<std::string> assigned;
    QUILLORA_TRY(auto update_show,
                 connection.prepare("UPDATE subscriptions SET sync_id = ?1 WHERE id = ?2"));
    for (const Row& show : shows) {
        auto identity = feed::identity::normalize_feed_url(show.owner);
        if (!identity) continue;
        show_identity[show.id] = *identity;
        if (!assigned.insert(*identity).second) continue;
        QUILLORA_CHECK(update_show.bind_all(*identity, show.id));
        QUILLORA_CHECK(update_show.run());
    }

    QUILLORA_TRY(auto episodes, read_rows(connection,
                                          "SELECT id, subscription_id, publisher_id FROM episodes "
                                          "ORDER BY rowid"));
    assigned.clear();
    QUILLORA_TRY(auto update_episode,
                 connection.prepare("UPDATE episodes SET sync_id = ?1 WHERE id = ?2"));
    for (const Row& episode : episodes) {
        const auto show = show_identity.find(episode.owner);
        if (show == show_identity.end()) continue;
        std::string identity = feed::identity::episode_sync_id(show->second, episode.publisher_id);
        if (!assigned.insert(identity).second) continue;
        QUILLORA_CHECK(update_episode.bind_all(identity, episode.id));
        QUILLORA_CHECK(update_episode.run());
    }
    return Ok{};
}

}  // namespace quillora::core::identity
