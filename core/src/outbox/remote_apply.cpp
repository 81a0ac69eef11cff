// Merging what the sync server sends: pulled pages of operations, whose operations may arrive
// before those they depend on, and whole snapshots of the merged state. Each call projects what it
// merged into the library tables in its own transaction, so that the tables never lag behind the
// stored state.

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>

#include "outbox/snapshot_unsubscribes.hpp"
#include "quillora/base/memory.hpp"
#include "quillora/core/outbox/outbox.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/sync/op_json.hpp"
#include "quillora/sync/state_undo.hpp"
#include "sqlite/unsynced_commits.hpp"
#include "store/query.hpp"

namespace quillora::core {
namespace {

using sqlite::Transaction;
using sqlite::TransactionMode;

// Outbox operations a snapshot load re-applies at most.
constexpr int64_t kSnapshotOutboxLimit = 100000;

// How many times a pulled page is merged outside the write lock before it is merged holding it,
// when other connections keep committing in between.
constexpr int kUnlockedMerges = 3;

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

int64_t stored_seq(std::uint64_t seq) {
    return static_cast<int64_t>(std::min<std::uint64_t>(seq, std::numeric_limits<int64_t>::max()));
}

// Operations that may wait at most. An operation waits only for one that the server sent before
// it, so those left waiting when more than this wait are ones whose predecessors the server will
// never send (a device restored from a copy numbers new operations again): every waiting
// operation is dropped, and the next pass loads a snapshot, which holds whatever of them the
// server could merge.
constexpr std::uint64_t kWaitingLimit = 50000;

// What a merge looked at, for the cost a test holds to the page: operations considered, context
// entries read, stored rows read and version entries laid out.
struct Visits {
    std::uint64_t count = 0;
};

// The operations that wait for their predecessors: the rows of sync_pending kept from earlier
// pages and the operations of the page in hand. Each stored row names the first operation it
// waits for (awaits_device, awaits_seq), so that a merged operation finds the rows that wait for it
// by an index probe, and a row is read only when what it waits for arrives: a page's cost is what
// the page brings, however many rows wait. A row that names nothing (stored before rows named what
// they wait for, or after the state was replaced by a snapshot, which may hold what it waited for)
// is looked at once by the next page and named then. The merge before write() only reads.
class Waiting {
  public:
    static Result<Waiting> open(sqlite::Connection& db, Visits& visits) {
        constexpr std::string_view columns = "SELECT device, seq, op_json FROM sync_pending ";
        QUILLORA_TRY(auto held,
                     db.prepare("SELECT 1 FROM sync_pending WHERE device = ?1 AND seq = ?2"));
        QUILLORA_TRY(auto awaiting,
                     db.prepare(std::string(columns) +
                                "WHERE awaits_device = ?1 AND awaits_seq = ?2 ORDER BY 1, 2"));
        Waiting waiting(db, visits, std::move(held), std::move(awaiting));
        return waiting;
    }

    // Whether the operation waits already, in the table or from earlier in the page.
    Result<bool> holds(const sync::Dot& dot) {
        ++visits_.count;
        if (page_.contains(dot)) return true;
        QUILLORA_CHECK(held_.bind_all(dot.device, stored_seq(dot.seq)));
        auto found = held_.step();
        held_.reset();
        return found;
    }

    void add(sync::Op op) {
        sync::Dot dot = op.dot();
        page_.insert_or_assign(std::move(dot), std::move(op));
    }

    // The page's operations, taken out in key order.
    std::vector<sync::Op> take_page() {
        std::vector<sync::Op> ops;
        ops.reserve(page_.size());
        for (auto& [dot, op] : page_)
            ops.push_back(std::move(op));
        page_.clear();
        return ops;
    }

    // The stored rows that name nothing they wait for, taken out.
    Result<std::vector<sync::Op>> take_unnamed() {
        return take(
            "SELECT device, seq, op_json FROM sync_pending WHERE awaits_device IS NULL "
            "ORDER BY 1, 2");
    }

