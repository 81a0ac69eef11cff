/*
 * Changes the played and current flags of an episode and records each change as a sync operation.
 * Each setter updates the row and records the operation inside one transaction, so that both are
 * committed together or neither is. An episode without a sync key gets only the row change.
 */
#include "episodes/one_row.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/sync/op.hpp"

namespace quillora::core {

Result<bool> Store::is_played(std::string_view episode_id) {
    return query_one<bool>(connection_, "SELECT played FROM episodes WHERE id = ?1", episode_id);
}

Status Store::set_played(std::string_view episode_id, bool played) {
    // Immediate takes SQLite's write lock at the start, so no other connection can write between
    // the steps.
    QUILLORA_TRY(auto transaction,
                 sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Immediate));
    QUILLORA_CHECK(
        connection_.execute("UPDATE episodes SET played = ?2 WHERE id = ?1", episode_id, played));
    QUILLORA_TRY(auto key, episode_sync_key(episode_id));
    if (key) QUILLORA_CHECK(record_played(std::move(*key), played));
    return transaction.commit();
}

Status Store::record_played(sync::EpisodeKey key, bool played) {
    QUILLORA_TRY(const auto recorded,
                 record_operation(sync::OpKind{sync::OpKind::SetPlayed{key, played}}));
    // The checkpoints are applied again only when an operation was really recorded.
    if (!recorded) return Ok{};
    QUILLORA_TRY(const sync::State* state, cached_sync_state());
    return apply_synced_checkpoints(*state, key);
}

Status Store::set_episode_current(std::string_view episode_id, bool current) {
    QUILLORA_TRY(auto transaction,
                 sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Immediate));
    // Read before the update overwrites it: record_current needs to know whether the row changed,
    // and an unknown id ends here.
    QUILLORA_TRY(
        const auto previous,
        query_first<bool>(connection_, "SELECT current FROM episodes WHERE id = ?1", episode_id));
    if (!previous) return Error("episode not found");
    QUILLORA_CHECK(
        connection_.execute("UPDATE episodes SET current = ?2 WHERE id = ?1", episode_id, current));
    QUILLORA_TRY(const auto key, episode_sync_key(episode_id));
    if (key) QUILLORA_CHECK(record_current(*key, current, *previous != current));
    return transaction.commit();
}

Status Store::record_current(const sync::EpisodeKey& key, bool current, bool row_changed) {
    QUILLORA_CHECK(record_operation_with([&](const sync::State& state, const std::string&)
                                             -> Result<std::optional<sync::OpKind>> {
        const std::optional<bool> merged = state.current_flag(key);
        // Nothing is recorded when the merged state already says the same, or knows nothing and
        // the row kept its value. A merged false against a wanted true is recorded even if the row
        // was true before. With no merged flag, a row going from true to false is recorded as
        // well.
        if (merged == current || (!merged && !row_changed)) {
            return std::optional<sync::OpKind>();
        }
        return std::optional<sync::OpKind>(sync::OpKind{sync::OpKind::SetCurrent{key, current}});
    }));
    return Ok{};
}

}  // namespace quillora::core
