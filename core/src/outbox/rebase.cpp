// A library put back from an older copy (a backup restored, a file copied back) numbers its new
// changes after the last operation that copy knew, while the server already holds later
// operations of this device under those numbers. The server's state then replaces the merged
// state, and the changes the server lacks are recorded again on top of it.

#include <map>

#include "outbox/amendment.hpp"
#include "outbox/checkpoint_row.hpp"
#include "outbox/snapshot_unsubscribes.hpp"
#include "quillora/core/outbox/outbox.hpp"
#include "quillora/core/queue/queue.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/sync/op_json.hpp"
#include "store/query.hpp"

namespace quillora::core {
namespace {

// A dot of an operation recorded again, by its old number.
using Renumbered = std::map<sync::Dot, sync::Dot>;

void renumber(std::optional<sync::Dot>& dot, const Renumbered& renumbered) {
    if (!dot) return;
    if (const auto found = renumbered.find(*dot); found != renumbered.end()) dot = found->second;
}

void renumber(sync::Dot& dot, const Renumbered& renumbered) {
    if (const auto found = renumbered.find(dot); found != renumbered.end()) dot = found->second;
}

// The kind with the dots it names (a queue entry, a listening generation) moved to the numbers
// their operations were recorded again under.
sync::OpKind renumbered_kind(sync::OpKind kind, const Renumbered& renumbered) {
    std::visit(
        [&](auto& change) {
            using Kind = std::decay_t<decltype(change)>;
            if constexpr (std::is_same_v<Kind, sync::OpKind::QueueMove> ||
                          std::is_same_v<Kind, sync::OpKind::QueueRemove>) {
                renumber(change.entry, renumbered);
            } else if constexpr (std::is_same_v<Kind, sync::OpKind::Checkpoint>) {
                renumber(change.generation, renumbered);
            }
        },
        kind.change);
    return kind;
}

// What the older copy holds of each synced episode and the merged state does not say: a played
// flag the state holds otherwise, and a listening position other than the state's newest session
// of the episode (this device's own included, since the copy's own rows are older than the
// server's), or one where the state holds no session. The projection of a snapshot keeps this
// device's own positions, which a copy's are not; these values of the copy are taken back.
Status take_back_restored_values(sqlite::Connection& db, const sync::State& state) {
    struct Row {
        std::string id;
        sync::EpisodeKey key;
        bool played = false;
        bool positioned = false;
    };
    std::vector<Row> rows;
    QUILLORA_CHECK(
        for_each_row(db,
                     "SELECT e.id, s.sync_id, e.publisher_id, e.played, "
                     "EXISTS(SELECT 1 FROM playback_checkpoints c WHERE c.episode_id = e.id) "
                     "FROM episodes e JOIN subscriptions s ON s.id = e.subscription_id "
                     "WHERE s.sync_id IS NOT NULL",
                     [&](const sqlite::Statement& row) -> Status {
                         Row& next = rows.emplace_back();
                         QUILLORA_TRY(next.id, row.get<std::string>(0));
                         QUILLORA_TRY(next.key.show, row.get<std::string>(1));
                         QUILLORA_TRY(next.key.publisher_id, row.get<std::string>(2));
                         QUILLORA_TRY(next.played, row.get<bool>(3));
                         QUILLORA_TRY(next.positioned, row.get<bool>(4));
                         return Ok{};
                     }));
    QUILLORA_TRY(auto played, db.prepare("UPDATE episodes SET played = ?2 WHERE id = ?1"));
    // Every session is written, this device's own too.
    QUILLORA_TRY(auto positions, SyncedCheckpointRows::prepare(db, std::nullopt));
    for (const Row& row : rows) {
        if (state.generation(row.key) && state.is_played(row.key) != row.played) {
            QUILLORA_CHECK(played.bind_all(row.id, state.is_played(row.key)));
            QUILLORA_CHECK(played.run());
        }
        std::vector<sync::ResumeChoice> sessions = state.resume_choices(row.key);
        if (row.positioned || !sessions.empty()) QUILLORA_CHECK(positions.write(row.id, sessions));
    }
    return Ok{};
}

}  // namespace

Result<std::optional<std::size_t>> Store::rebase_outbox(sync::Snapshot snapshot,
                                                        const std::vector<sync::Op>& pulled) {
    if (snapshot.schema_version > sync::Op::current_schema_version) {
        return Error::format("snapshot schema {} is newer than supported", snapshot.schema_version);
    }
    QUILLORA_TRY(const auto device, sync_device_id());
    if (!device) return Error("enroll a device identity before loading a snapshot");
    QUILLORA_TRY(sqlite::Transaction transaction,
                 sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Immediate));