    // The stored rows that wait for `dot`, taken out.
    Result<std::vector<sync::Op>> take_awaiting(const sync::Dot& dot) {
        QUILLORA_CHECK(awaiting_.bind_all(dot.device, stored_seq(dot.seq)));
        auto ops = read_rows(awaiting_);
        awaiting_.reset();
        return ops;
    }

    // The stored rows that wait for an operation of `device` up to `counter`, taken out: this
    // device's own counter moves with its local changes, which wake no row.
    Result<std::vector<sync::Op>> take_awaiting_up_to(const std::string& device,
                                                      std::uint64_t counter) {
        QUILLORA_TRY(auto query, db_.prepare("SELECT device, seq, op_json FROM sync_pending "
                                             "WHERE awaits_device = ?1 AND awaits_seq <= ?2 "
                                             "ORDER BY 1, 2"));
        QUILLORA_CHECK(query.bind_all(device, stored_seq(counter)));
        return read_rows(query);
    }

    // `op` waits on for `awaited`.
    void keep(sync::Op op, const sync::Dot& awaited) { kept_.push_back({std::move(op), awaited}); }

    // Deletes the stored rows taken that no longer wait, names what the others wait for, stores
    // the page's operations that wait, and holds the table to its bound; gives how many wait.
    Result<std::uint64_t> write() {
        QUILLORA_TRY(std::uint64_t count, stored_count());
        QUILLORA_TRY(auto name, db_.prepare("UPDATE sync_pending SET awaits_device = ?3, "
                                            "awaits_seq = ?4 WHERE device = ?1 AND seq = ?2"));
        QUILLORA_TRY(auto insert,
                     db_.prepare("INSERT INTO sync_pending (device, seq, op_json, awaits_device, "
                                 "awaits_seq) VALUES (?1, ?2, ?3, ?4, ?5)"));
        for (const auto& [op, awaited] : kept_) {
            if (taken_.erase(op.dot()) > 0) {
                QUILLORA_CHECK(name.bind_all(op.device, stored_seq(op.seq), awaited.device,
                                             stored_seq(awaited.seq)));
                QUILLORA_CHECK(name.run());
            } else {
                QUILLORA_CHECK(insert.bind_all(op.device, stored_seq(op.seq), sync::op_to_json(op),
                                               awaited.device, stored_seq(awaited.seq)));
                QUILLORA_CHECK(insert.run());
                ++count;
            }
        }
        QUILLORA_TRY(auto remove,
                     db_.prepare("DELETE FROM sync_pending WHERE device = ?1 AND seq = ?2"));
        for (const sync::Dot& dot : taken_) {
            QUILLORA_CHECK(remove.bind_all(dot.device, stored_seq(dot.seq)));
            QUILLORA_CHECK(remove.run());
            count -= std::min<std::uint64_t>(count, 1);
        }
        kept_.clear();
        taken_.clear();
        if (count > kWaitingLimit) {
            QUILLORA_CHECK(db_.execute("DELETE FROM sync_pending"));
            QUILLORA_CHECK(db_.execute(kUpsertMeta, sync_meta::snapshot_wanted, "1"));
            count = 0;
        }
        QUILLORA_CHECK(db_.execute(kUpsertMeta, sync_meta::pending_count, std::to_string(count)));
        return count;
    }

  private:
    static constexpr std::string_view kUpsertMeta =
        "INSERT INTO sync_meta (key, value) VALUES (?1, ?2) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

    Waiting(sqlite::Connection& db, Visits& visits, sqlite::Statement held,
            sqlite::Statement awaiting)
        : db_(db), visits_(visits), held_(std::move(held)), awaiting_(std::move(awaiting)) {}

    Result<std::vector<sync::Op>> take(std::string_view sql) {
        QUILLORA_TRY(auto query, db_.prepare(sql));
        return read_rows(query);
    }

