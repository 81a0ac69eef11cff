/*
 * Makes an episode current in its row, writing only when the flag is off, then records the flag
 * for sync.
 */
#include "episodes/one_row.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/sync/op.hpp"

namespace quillora::core {

Status Store::ensure_current(std::string_view episode_id) {
    QUILLORA_TRY(
        const bool current,
        query_one<bool>(connection_, "SELECT current FROM episodes WHERE id = ?1", episode_id));
    if (!current) {
        QUILLORA_CHECK(
            connection_.execute("UPDATE episodes SET current = 1 WHERE id = ?1", episode_id));
    }
    QUILLORA_TRY(const auto key, episode_sync_key(episode_id));
    // Without a key only the local row changes; with one, record_current runs even if the row was
    // already current.
    if (!key) return {};
    return record_current(*key, true, !current);
}

}  // namespace quillora::core