    // This device's operations the server holds, as far as the pull showed them.
    std::map<std::uint64_t, const sync::Op*> held;
    for (const sync::Op& op : pulled) {
        if (op.device == *device) held[op.seq] = &op;
    }
    sync::State& state = snapshot.state;
    const std::uint64_t server_counter = state.version.get(*device);
    // The state the copy holds, read while the outbox is still the copy's: the stored state is the
    // row with this device's outbox operations above it laid over, and once the outbox holds the
    // operations recorded again on the server's state those would not apply to the copy's row.
    QUILLORA_TRY(const sync::State* stored, cached_sync_state());
    const sync::State copied = *stored;
    std::vector<sync::Op> outbox;
    QUILLORA_CHECK(for_each_row(
        connection_, "SELECT op_json FROM sync_outbox ORDER BY seq",
        [&](const sqlite::Statement& row) -> Status {
            QUILLORA_TRY(auto text, row.get<std::string_view>(0));
            QUILLORA_TRY(sync::Op op, sync::read_op_json(text).context("stored outbox operation is "
                                                                       "corrupt"));
            outbox.push_back(std::move(op));
            return Ok{};
        }));

    // The pull from this library's cursor shows every operation of this device that the server
    // took since then, and those are its latest: the last one the server holds, and before it
    // every one back to the first shown. An outbox operation under a number the server holds
    // that the pull leaves out is then one the server took before the cursor, so before this
    // copy was made: the server's own. A pull that does not show them so (an answer not read
    // whole, a server that left some out) cannot tell which changes the server lacks, and the
    // library is left as it is.
    const auto taken_before_cursor = [&](std::uint64_t seq) {
        return !held.empty() && held.rbegin()->first >= server_counter && seq < held.begin()->first;
    };
    for (const sync::Op& op : outbox) {
        if (op.seq <= server_counter && !held.contains(op.seq) && !taken_before_cursor(op.seq)) {
            return std::optional<std::size_t>();
        }
    }

    // An operation under a number the server holds is the server's own when the server holds it
    // as it stands, or took it before the cursor. So is a listening checkpoint that the server
    // holds as a later save of the same session (the original saved it again before sending it);
    // one saved again on this copy after the server's is this copy's own change. Every other one
    // is recorded again.
    QUILLORA_CHECK(connection_.execute("DELETE FROM sync_outbox"));
    Renumbered renumbered;
    std::size_t recorded = 0;
    for (const sync::Op& op : outbox) {
        if (op.seq <= server_counter) {
            const auto found = held.find(op.seq);
            if (found == held.end() || *found->second == op) continue;
            const sync::Op& theirs = *found->second;
            if (outbox::is_amendment(theirs, op) && op.wall_time_ms <= theirs.wall_time_ms) {
                continue;
            }
        }
        const sync::Op again = new_operation(state, *device, renumbered_kind(op.kind, renumbered));
        if (auto applied = state.apply(again); !applied) {
            return Error::format("local operation does not apply: {}",
                                 applied.error().debug_text());
        }
        QUILLORA_CHECK(connection_.execute(
            "INSERT INTO sync_outbox (seq, op_id, op_json) VALUES (?1, ?2, ?3)",
            static_cast<int64_t>(again.seq), again.id, sync::op_to_json(again)));
        renumbered.emplace(op.dot(), again.dot());
        ++recorded;
    }
    (void)connection_.execute("DELETE FROM sync_meta WHERE key = ?1", sync_meta::outbox_handed);
    checkpoint_index_.reset();

    // Shows removed on the server since this copy was made, told from the copy's state, and those
    // the pull shows removed, go as a pulled unsubscribe takes them.
    std::vector<sync::Op> unsubscribes = snapshot_unsubscribes(copied, state);
    for (const sync::Op& op : pulled) {
        if (std::holds_alternative<sync::OpKind::Unsubscribe>(op.kind.change)) {
            unsubscribes.push_back(op);
        }
    }
    QUILLORA_CHECK(save_sync_state(std::move(state)));
    QUILLORA_CHECK(set_sync_meta_value(sync_meta::cursor, std::to_string(snapshot.cursor)));
    for (const auto& [before, after] : renumbered) {
        QUILLORA_CHECK(
            connection_.execute("UPDATE queue_entries SET sync_entry = ?2 WHERE sync_entry = ?1",
                                sync_entry_text(before), sync_entry_text(after)));
    }
    QUILLORA_TRY(const sync::State* saved, cached_sync_state());
    QUILLORA_CHECK(apply_remote_state(*saved, unsubscribes));
    QUILLORA_CHECK(apply_snapshot_state(*saved));
    QUILLORA_CHECK(take_back_restored_values(connection_, *saved));
    QUILLORA_CHECK(transaction.commit());
    return std::optional<std::size_t>(recorded);
}

}  // namespace quillora::core