    // The rows of a query of (device, seq, op_json), read as operations and marked taken; a row
    // that does not read fails with the reader's error.
    Result<std::vector<sync::Op>> read_rows(sqlite::Statement& query) {
        std::vector<sync::Op> ops;
        while (true) {
            QUILLORA_TRY(const bool row, query.step());
            if (!row) break;
            ++visits_.count;
            QUILLORA_TRY(auto text, query.get<std::string_view>(2));
            QUILLORA_TRY(sync::Op op, sync::read_op_json(text));
            // The row's own key is what is deleted or named, whatever its text says.
            QUILLORA_TRY(auto device, query.get<std::string>(0));
            QUILLORA_TRY(const int64_t seq, query.get<int64_t>(1));
            taken_.insert(sync::Dot{std::move(device), static_cast<std::uint64_t>(seq)});
            ops.push_back(std::move(op));
        }
        return ops;
    }

    // How many rows wait, as kept beside the table; counted once where nothing is kept.
    Result<std::uint64_t> stored_count() {
        QUILLORA_TRY(auto kept, query_text(db_, "SELECT value FROM sync_meta WHERE key = ?1",
                                           sync_meta::pending_count));
        std::uint64_t count = 0;
        if (kept) {
            const auto [end, error] =
                std::from_chars(kept->data(), kept->data() + kept->size(), count);
            if (error == std::errc() && end == kept->data() + kept->size()) return count;
        }
        QUILLORA_TRY(const auto counted,
                     query_first<int64_t>(db_, "SELECT count(*) FROM sync_pending"));
        return static_cast<std::uint64_t>(counted.value_or(0));
    }

    sqlite::Connection& db_;
    Visits& visits_;
    std::map<sync::Dot, sync::Op> page_;  // by device (bytewise), then seq
    // Stored rows taken out by the merge: deleted unless kept.
    std::set<sync::Dot> taken_;
    std::vector<std::pair<sync::Op, sync::Dot>> kept_;
    sqlite::Statement held_;
    sqlite::Statement awaiting_;
};

// What an operation waits for: the first operation that its author had merged and the state
// lacks, and the place of that operation's device in the operation's context.
struct Missing {
    sync::Dot dot;
    std::size_t entry = 0;
};

// The first operation that `op`'s author had merged and the state lacks, looking at the entries
// of its context from `from` on: those before were found merged already, and the state only
// grows. So a context is read once in all, however many of its devices the operation waits for
// while it is in memory.
std::optional<Missing> first_missing(const sync::VersionVector& version, const sync::Op& op,
                                     std::size_t from, Visits& visits) {
    const auto& entries = op.context.entries();
    for (std::size_t i = from; i < entries.size(); ++i) {
        ++visits.count;
        const auto& [device, counter] = entries[i];
        if (version.get(device) < counter) return Missing{sync::Dot{device, counter}, i};
    }
    return std::nullopt;
}

// Whether the version has an entry of `device`, of any counter (its entries are sorted).
bool is_named(const sync::VersionVector& version, const std::string& device) {
    const auto& entries = version.entries();
    const auto found = std::lower_bound(entries.begin(), entries.end(), device,
                                        [](const auto& entry, const std::string& d) {
                                            return sync::compare_text(entry.first, d) < 0;
                                        });
    return found != entries.end() && found->first == device;
}

// The devices of operations about to merge that the merged version does not name yet, given their
// place in it at once, with a counter of 0, for the time of a merge. Merging an operation of a new
// device would otherwise insert it into the sorted version, moving every entry after it: one such
// insertion per device makes a page of many new devices quadratic. A counter of 0 reads as an
// absent device everywhere; the places of those still at 0 when the merge ends are taken out
// again, so the version is what merging without them gives.
class NewDevicePlaces {
  public:
    NewDevicePlaces(sync::VersionVector& version, Visits& visits)
        : version_(version), visits_(visits) {}
    NewDevicePlaces(const NewDevicePlaces&) = delete;
    NewDevicePlaces& operator=(const NewDevicePlaces&) = delete;
    ~NewDevicePlaces() {
        if (added_.empty()) return;
        std::vector<sync::VersionVector::Entry> kept;
        kept.reserve(version_.size());
        for (const auto& entry : version_.entries()) {
            if (entry.second != 0 || !added_.contains(entry.first)) kept.push_back(entry);
        }
        version_ = sync::VersionVector::from_entries(std::move(kept));
    }

