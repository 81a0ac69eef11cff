// Merging what the sync server sends: pulled pages of operations, whose operations may arrive
// before those they depend on, and whole snapshots of the merged state. Each call projects what it
// merged into the library tables in its own transaction, so that the tables never lag behind the
// stored state.

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "outbox/snapshot_unsubscribes.hpp"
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

// The operations that wait for their predecessors: the rows of sync_pending kept from earlier
// pages and the operations of the page in hand. A device's operations apply strictly in seq
// order, so of each device only the one right after the state's counter can be ready: the merge
// asks for that one alone, and a stored row is read (and deleted once merged) only when its turn
// comes. Neither the table nor the page is walked whole per merged operation, so that a long chain
// merges in time linear in its length. The devices with stored rows are read once at the start;
// the table is asked about those alone, so that a page of many devices that wait for nothing
// stored costs no statement per device.
class Waiting {
  public:
    static Result<Waiting> open(sqlite::Connection& db) {
        QUILLORA_TRY(auto find,
                     db.prepare("SELECT op_json FROM sync_pending WHERE device = ?1 AND seq = ?2"));
        QUILLORA_TRY(auto remove,
                     db.prepare("DELETE FROM sync_pending WHERE device = ?1 AND seq = ?2"));
        QUILLORA_TRY(auto drop,
                     db.prepare("DELETE FROM sync_pending WHERE device = ?1 AND seq <= ?2"));
        Waiting waiting(db, std::move(find), std::move(remove), std::move(drop));
        QUILLORA_TRY(waiting.stored_, stored_devices(db));
        return waiting;
    }

    // Whether the operation waits already, in the table or from earlier in the page.
    Result<bool> holds(const sync::Dot& dot) {
        if (page_.contains(dot)) return true;
        if (!stored_.contains(dot.device)) return false;
        QUILLORA_CHECK(find_.bind_all(dot.device, stored_seq(dot.seq)));
        auto found = find_.step();
        find_.reset();
        return found;
    }

    void add(sync::Op op) {
        sync::Dot dot = op.dot();
        page_.insert_or_assign(std::move(dot), std::move(op));
    }

    // Every device with a waiting operation, each once.
    std::set<std::string> devices() const {
        std::set<std::string> devices(stored_.begin(), stored_.end());
        for (const auto& [dot, op] : page_)
            devices.insert(dot.device);
        return devices;
    }

    // Drops the stored operations of `device` that the state holds already (a snapshot or a
    // local change brought them): they would come back as already applied. Deleted by write().
    void drop_merged(const std::string& device, std::uint64_t counter) {
        if (stored_.contains(device)) dropped_.emplace_back(device, counter);
    }

    // The waiting operation `dot`, taken out; none when it has not arrived. A stored row that
    // does not read fails with the reader's error; a stored row taken is deleted by write().
    Result<std::optional<sync::Op>> take(const sync::Dot& dot) {
        if (auto node = page_.extract(dot))
            return std::optional<sync::Op>(std::move(node.mapped()));
        if (!stored_.contains(dot.device)) return std::optional<sync::Op>();
        QUILLORA_CHECK(find_.bind_all(dot.device, stored_seq(dot.seq)));
        auto found = find_.step();
        Result<sync::Op> op = Error("no such waiting operation");
        if (found && *found) {
            auto text = find_.get<std::string_view>(0);
            op = text ? sync::read_op_json(*text) : Result<sync::Op>(std::move(text).error());
        }
        find_.reset();
        if (!found) return std::move(found).error();
        if (!*found) return std::optional<sync::Op>();
        if (!op) return std::move(op).error();
        taken_.push_back(dot);
        return std::optional<sync::Op>(std::move(op).value());
    }

    // Deletes the stored rows dropped and taken, and stores the operations taken in or out that
    // still wait; gives how many wait in all. The merge before it only reads.
    Result<std::size_t> write() {
        for (const auto& [device, counter] : dropped_) {
            QUILLORA_CHECK(drop_.bind_all(device, stored_seq(counter)));
            QUILLORA_CHECK(drop_.run());
        }
        for (const sync::Dot& dot : taken_) {
            QUILLORA_CHECK(remove_.bind_all(dot.device, stored_seq(dot.seq)));
            QUILLORA_CHECK(remove_.run());
        }
        dropped_.clear();
        taken_.clear();
        if (!page_.empty()) {
            QUILLORA_TRY(auto insert, db_.prepare("INSERT INTO sync_pending (device, seq, op_json) "
                                                  "VALUES (?1, ?2, ?3)"));
            for (const auto& [dot, op] : page_) {
                QUILLORA_CHECK(
                    insert.bind_all(dot.device, stored_seq(dot.seq), sync::op_to_json(op)));
                QUILLORA_CHECK(insert.run());
            }
            page_.clear();
        }
        QUILLORA_TRY(const auto count,
                     query_first<int64_t>(db_, "SELECT count(*) FROM sync_pending"));
        return static_cast<std::size_t>(count.value_or(0));
    }

