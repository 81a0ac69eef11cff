/*
 * Translates between the ids of local rows and the identifiers the replicated state uses. A
 * subscription is known there by its sync_id, an episode by that sync_id paired with its own
 * publisher_id. The two episode lookups run the same join in opposite directions.
 */
#include "quillora/core/store/store.hpp"
#include "store/query.hpp"

namespace quillora::core {

Result<std::optional<std::string>> Store::subscription_sync_id(std::string_view subscription_id) {
    return query_text(connection_, "SELECT sync_id FROM subscriptions WHERE id = ?1",
                      subscription_id);
}

Result<std::optional<sync::EpisodeKey>> Store::episode_sync_key(std::string_view episode_id) {
    QUILLORA_TRY(auto query, connection_.prepare("SELECT s.sync_id, e.publisher_id FROM episodes e "
                                                 "JOIN subscriptions s ON s.id = e.subscription_id "
                                                 "WHERE e.id = ?1"));
    QUILLORA_CHECK(query.bind(1, episode_id));
    QUILLORA_TRY(bool row, query.step());
    // An unknown episode is an empty result, not an error.
    if (!row) return std::optional<sync::EpisodeKey>();
    QUILLORA_TRY(auto show, query.get<std::optional<std::string>>(0));
    // A subscription without a sync_id gives its episodes no key; record_queue_add, for one, then
    // records nothing.
    if (!show) return std::optional<sync::EpisodeKey>();
    QUILLORA_TRY(auto publisher_id, query.get<std::string>(1));
    return std::optional<sync::EpisodeKey>(
        sync::EpisodeKey{std::move(*show), std::move(publisher_id)});
}

// A null sync_id equals nothing in SQL, so episodes that have no key are not found here either.
Result<std::optional<std::string>> Store::episode_for_sync_key(const sync::EpisodeKey& key) {
    return query_first<std::string>(connection_,
                                    "SELECT e.id FROM episodes e "
                                    "JOIN subscriptions s ON s.id = e.subscription_id "
                                    "WHERE s.sync_id = ?1 AND e.publisher_id = ?2",
                                    key.show, key.publisher_id);
}

}  // namespace quillora::core