    // Places the devices of `ops` that the version lacks, all in one pass over the version.
    void place(const std::vector<sync::Op>& ops) {
        std::vector<sync::VersionVector::Entry> entries;
        for (const sync::Op& op : ops) {
            if (version_.get(op.device) == 0 && !added_.contains(op.device) &&
                !is_named(version_, op.device)) {
                added_.insert(op.device);
                entries.emplace_back(op.device, 0);
            }
        }
        if (entries.empty()) return;
        visits_.count += version_.size() + entries.size();
        // The version's own entries come last, so that theirs count.
        entries.insert(entries.end(), version_.entries().begin(), version_.entries().end());
        version_ = sync::VersionVector::from_entries(std::move(entries));
    }

  private:
    sync::VersionVector& version_;
    Visits& visits_;
    std::set<std::string> added_;
};

// Merges every waiting operation that is or becomes ready, in rounds: a round applies, in key
// order, the operations that were ready against the state as it stood when the round began. An
// operation that is not ready is filed under the first operation it waits for and looked at again
// when that one is merged, each time from the context entry where the last look stopped; what
// still waits at the end is stored with the operation it waits for. Gives the operations that
// changed the state (every outcome but "already applied"), in the order they were applied. What
// the merge could change is noted in `undo` as it stood before.
Result<std::vector<sync::Op>> apply_ready(sync::State& state, Waiting& waiting,
                                          const std::optional<std::string>& self,
                                          sync::StateUndo& undo, Visits& visits) {
    std::vector<sync::Op> applied;
    // Awaited operation -> the operations that wait for it, each with the context entry of the
    // awaited one.
    std::map<sync::Dot, std::vector<std::pair<sync::Op, std::size_t>>> blocked;
    std::vector<sync::Op> round;
    std::vector<sync::Op> next_round;

    // Looks at `op`, whose context entries before `from` are merged already.
    const auto consider = [&](sync::Op op, std::size_t from) {
        ++visits.count;
        if (!state.version.covers(op.device, op.seq)) {
            if (auto missing = first_missing(state.version, op, from, visits)) {
                blocked[std::move(missing->dot)].emplace_back(std::move(op), missing->entry);
                return;
            }
        }
        // Ready, or merged already: it comes back as already applied and goes.
        next_round.push_back(std::move(op));
    };

    for (sync::Op& op : waiting.take_page())
        consider(std::move(op), 0);
    QUILLORA_TRY(auto unnamed, waiting.take_unnamed());
    for (sync::Op& op : unnamed)
        consider(std::move(op), 0);
    if (self) {
        QUILLORA_TRY(auto own, waiting.take_awaiting_up_to(*self, state.version.get(*self)));
        for (sync::Op& op : own)
            consider(std::move(op), 0);
    }

    NewDevicePlaces places(state.version, visits);
    while (!next_round.empty()) {
        round.swap(next_round);
        next_round.clear();
        std::sort(round.begin(), round.end(),
                  [](const sync::Op& a, const sync::Op& b) { return a.dot() < b.dot(); });
        // Noted before the round's devices get their places and any of it is applied.
        for (const sync::Op& op : round)
            undo.note(state, op);
        places.place(round);
        for (sync::Op& op : round) {
            // An operation of a device the version lacks moves every entry after its place.
            if (!is_named(state.version, op.device)) visits.count += state.version.size();
            auto outcome = state.apply(op);
            if (!outcome) {
                return Error::format("applying pulled operation failed: {}",
                                     outcome.error().debug_text());
            }
            if (*outcome == sync::ApplyOutcome::AlreadyApplied) continue;
            sync::Dot dot = op.dot();
            applied.push_back(std::move(op));
            if (auto node = blocked.extract(dot)) {
                for (auto& [waiter, entry] : node.mapped())
                    consider(std::move(waiter), entry + 1);
            }
            QUILLORA_TRY(auto stored, waiting.take_awaiting(dot));
            for (sync::Op& waiter : stored)
                consider(std::move(waiter), 0);
        }
        round.clear();
    }
    for (auto& [awaited, waiters] : blocked) {
        for (auto& [op, entry] : waiters)
            waiting.keep(std::move(op), awaited);
    }
    return applied;
}

// A page merged into the connection's copy of the state, with nothing written yet: the
// operations that changed the state in the order they were applied, the counts, and the waiting
// operations to delete and store.
struct MergedPage {
    std::vector<sync::Op> applied;
    std::vector<std::string> texts;  // of `applied`, written out before the write lock is taken
    RemoteApplyCounts counts;
    Waiting waiting;
};

// Merges `ops` into `state`, noting in `undo` what it changes; only reads the library.
Result<MergedPage> merge_page(sqlite::Connection& db, sync::State& state,
                              const std::vector<sync::Op>& ops,
                              const std::optional<std::string>& self, sync::StateUndo& undo,
                              Visits& visits) {
    QUILLORA_TRY(Waiting waiting, Waiting::open(db, visits));
    RemoteApplyCounts counts;
    for (const sync::Op& op : ops) {
        bool skip = state.version.covers(op.device, op.seq);
        if (!skip) {
            QUILLORA_TRY(skip, waiting.holds(op.dot()));
        }
        if (skip) {
            ++counts.skipped;
            continue;
        }
        waiting.add(op);
    }
    QUILLORA_TRY(std::vector<sync::Op> applied, apply_ready(state, waiting, self, undo, visits));
    counts.applied = applied.size();
    std::vector<std::string> texts;
    texts.reserve(applied.size());
    for (const sync::Op& op : applied)
        texts.push_back(sync::op_to_json(op));
    return MergedPage{std::move(applied), std::move(texts), counts, std::move(waiting)};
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
    // The merge works on this connection's copy of the state, which is forgotten unless the
    // whole call commits.
    struct ForgetUnlessCommitted {
        Store& store;
        bool committed = false;
        ~ForgetUnlessCommitted() {
            if (!committed) store.forget_sync_state();
        }
    } guard{*this};

    // The merge only reads (the merged state, the waiting operations) and works in memory, which
    // for a page naming thousands of devices takes a good part of a second: it runs under a read
    // transaction, so that the writes of other connections (the window's, the player's) need not
    // wait for it, and the write transaction after it only writes what the merge gave. Should
    // another connection commit in between, the merge may rest on what that changed: the write
    // lock is let go unwritten and the state read and merged again outside it, a few times, since
    // a person's writes every few tens of milliseconds would otherwise have most pages read and
    // merged with the lock held. The last try merges with the write lock held, which the write
    // then keeps.
    // The page's commit syncs the log once it has let the write lock go.
    const sqlite::UnsyncedCommits unsynced(connection_);
    sync::State* state = nullptr;
    std::optional<MergedPage> merged;
    Visits visits;
    // What the merge changed, with the values it replaced, put back should the merge not be
    // written: the next try then only catches up with what the other connection wrote, instead of
    // reading the whole state again, and nothing of the page counts as merged twice. It holds the
    // entries the page touched, not a copy of the state. Declared before the transaction, so that
    // it is freed after the write lock is let go.
    sync::StateUndo undo;
    std::optional<Transaction> transaction;
    for (int merges = 1;; ++merges) {
        {
            QUILLORA_TRY(Transaction reading,
                         Transaction::begin(connection_, TransactionMode::Deferred));
            QUILLORA_TRY(const auto self, sync_device_id());
            QUILLORA_TRY(state, cached_sync_state());
            undo.clear();
            QUILLORA_TRY(MergedPage page, merge_page(connection_, *state, ops, self, undo, visits));
            merged.emplace(std::move(page));
            QUILLORA_CHECK(reading.commit());
        }
        // The write lock is taken at once, so that a write of another connection between the
        // check below and the writes makes it wait instead of failing as "locked".
        QUILLORA_TRY(Transaction writing,
                     Transaction::begin(connection_, TransactionMode::Immediate));
        transaction.emplace(std::move(writing));
        QUILLORA_TRY(const bool unchanged, sync_state_unchanged());
        if (unchanged) break;
        merged.reset();
        undo.restore(*state);
        visits = Visits{};
        if (merges < kUnlockedMerges) {
            // Nothing is written yet: the rollback only lets the lock go.
            transaction.reset();
            continue;
        }
        QUILLORA_TRY(const auto self, sync_device_id());
        QUILLORA_TRY(state, cached_sync_state());
        QUILLORA_TRY(MergedPage page, merge_page(connection_, *state, ops, self, undo, visits));
        merged.emplace(std::move(page));
        break;
    }

    RemoteApplyCounts counts = merged->counts;
    QUILLORA_TRY(counts.pending, merged->waiting.write());
    QUILLORA_CHECK(append_merged_operations(std::move(merged->texts)));
    if (next_cursor > stored_cursor) {
        QUILLORA_CHECK(set_sync_meta_value(sync_meta::cursor, std::to_string(next_cursor)));
    }
    QUILLORA_CHECK(apply_remote_state(*state, merged->applied));
    QUILLORA_CHECK(transaction->commit());
    guard.committed = true;
    last_merge_visits_ = visits.count;
    return counts;
}

namespace {

// A snapshot rewrites flags all over the episodes table, and its merged state is written as a
// whole: tens of thousands of pages change in its one transaction, more than the connection's
// usual cache holds, so that changed pages spilled into the log were read back for the next
// change of the same page. While it loads, the cache may hold 64 MiB; when it ends the cache is
// brought back to its usual size and the memory handed back.
class LargerCacheWhileLoading {
  public:
    explicit LargerCacheWhileLoading(sqlite::Connection& db) : db_(db) {
        (void)db_.execute_batch("PRAGMA cache_size = -65536");
    }
    LargerCacheWhileLoading(const LargerCacheWhileLoading&) = delete;
    LargerCacheWhileLoading& operator=(const LargerCacheWhileLoading&) = delete;
    ~LargerCacheWhileLoading() {
        // The size every connection of the store opens with (store.cpp).
        (void)db_.execute_batch("PRAGMA cache_size = -16384");
        base::release_free_memory();
    }