  private:
    Waiting(sqlite::Connection& db, sqlite::Statement find, sqlite::Statement remove,
            sqlite::Statement drop)
        : db_(db), find_(std::move(find)), remove_(std::move(remove)), drop_(std::move(drop)) {}

    // The devices of the stored rows, each once: one index probe per device instead of a walk
    // over every row.
    static Result<std::set<std::string, std::less<>>> stored_devices(sqlite::Connection& db) {
        std::set<std::string, std::less<>> devices;
        QUILLORA_TRY(auto after,
                     db.prepare("SELECT min(device) FROM sync_pending WHERE device > ?1"));
        QUILLORA_TRY(auto device, query_text(db, "SELECT min(device) FROM sync_pending"));
        while (device) {
            QUILLORA_CHECK(after.bind(1, *device));
            QUILLORA_TRY(const bool row, after.step());
            std::optional<std::string> next;
            if (row) {
                QUILLORA_TRY(next, after.get<std::optional<std::string>>(0));
            }
            after.reset();
            devices.insert(std::move(*device));
            device = std::move(next);
        }
        return devices;
    }

    sqlite::Connection& db_;
    std::map<sync::Dot, sync::Op> page_;  // by device (bytewise), then seq
    // Devices with rows in the table when the merge began; rows are stored only by write().
    std::set<std::string, std::less<>> stored_;
    // Stored rows to delete: of a device up to a counter, and one by one.
    std::vector<std::pair<std::string, std::uint64_t>> dropped_;
    std::vector<sync::Dot> taken_;
    sqlite::Statement find_;
    sqlite::Statement remove_;
    sqlite::Statement drop_;
};

// What an operation waits for: the first operation that its author had merged and the state
// lacks, and the place of that operation's device in the operation's context.
struct Missing {
    sync::Dot dot;
    std::size_t entry = 0;
};

// The first operation that `op`'s author had merged and the state lacks, looking at the entries
// of its context from `from` on: those before were found merged already, and the state only
// grows. So a context is read once in all, however many of its devices the operation waits for.
std::optional<Missing> first_missing(const sync::VersionVector& version, const sync::Op& op,
                                     std::size_t from) {
    const auto& entries = op.context.entries();
    for (std::size_t i = from; i < entries.size(); ++i) {
        const auto& [device, counter] = entries[i];
        if (version.get(device) < counter) return Missing{sync::Dot{device, counter}, i};
    }
    return std::nullopt;
}

// The devices of waiting operations that the merged version does not name yet, given their place
// in it at once, with a counter of 0, for the time of a merge. Merging an operation of a new
// device would otherwise insert it into the sorted version, moving every entry after it: one such
// insertion per device makes a page of many new devices quadratic. A counter of 0 reads as an
// absent device everywhere; the places of those still at 0 when the merge ends are taken out
// again, so the version is what merging without them gives.
class NewDevicePlaces {
  public:
    NewDevicePlaces(sync::VersionVector& version, const std::set<std::string>& devices)
        : version_(version) {
        std::vector<sync::VersionVector::Entry> entries;
        for (const std::string& device : devices) {
            if (version.get(device) == 0 && !is_named(version, device)) {
                added_.insert(device);
                entries.emplace_back(device, 0);
            }
        }
        if (added_.empty()) return;
        // The version's own entries come last, so that theirs count.
        entries.insert(entries.end(), version.entries().begin(), version.entries().end());
        version = sync::VersionVector::from_entries(std::move(entries));
    }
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

  private:
    // Whether the version has an entry of `device`, of any counter (its entries are sorted).
    static bool is_named(const sync::VersionVector& version, const std::string& device) {
        const auto& entries = version.entries();
        const auto found = std::lower_bound(entries.begin(), entries.end(), device,
                                            [](const auto& entry, const std::string& d) {
                                                return sync::compare_text(entry.first, d) < 0;
                                            });
        return found != entries.end() && found->first == device;
    }

    sync::VersionVector& version_;
    std::set<std::string> added_;
};

