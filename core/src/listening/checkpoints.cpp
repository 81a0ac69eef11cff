// Listening checkpoints: the last position and speed at which an episode was heard, in which
// listening session. With an enrolled sync device each save also becomes a checkpoint operation;
// the saves of one session are folded into its operation while that waits in the outbox untaken.

#include <algorithm>
#include <cmath>

#include "listening/checkpoint_index.hpp"
#include "listening/stamps.hpp"
#include "outbox/amendment.hpp"
#include "outbox/handed.hpp"
#include "quillora/core/outbox/outbox.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/sync/op_json.hpp"
#include "store/query.hpp"

namespace quillora::core {
namespace {

using sqlite::Transaction;
using sqlite::TransactionMode;

bool valid_checkpoint(std::string_view session_id, int64_t position_ms, double speed) {
    return position_ms >= 0 && !session_id.empty() && std::isfinite(speed) && speed >= 0.5 &&
           speed <= 3.0;
}

// Whether the operation `seq` of `device` wrote the newest session the merged state holds of the
// episode. Only then may a save fold into it: the amended operation keeps its stamp, so once
// something newer stands above it (another session heard since, on this device or another, or a
// played mark that ended the sessions) the session just heard would stay below, and the state
// would offer another session to resume than the row this save writes.
bool wrote_newest_session(const sync::State& state, const sync::EpisodeKey& episode,
                          std::string_view device, std::int64_t seq) {
    const auto found = state.episodes.find(episode);
    if (found == state.episodes.end()) return false;
    const sync::SessionState* newest = nullptr;
    for (const auto& [key, session] : found->second.sessions) {
        if (!newest || session.stamp > newest->stamp) newest = &session;
    }
    return newest && newest->stamp.device == device &&
           newest->stamp.seq == static_cast<std::uint64_t>(seq);
}

}  // namespace

Result<std::optional<int64_t>> Store::resume_position(std::string_view episode_id) {
    return query_first<int64_t>(
        connection_, "SELECT position_ms FROM playback_checkpoints WHERE episode_id = ?1",
        episode_id);
}

Status Store::save_checkpoint(std::string_view episode_id, std::string_view session_id,
                              int64_t position_ms, double speed) {
    if (!valid_checkpoint(session_id, position_ms, speed)) {
        return Error("invalid playback checkpoint");
    }
    QUILLORA_TRY(Transaction transaction,
                 Transaction::begin(connection_, TransactionMode::Immediate));
    QUILLORA_TRY(
        const auto previous_session,
        query_first<std::string>(
            connection_, "SELECT session_id FROM playback_checkpoints WHERE episode_id = ?1",
            episode_id));
    // Read inside the transaction, so that no other save comes between the stamp and its row.
    QUILLORA_TRY(const std::string stamp, listening::next_stamp(connection_, clock_()));
    QUILLORA_CHECK(connection_.execute(
        "INSERT INTO playback_checkpoints (episode_id, session_id, position_ms, speed, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(episode_id) DO UPDATE SET "
        "session_id = excluded.session_id, position_ms = excluded.position_ms, "
        "speed = excluded.speed, updated_at = excluded.updated_at",
        episode_id, session_id, position_ms, speed, stamp));
    const bool new_session = previous_session != session_id;
    bool made_current = false;
    if (new_session) {
        // An archived episode played anew belongs to the current ones again.
        QUILLORA_CHECK(connection_.execute(
            "UPDATE episodes SET current = 1 WHERE id = ?1 AND current = 0", episode_id));
        made_current = connection_.changes() > 0;
    }

    QUILLORA_TRY(const auto device, sync_device_id());
    if (device) {
        QUILLORA_TRY(auto key, episode_sync_key(episode_id));
        if (key) {
            // The session makes the episode current on every device, not only in this row.
            if (new_session) QUILLORA_CHECK(record_current(*key, true, made_current));
            QUILLORA_CHECK(record_checkpoint(
                *device, {std::move(*key), std::string(session_id), std::nullopt, new_session,
                          static_cast<std::uint64_t>(position_ms), speed}));
        }
    }
    return transaction.commit();
}

Status Store::record_checkpoint(const std::string& device, sync::OpKind::Checkpoint checkpoint) {
    if (!checkpoint_index_) checkpoint_index_ = std::make_shared<listening::CheckpointIndex>();
    QUILLORA_TRY(sync::State * state, cached_sync_state());
    QUILLORA_TRY(const int64_t handed, outbox::handed_seq(*this, device));
    // Operations already in the stored state row are left as they are, like those handed to a
    // pass: amending one would mean writing the whole row again, so a new operation is recorded.
    const int64_t fixed = std::max(handed, sync_state_row_seq());
    QUILLORA_TRY(auto pending, checkpoint_index_->find(connection_, device, fixed, checkpoint));
    if (pending && wrote_newest_session(*state, checkpoint.episode, device, pending->seq)) {
        QUILLORA_CHECK(amend_outbox_checkpoint(
            pending->seq, outbox::amended_checkpoint(std::move(pending->op), checkpoint.position_ms,
                                                     checkpoint.speed, wall_time_ms())));
    } else {
        checkpoint.generation = state->generation(checkpoint.episode);
        QUILLORA_CHECK(append_operation(*state, device, sync::OpKind{std::move(checkpoint)},
                                        "checkpoint does not apply"));
    }
    return next_playback_selection_rank(*state);
}

}  // namespace quillora::core