  private:
    sqlite::Connection& db_;
};

}  // namespace

Status Store::load_sync_snapshot(sync::Snapshot snapshot) {
    if (snapshot.schema_version > sync::Op::current_schema_version) {
        return Error::format("snapshot schema {} is newer than supported", snapshot.schema_version);
    }
    QUILLORA_TRY(const auto device, sync_device_id());
    if (!device) return Error("enroll a device identity before loading a snapshot");
    LargerCacheWhileLoading larger_cache(connection_);
    // Reads and then writes, as a page does: the write lock is taken at once. The writes within
    // it take no savepoints of their own, which would copy each page of the state's row and of
    // the episodes they change aside first; any of them that fails fails the load, whose
    // transaction is then rolled back whole.
    QUILLORA_TRY(
        Transaction transaction,
        Transaction::begin(connection_, TransactionMode::Immediate, sqlite::Nesting::Joined));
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

    // The shows the snapshot ended, told from the state the library held before it goes.
    const std::vector<sync::Op> unsubscribes = snapshot_unsubscribes(*old_state, state);

    // The stored state takes the snapshot's over, and is what gets projected.
    QUILLORA_CHECK(save_sync_state(std::move(state)));
    QUILLORA_CHECK(set_sync_meta_value(sync_meta::cursor, std::to_string(snapshot.cursor)));
    QUILLORA_CHECK(
        connection_.execute("DELETE FROM sync_meta WHERE key = ?1", sync_meta::snapshot_wanted));
    QUILLORA_TRY(const sync::State* saved, cached_sync_state());
    QUILLORA_CHECK(apply_remote_state(*saved, unsubscribes));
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