// Merges every waiting operation that is or becomes ready, in rounds: a round applies, in key
// order, the operations that were ready against the state as it stood when the round began. An
// operation that is not ready is filed under the first operation it waits for and looked at again
// when that one is merged, so it is looked at once per operation it waits for, each time from
// the context entry where the last look stopped. Gives the
// operations that changed the state (every outcome but "already applied"), in the order they were
// applied.
Result<std::vector<sync::Op>> apply_ready(sync::State& state, Waiting& waiting) {
    std::vector<sync::Op> applied;
    // Awaited operation -> the devices whose next operation waits for it, each with the context
    // entry of the awaited one.
    std::map<sync::Dot, std::vector<std::pair<std::string, std::size_t>>> blocked;
    std::vector<sync::Op> round;
    std::vector<sync::Op> next_round;

    // Looks at the one operation of `device` that can be ready next, whose context entries before
    // `from` are merged already.
    const auto consider = [&](const std::string& device, std::size_t from) -> Status {
        QUILLORA_TRY(auto op, waiting.take({device, state.version.get(device) + 1}));
        if (!op) return Ok{};
        if (auto missing = first_missing(state.version, *op, from)) {
            blocked[std::move(missing->dot)].emplace_back(device, missing->entry);
            waiting.add(std::move(*op));
        } else {
            next_round.push_back(std::move(*op));
        }
        return Ok{};
    };

    const std::set<std::string> devices = waiting.devices();
    const NewDevicePlaces places(state.version, devices);
    for (const std::string& device : devices) {
        waiting.drop_merged(device, state.version.get(device));
        QUILLORA_CHECK(consider(device, 0));
    }
    while (!next_round.empty()) {
        round.swap(next_round);
        next_round.clear();
        std::sort(round.begin(), round.end(),
                  [](const sync::Op& a, const sync::Op& b) { return a.dot() < b.dot(); });
        for (sync::Op& op : round) {
            auto outcome = state.apply(op);
            if (!outcome) {
                return Error::format("applying pulled operation failed: {}",
                                     outcome.error().debug_text());
            }
            sync::Dot dot = op.dot();
            if (*outcome != sync::ApplyOutcome::AlreadyApplied) applied.push_back(std::move(op));
            if (auto node = blocked.extract(dot)) {
                for (const auto& [device, entry] : node.mapped())
                    QUILLORA_CHECK(consider(device, entry + 1));
            }
            QUILLORA_CHECK(consider(dot.device, 0));
        }
        round.clear();
    }
    return applied;
}

// A page merged into the connection's copy of the state, with nothing written yet: the
// operations that changed the state in the order they were applied, the counts, and the waiting
// operations to delete and store.
struct MergedPage {
    std::vector<sync::Op> applied;
    RemoteApplyCounts counts;
    Waiting waiting;
};

// Merges `ops` into `state`; only reads the library.
Result<MergedPage> merge_page(sqlite::Connection& db, sync::State& state,
                              const std::vector<sync::Op>& ops) {
    QUILLORA_TRY(Waiting waiting, Waiting::open(db));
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
    QUILLORA_TRY(std::vector<sync::Op> applied, apply_ready(state, waiting));
    counts.applied = applied.size();
    return MergedPage{std::move(applied), counts, std::move(waiting)};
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
    // another connection commit in between, the merge may rest on what that changed: it is done
    // again with the write lock held, which the write then keeps.
    sync::State* state = nullptr;
    std::optional<MergedPage> merged;
    {
        QUILLORA_TRY(Transaction reading,
                     Transaction::begin(connection_, TransactionMode::Deferred));
        QUILLORA_TRY(state, cached_sync_state());
        QUILLORA_TRY(MergedPage page, merge_page(connection_, *state, ops));
        merged.emplace(std::move(page));
        QUILLORA_CHECK(reading.commit());
    }
    // The write lock is taken at once, so that a write of another connection between the check
    // below and the writes makes it wait instead of failing as "locked".
    QUILLORA_TRY(Transaction transaction,
                 Transaction::begin(connection_, TransactionMode::Immediate));
    QUILLORA_TRY(const bool unchanged, sync_state_unchanged());
    if (!unchanged) {
        merged.reset();
        forget_sync_state();
        QUILLORA_TRY(state, cached_sync_state());
        QUILLORA_TRY(MergedPage page, merge_page(connection_, *state, ops));
        merged.emplace(std::move(page));
    }

    RemoteApplyCounts counts = merged->counts;
    QUILLORA_TRY(counts.pending, merged->waiting.write());
    QUILLORA_CHECK(append_merged_operations(merged->applied));
    if (next_cursor > stored_cursor) {
        QUILLORA_CHECK(set_sync_meta_value(sync_meta::cursor, std::to_string(next_cursor)));
    }
    QUILLORA_CHECK(apply_remote_state(*state, merged->applied));
    QUILLORA_CHECK(transaction.commit());
    guard.committed = true;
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

    // The shows the snapshot ended, told from the state the library held before it goes.
    const std::vector<sync::Op> unsubscribes = snapshot_unsubscribes(*old_state, state);

    // The stored state takes the snapshot's over, and is what gets projected.
    QUILLORA_CHECK(save_sync_state(std::move(state)));
    QUILLORA_CHECK(set_sync_meta_value(sync_meta::cursor, std::to_string(snapshot.cursor)));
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
