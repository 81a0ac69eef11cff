// Merging what the sync server sends: pulled pages of operations, whose operations may arrive
// before those they depend on, and whole snapshots of the merged state. Each call projects what it
// merged into the library tables in its own transaction, so that the tables never lag behind the
// stored state.

#include <map>

#include "quillora/core/outbox/outbox.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/sync/op_json.hpp"
#include "store/query.hpp"

namespace quillora::core {
namespace {

using sqlite::Transaction;
using sqlite::TransactionMode;

// Outbox operations a snapshot load re-applies at most.
constexpr int64_t kSnapshotOutboxLimit = 100000;

// Operations waiting for their predecessors, by device (bytewise) and then seq.
using PendingBuffer = std::map<sync::Dot, sync::Op>;

// The envelope check of a pulled operation; the page is refused before anything is read.
std::optional<sync::EnvelopeError> envelope_error(const sync::Op& op) {
    if (op.schema_version != sync::Op::current_schema_version) {
        return sync::EnvelopeError::unsupported_schema(op.schema_version);
    }
    if (op.seq == 0 || op.context.get(op.device) != op.seq - 1) {
        return sync::EnvelopeError::malformed();
    }
    return std::nullopt;
}

Result<PendingBuffer> read_pending(sqlite::Connection& db) {
    PendingBuffer buffer;
    QUILLORA_CHECK(for_each_row(db, "SELECT op_json FROM sync_pending ORDER BY device, seq",
                                [&](const sqlite::Statement& row) -> Status {
                                    QUILLORA_TRY(auto text, row.get<std::string>(0));
                                    QUILLORA_TRY(sync::Op op, sync::read_op_json(text));
                                    sync::Dot dot = op.dot();
                                    buffer.insert_or_assign(std::move(dot), std::move(op));
                                    return Ok{};
                                }));
    return buffer;
}

Status write_pending(sqlite::Connection& db, const PendingBuffer& buffer) {
    QUILLORA_CHECK(db.execute("DELETE FROM sync_pending"));
    if (buffer.empty()) return Ok{};
    QUILLORA_TRY(auto insert, db.prepare("INSERT INTO sync_pending (device, seq, op_json) "
                                         "VALUES (?1, ?2, ?3)"));
    for (const auto& [dot, op] : buffer) {
        QUILLORA_CHECK(
            insert.bind_all(dot.device, static_cast<int64_t>(dot.seq), sync::op_to_json(op)));
        QUILLORA_CHECK(insert.run());
    }
    return Ok{};
}

// Ready against `version`: merged already (it comes back as such), or everything its author had
// merged is merged here too.
bool is_ready(const sync::VersionVector& version, const sync::Op& op) {
    return version.covers(op.device, op.seq) || version.dominates(op.context);
}

// Applies the buffered operations that are ready, sweep after sweep, until a sweep finds none.
// Gives the operations that changed the state (every outcome but "already applied"), in the order
// they were applied.
Result<std::vector<sync::Op>> apply_ready(sync::State& state, PendingBuffer& buffer) {
    std::vector<sync::Op> applied;
    std::vector<PendingBuffer::iterator> ready;
    while (!buffer.empty()) {
        ready.clear();
        for (auto it = buffer.begin(); it != buffer.end(); ++it) {
            if (is_ready(state.version, it->second)) ready.push_back(it);
        }
        if (ready.empty()) break;
        for (const auto it : ready) {
            sync::Op op = std::move(it->second);
            buffer.erase(it);
            auto outcome = state.apply(op);
            if (!outcome) {
                return Error::format("applying pulled operation failed: {}",
                                     outcome.error().debug_text());
            }
            if (*outcome != sync::ApplyOutcome::AlreadyApplied) applied.push_back(std::move(op));
        }
    }
    return applied;
}

}  // namespace

Result<RemoteApplyCounts> Store::apply_remote_operations(const std::vector<sync::Op>& ops,
                                                         std::uint64_t next_cursor) {
    for (const sync::Op& op : ops) {
        if (const auto error = envelope_error(op)) {
            return Error::format("refusing operation batch: {}", error->debug_text());
        }
    }
    QUILLORA_TRY(const std::uint64_t stored_cursor, sync_cursor());
    // The page reads the merged state and then writes: the write lock is taken at once, so that a
    // write of another connection in between makes it wait instead of failing as "locked".
    QUILLORA_TRY(Transaction transaction,
                 Transaction::begin(connection_, TransactionMode::Immediate));
    // The merge works on this connection's copy of the state, which is forgotten unless the
    // whole call commits.
    struct ForgetUnlessCommitted {
        Store& store;
        bool committed = false;
        ~ForgetUnlessCommitted() {
            if (!committed) store.forget_sync_state();
        }
    } guard{*this};
    QUILLORA_TRY(sync::State * state, cached_sync_state());
    QUILLORA_TRY(PendingBuffer buffer, read_pending(connection_));
    const std::size_t pending_before = buffer.size();

    RemoteApplyCounts counts;
    bool buffered = false;
    for (const sync::Op& op : ops) {
        if (state->version.covers(op.device, op.seq) || buffer.contains(op.dot())) {
            ++counts.skipped;
            continue;
        }
        buffer.emplace(op.dot(), op);
        buffered = true;
    }
    QUILLORA_TRY(const std::vector<sync::Op> applied, apply_ready(*state, buffer));

    if (buffered || buffer.size() != pending_before) {
        QUILLORA_CHECK(write_pending(connection_, buffer));
    }
    QUILLORA_CHECK(append_merged_operations(applied));
    if (next_cursor > stored_cursor) {
        QUILLORA_CHECK(set_sync_meta_value(sync_meta::cursor, std::to_string(next_cursor)));
    }
    QUILLORA_CHECK(apply_remote_state(*state, applied));
    QUILLORA_CHECK(transaction.commit());
    guard.committed = true;

    counts.applied = applied.size();
    counts.pending = buffer.size();
    return counts;
}

Status Store::load_sync_snapshot(sync::Snapshot snapshot) {
    if (snapshot.schema_version > sync::Op::current_schema_version) {
        return Error::format("snapshot schema {} is newer than supported", snapshot.schema_version);
    }
    QUILLORA_TRY(const auto device, sync_device_id());
    if (!device) return Error("enroll a device identity before loading a snapshot");
    // Reads and then writes, as a page does: the write lock is taken at once.
    QUILLORA_TRY(Transaction transaction,
                 Transaction::begin(connection_, TransactionMode::Immediate));
    QUILLORA_TRY(const sync::State* old_state, cached_sync_state());
    const std::uint64_t old_counter = old_state->version.get(*device);

    sync::State& state = snapshot.state;
    QUILLORA_CHECK(for_each_row(
        connection_, "SELECT op_json FROM sync_outbox ORDER BY seq LIMIT ?1",
        [&](const sqlite::Statement& row) -> Status {
            QUILLORA_TRY(auto text, row.get<std::string>(0));
            QUILLORA_TRY(const sync::Op op, sync::read_op_json(text));
            auto outcome = state.apply(op);
            if (!outcome) {
                return Error::format("snapshot cannot absorb local operation: {}",
                                     outcome.error().debug_text());
            }
            return Ok{};
        },
        kSnapshotOutboxLimit));
    if (state.version.get(*device) < old_counter) {
        return Error("snapshot would lose local operations; refusing to load it");
    }

    // The stored state takes the snapshot's over, and is what gets projected.
    QUILLORA_CHECK(save_sync_state(std::move(state)));
    QUILLORA_CHECK(set_sync_meta_value(sync_meta::cursor, std::to_string(snapshot.cursor)));
    QUILLORA_TRY(const sync::State* saved, cached_sync_state());
    QUILLORA_CHECK(apply_snapshot_state(*saved));
    return transaction.commit();
}

Result<std::vector<outbox::ShowToFetch>> Store::shows_to_fetch() {
    std::vector<outbox::ShowToFetch> shows;
    QUILLORA_TRY(const auto device, sync_device_id());
    if (!device) return shows;
    QUILLORA_TRY(const sync::State* state, cached_sync_state());
    QUILLORA_TRY(auto lookup,
                 connection_.prepare("SELECT id FROM subscriptions WHERE sync_id = ?1"));
    for (auto& [show, title] : state->subscriptions()) {
        lookup.reset();
        QUILLORA_CHECK(lookup.bind(1, show));
        QUILLORA_TRY(const bool found, lookup.step());
        if (!found) shows.push_back({std::move(show), std::move(title)});
    }
    return shows;
}

}  // namespace quillora::core
