#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "outbox/amendment.hpp"
#include "outbox/handed.hpp"
#include "quillora/base/uuid.hpp"
#include "quillora/core/outbox/outbox.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/sync/op_json.hpp"
#include "quillora/sync/state_json.hpp"
#include "sqlite/unsynced_commits.hpp"
#include "store/query.hpp"

namespace quillora::core {

// The merged state is stored as a snapshot plus a tail. The "state" row of sync_meta holds a
// compact State JSON, and the tail is what was merged since: this device's outbox operations above
// the row's own counter for the device, and other devices' operations merged from pulled pages
// (sync_state_tail), each kept with this device's counter at the moment it was merged
// (`after_seq`). The merged state is the row with the tail applied in the order it was merged: an
// own operation `seq` sorts as (seq, 0), a merged one as (after_seq, its id), so every merged
// operation comes after the own operations made before it and before those made after it.
// A merged operation that the row holds already applies as "already applied", so a tail row left
// beside a row that took it in changes nothing.
//
// A large library's row runs to megabytes, so a local change or a pulled page only appends rows.
// The row is written again (folded) by the program's background work, in a step of its own
// (fold_sync_state_tail), once the tail passes its bound (tail_is_full): the JSON is written out
// before the write lock is taken and stored only if nothing changed meanwhile. A person's own
// change folds only when the tail has grown far past its bound, when no background work has
// folded for a long time. A caller that saves a whole state (a snapshot loaded) writes the row
// too.
//
// An acknowledged own operation leaves the outbox but not the tail: unless the row holds it, it
// moves to sync_state_tail with `after_seq` one below its own seq, which sorts it where it stood.
//
// Each write of the row also stores a new random "state_generation", so that a reader can tell
// whether the row changed without reading it, and a fold record ("state_fold"): the generation
// written, the one folded from, the row's counter for this device before and after, the last
// merged row it took in and the row's size. A fold deletes only the merged rows that the row
// before it held already, so a reader that kept the state of the generation folded from still
// finds every row it lacks: it catches up as before and takes the new row's place in the tail,
// without reading the row. For the same reason an acknowledgement keeps (moved to the merged
// rows) the own operations above the counter of the row before the last fold. Readers skip the
// merged rows the row holds: those up to the last one it took in, and own operations moved there
// whose seq the row's counter covers. A row written by a build that keeps no fold record leaves
// the record of an older generation, which is then not trusted: such a row is read with every
// merged row after it, which applies the same.
//
// The connection keeps the merged state it last read or wrote, with the row's generation and the
// texts of the tail operations it applied, and trusts it while nothing can have changed them:
// - no other connection has committed since (the database's data_version is unchanged), and
// - none of this connection's own writes has been rolled back: each write also sets a token in a
//   temporary table, which rolls back with it, so a token other than the last one written shows
//   the rollback.
// Otherwise it reads the generation and the tail. While the generation is the kept one (or the
// fold record says the row was folded from it) and the kept tail is still the start of the stored
// one, only new tail operations are applied, and a tail operation rewritten in place (a checkpoint
// amended) is laid over the kept state; anything else reads the row afresh.
namespace {

// One operation of the tail: an outbox row (`merged_id` 0) or a row of sync_state_tail. Tail
// rows sort by (seq, merged_id).
struct TailRow {
    std::int64_t seq = 0;  // the outbox seq, or the after_seq of a merged operation
    std::int64_t merged_id = 0;
    std::string text;

    bool is_own() const { return merged_id == 0; }
    bool same_place(const TailRow& other) const {
        return seq == other.seq && merged_id == other.merged_id;
    }
};

}  // namespace

struct Store::SyncStateCache {
    bool valid = false;
    sync::State state;  // the row with the tail applied
    std::optional<std::string> generation;
    std::optional<std::string> device;  // whose operations make the tail; none while sync is off
    std::uint64_t row_counter = 0;      // the device's counter in the row
    // The device's counter in the row before the last fold: own operations above it are kept
    // when acknowledged, for readers of that row.
    std::uint64_t base_counter = 0;
    std::int64_t row_through = 0;  // the last merged row the row holds
    std::size_t row_bytes = 0;     // the size of the row's JSON
    std::vector<TailRow> tail;     // in merge order
    std::int64_t data_version = 0;
    std::uint64_t write_token = 0;  // the token of this connection's last write; 0: none
    std::uint64_t tokens_issued = 0;
};

namespace {

// The tail's bound. A reader that reads the row afresh also reads and applies the tail, and the
// change that passes the bound pays for writing the whole row. The tail may grow to
// kTailLimit operations whatever the row's size, and beyond that while its text stays under a
// kRowShare-th of the row's: then a fresh read spends at most about that share more than the
// row's own parse, and a large library writes its row once per that many megabytes of changes
// instead of every few pages.
constexpr std::size_t kTailLimit = 256;
constexpr std::size_t kRowShare = 8;
// A person's change folds the tail only once it is this many times past its bound.
constexpr std::size_t kPersonFoldFactor = 4;
// How many times the background fold writes the JSON out before the write lock is taken, when
// other connections keep committing in between; the last try writes it out holding the lock.
constexpr int kUnlockedFolds = 3;

// The fold record: how the current row was written. Stored as "generation base counter
// base_counter through bytes", `base` "-" for a row written whole.
struct FoldRecord {
    std::string generation;
    std::string base;
    std::uint64_t counter = 0;
    std::uint64_t base_counter = 0;
    std::int64_t through = 0;
    std::size_t bytes = 0;
};

std::optional<FoldRecord> read_fold_record(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::vector<std::string_view> parts;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        parts.push_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    if (parts.size() != 6) return std::nullopt;
    FoldRecord record{std::string(parts[0]), std::string(parts[1])};
    const auto number = [](std::string_view part, auto& value) {
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        return error == std::errc() && end == part.data() + part.size() && !part.empty();
    };
    if (!number(parts[2], record.counter) || !number(parts[3], record.base_counter) ||
        !number(parts[4], record.through) || !number(parts[5], record.bytes) ||
        record.through < 0) {
        return std::nullopt;
    }
    return record;
}

std::string fold_record_text(const FoldRecord& record) {
    return fmt::format("{} {} {} {} {} {}", record.generation,
                       record.base.empty() ? std::string_view("-") : record.base, record.counter,
                       record.base_counter, record.through, record.bytes);
}

constexpr std::string_view kCreateTokenTable =
    "CREATE TEMP TABLE IF NOT EXISTS quillora_sync_state_write "
    "(id INTEGER PRIMARY KEY CHECK (id = 1), token INTEGER NOT NULL)";
constexpr std::string_view kWriteToken =
    "INSERT INTO temp.quillora_sync_state_write (id, token) VALUES (1, ?1) "
    "ON CONFLICT(id) DO UPDATE SET token = excluded.token";

Result<std::int64_t> data_version(sqlite::Connection& db) {
    QUILLORA_TRY(auto version, query_first<int64_t>(db, "PRAGMA main.data_version"));
    return version.value_or(0);
}

// The token of this connection's last write that stands; 0 when there is none.
std::uint64_t standing_token(sqlite::Connection& db) {
    auto token = query_first<int64_t>(db, "SELECT token FROM temp.quillora_sync_state_write");
    // The table itself goes when the transaction that created it is rolled back.
    if (!token || !*token) return 0;
    return static_cast<std::uint64_t>(**token);
}

std::int64_t stored_seq(std::uint64_t seq) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(seq, std::numeric_limits<std::int64_t>::max()));
}

// The tail of a row whose counter is `seq` and whose last merged row is `through`: the outbox rows
// above `seq` (none when `own` is false) and the merged operations after `through` that the row
// does not hold, in merge order. A merged row kept below `seq` is an acknowledged own operation
// that the row holds.
Result<std::vector<TailRow>> read_tail(sqlite::Connection& db, bool own, std::uint64_t seq,
                                       std::int64_t through) {
    std::vector<TailRow> rows;
    QUILLORA_CHECK(for_each_row(
        db,
        "SELECT seq, 0, op_json FROM sync_outbox WHERE ?1 AND seq > ?2 "
        "UNION ALL SELECT after_seq, id, op_json FROM sync_state_tail "
        "WHERE id > ?3 AND after_seq >= ?2 ORDER BY 1, 2",
        [&](const sqlite::Statement& row) -> Status {
            QUILLORA_TRY(const int64_t seq, row.get<int64_t>(0));
            QUILLORA_TRY(const int64_t merged_id, row.get<int64_t>(1));
            QUILLORA_TRY(auto text, row.get<std::string>(2));
            rows.push_back({seq, merged_id, std::move(text)});
            return Ok{};
        },
        static_cast<int64_t>(own), stored_seq(seq), through));
    return rows;
}

Result<sync::Op> read_outbox_op(std::string_view text) {
    return sync::read_op_json(text).context("stored outbox operation is corrupt");
}

Status apply_tail_row(sync::State& state, const TailRow& row) {
    QUILLORA_TRY(const sync::Op op, row.is_own() ? read_outbox_op(row.text)
                                                 : sync::read_op_json(row.text).context(
                                                       "stored merged operation is corrupt"));
    auto applied = state.apply(op);
    if (!applied) {
        if (!row.is_own()) {
            return Error::format("merged operation {} does not apply: {}", row.merged_id,
                                 applied.error().debug_text())
                .context("stored sync state is corrupt");
        }
        return Error::format("outbox operation {} does not apply: {}", row.seq,
                             applied.error().debug_text())
            .context("stored sync state is corrupt");
    }
    return Ok{};
}

// Whether the tail, with `more_rows` rows of `more_bytes` in all added, has passed its bound (see
// kTailLimit), or `factor` times its bound.
bool tail_is_full(const std::vector<TailRow>& tail, std::size_t row_bytes,
                  std::size_t more_rows = 0, std::size_t more_bytes = 0, std::size_t factor = 1) {
    if (tail.size() + more_rows < kTailLimit * factor) return false;
    std::size_t bytes = more_bytes;
    for (const TailRow& row : tail)
        bytes += row.text.size();
    return bytes >= row_bytes / kRowShare * factor;
}

// Lays an amended checkpoint operation over a state that holds the operation as first written:
// its session takes the new position, speed and wall time, which is what applying the amended
// operation in its place gives.
void amend_applied_checkpoint(sync::State& state, const sync::Op& op) {
    const auto& checkpoint = std::get<sync::OpKind::Checkpoint>(op.kind.change);
    const auto episode = state.episodes.find(checkpoint.episode);
    if (episode == state.episodes.end()) return;
    const auto session = episode->second.sessions.find({op.device, checkpoint.session});
    if (session == episode->second.sessions.end()) return;
    sync::SessionState& written = session->second;
    // A later operation of the session wrote over it, or removed it: then the amended operation
    // would have lost to that one just the same.
    if (written.stamp.device != op.device || written.stamp.seq != op.seq) return;
    written.position_ms = checkpoint.position_ms;
    written.speed = checkpoint.speed;
    written.wall_time_ms = op.wall_time_ms;
}

}  // namespace

Result<bool> Store::sync_state_unchanged() {
    if (!sync_state_cache_) return false;
    const SyncStateCache& cache = *sync_state_cache_;
    QUILLORA_TRY(const std::int64_t version, data_version(connection_));
    return cache.valid && version == cache.data_version &&
           (cache.write_token == 0 || standing_token(connection_) == cache.write_token);
}

Result<sync::State*> Store::cached_sync_state() {
    if (!sync_state_cache_) sync_state_cache_ = std::make_shared<SyncStateCache>();
    SyncStateCache& cache = *sync_state_cache_;
    QUILLORA_TRY(const bool unchanged, sync_state_unchanged());
    if (unchanged) return &cache.state;
    QUILLORA_TRY(const std::int64_t version, data_version(connection_));

    // The row, its generation and the tail are read in one read transaction, so that they agree.
    QUILLORA_TRY(auto reading,
                 sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Deferred));
    QUILLORA_TRY(auto device, sync_device_id());
    QUILLORA_TRY(auto generation, sync_meta_value(sync_meta::state_generation));
    QUILLORA_TRY(const auto fold_text, sync_meta_value(sync_meta::state_fold));
    std::optional<FoldRecord> fold = read_fold_record(fold_text);
    if (fold && (!generation || fold->generation != *generation)) fold.reset();
    const bool same_device = cache.valid && device == cache.device;
    bool kept = same_device && generation == cache.generation;
    const bool folded_from_kept =
        same_device && !kept && fold && cache.generation && fold->base == *cache.generation;
    cache.valid = false;
    if (kept) {
        QUILLORA_TRY(kept, catch_up_sync_tail());
    } else if (folded_from_kept) {
        // The row took in the tail that the kept state was read with: the rows this connection
        // lacks of it are still stored, and the kept state with them applied is the new row.
        QUILLORA_TRY(kept, catch_up_sync_tail());
        if (kept && cache.device && cache.state.version.get(*cache.device) < fold->counter) {
            kept = false;  // some of this device's operations the row holds are gone
        }
        if (kept) {
            std::erase_if(cache.tail, [&](const TailRow& row) {
                return row.is_own()
                           ? static_cast<std::uint64_t>(row.seq) <= fold->counter
                           : row.merged_id <= fold->through || row.seq < stored_seq(fold->counter);
            });
            cache.generation = generation;
            cache.row_counter = fold->counter;
            cache.base_counter = fold->base_counter;
            cache.row_through = fold->through;
            cache.row_bytes = fold->bytes;
            // Rows written after the fold.
            QUILLORA_TRY(kept, catch_up_sync_tail());
        }
    }
    if (!kept) {
        QUILLORA_TRY(auto text, sync_meta_value(sync_meta::state));
        if (text) {
            QUILLORA_TRY(cache.state,
                         sync::read_state_json(*text).context("stored sync state is corrupt"));
        } else {
            cache.state = sync::State{};
        }
        cache.row_bytes = text ? text->size() : 0;
        cache.generation = std::move(generation);
        cache.device = std::move(device);
        cache.row_counter = cache.device ? cache.state.version.get(*cache.device) : 0;
        cache.base_counter =
            fold ? std::min(fold->base_counter, cache.row_counter) : cache.row_counter;
        cache.row_through = fold ? fold->through : 0;
        cache.tail.clear();
        QUILLORA_CHECK(catch_up_sync_tail());
    }
    QUILLORA_CHECK(reading.commit());
    cache.data_version = version;
    cache.write_token = standing_token(connection_);
    cache.valid = true;
    return &cache.state;
}

Result<bool> Store::catch_up_sync_tail() {
    SyncStateCache& cache = *sync_state_cache_;
    QUILLORA_TRY(auto rows, read_tail(connection_, cache.device.has_value(), cache.row_counter,
                                      cache.row_through));
    if (rows.size() < cache.tail.size()) return false;
    for (std::size_t i = 0; i < cache.tail.size(); ++i) {
        TailRow& kept = cache.tail[i];
        if (!rows[i].same_place(kept)) {
            // An own operation acknowledged since stands among the merged rows, at the same place
            // in the order, as it was.
            const bool moved = kept.is_own() && !rows[i].is_own() && rows[i].seq == kept.seq - 1 &&
                               rows[i].text == kept.text;
            if (!moved) return false;
            kept.seq = rows[i].seq;
            kept.merged_id = rows[i].merged_id;
            continue;
        }
        if (rows[i].text == kept.text) continue;
        if (!kept.is_own()) return false;
        auto before = sync::read_op_json(kept.text);
        auto now = sync::read_op_json(rows[i].text);
        if (!before || !now || !outbox::is_amendment(*before, *now)) return false;
        amend_applied_checkpoint(cache.state, *now);
        kept.text = std::move(rows[i].text);
    }
    for (std::size_t i = cache.tail.size(); i < rows.size(); ++i) {
        QUILLORA_CHECK(apply_tail_row(cache.state, rows[i]));
        cache.tail.push_back(std::move(rows[i]));
    }
    return true;
}

void Store::forget_sync_state() {
    if (sync_state_cache_) sync_state_cache_->valid = false;
}

Status Store::note_sync_state_write() {
    SyncStateCache& cache = *sync_state_cache_;
    QUILLORA_CHECK(connection_.execute(kCreateTokenTable));
    const std::uint64_t token = ++cache.tokens_issued;
    QUILLORA_CHECK(connection_.execute(kWriteToken, static_cast<int64_t>(token)));
    cache.write_token = token;
    return Ok{};
}

Status Store::write_sync_state_row(bool whole, std::optional<std::string> written) {
    SyncStateCache& cache = *sync_state_cache_;
    // Until the write is known to stand, the kept state may differ from the stored one.
    cache.valid = false;
    QUILLORA_TRY(auto device, sync_device_id());
    // The row, its fold record and the merged rows deleted stand or fall together.
    QUILLORA_TRY(auto writing,
                 sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Immediate));
    const std::string text = written ? std::move(*written) : sync::write_state_json(cache.state);
    FoldRecord record;
    record.counter = device ? cache.state.version.get(*device) : 0;
    if (whole) {
        QUILLORA_CHECK(connection_.execute("DELETE FROM sync_state_tail"));
        record.base_counter = record.counter;
    } else {
        // The kept tail is the stored one: every merged row in it is taken in.
        record.base = cache.generation.value_or(std::string());
        record.base_counter = cache.row_counter;
        record.through = cache.row_through;
        for (const TailRow& row : cache.tail)
            record.through = std::max(record.through, row.merged_id);
        // The rows the row before held already go; the last merged row stays, so that no later
        // row takes an id at or below the one recorded.
        QUILLORA_CHECK(connection_.execute("DELETE FROM sync_state_tail WHERE id <= ?1 AND id < ?2",
                                           cache.row_through, record.through));
    }
    // A row whose size changes is deleted before it is written again. An overwrite writes the new
    // row's pages before it frees the old ones, and SQLite as the system builds it zeroes every
    // freed page (secure delete), so that the log took each of the row's thousands of pages
    // twice; pages freed first are taken again by the new row and written once. A row of the
    // same size is overwritten in place, which writes only the pages whose bytes changed.
    if (text.size() != cache.row_bytes) {
        QUILLORA_CHECK(
            connection_.execute("DELETE FROM sync_meta WHERE key = ?1", sync_meta::state));
    }
    QUILLORA_CHECK(write_sync_meta(sync_meta::state, text));
    QUILLORA_TRY(cache.generation, sync_meta_value(sync_meta::state_generation));
    record.generation = cache.generation.value_or(std::string());
    record.bytes = text.size();
    QUILLORA_CHECK(write_sync_meta(sync_meta::state_fold, fold_record_text(record)));
    cache.row_bytes = text.size();
    cache.device = std::move(device);
    cache.row_counter = cache.device ? cache.state.version.get(*cache.device) : 0;
    cache.base_counter = record.base_counter;
    cache.row_through = record.through;
    cache.tail.clear();
    // A saved state that counts fewer of this device's operations than the outbox holds gets
    // the rest laid over it, as any reader of the row would.
    QUILLORA_TRY(const bool caught_up, catch_up_sync_tail());
    QUILLORA_CHECK(note_sync_state_write());
    // The commit moves nothing that this connection's data_version counts.
    QUILLORA_CHECK(writing.commit());
    cache.valid = caught_up;
    return Ok{};
}

Status Store::fold_sync_state_tail(bool even_if_short) {
    // The fold's commit syncs the log once it has let the write lock go.
    const sqlite::UnsyncedCommits unsynced(connection_);
    for (int tries = 1;; ++tries) {
        std::string text;
        {
            QUILLORA_TRY(auto reading, sqlite::Transaction::begin(
                                           connection_, sqlite::TransactionMode::Deferred));
            QUILLORA_TRY(const auto device, sync_device_id());
            if (!device) return reading.commit();
            QUILLORA_TRY(const sync::State* state, cached_sync_state());
            const SyncStateCache& cache = *sync_state_cache_;
            if (cache.tail.empty() ||
                (!even_if_short && !tail_is_full(cache.tail, cache.row_bytes))) {
                return reading.commit();
            }
            text = sync::write_state_json(*state);
            QUILLORA_CHECK(reading.commit());
        }
        QUILLORA_TRY(auto writing,
                     sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Immediate));
        QUILLORA_TRY(const bool unchanged, sync_state_unchanged());
        if (!unchanged) {
            // Another connection committed after the JSON was written out: it may be stale.
            if (tries < kUnlockedFolds) continue;
            QUILLORA_CHECK(cached_sync_state());
            const SyncStateCache& cache = *sync_state_cache_;
            if (cache.tail.empty() ||
                (!even_if_short && !tail_is_full(cache.tail, cache.row_bytes))) {
                return writing.commit();
            }
            text = sync::write_state_json(cache.state);
        }
        QUILLORA_CHECK(write_sync_state_row(false, std::move(text)));
        return writing.commit();
    }
}

Result<sync::State> Store::load_sync_state() {
    QUILLORA_TRY(const sync::State* state, cached_sync_state());
    return *state;
}

Status Store::save_sync_state(const sync::State& state) {
    return save_sync_state(sync::State(state));
}

Status Store::save_sync_state(sync::State&& state) {
    if (!sync_state_cache_) sync_state_cache_ = std::make_shared<SyncStateCache>();
    SyncStateCache& cache = *sync_state_cache_;
    cache.valid = false;
    // Own writes leave data_version alone; other connections' commits up to now are replaced.
    QUILLORA_TRY(cache.data_version, data_version(connection_));
    cache.state = std::move(state);
    QUILLORA_CHECK(write_sync_state_row(true));
    // A whole state may hold what waiting operations wait for: each is looked at again by the
    // next page, which names what it waits for anew.
    return connection_.execute(
        "UPDATE sync_pending SET awaits_device = NULL, awaits_seq = NULL "
        "WHERE awaits_device IS NOT NULL");
}

Result<std::optional<sync::Op>> Store::record_operation(sync::OpKind kind) {
    return record_operation_with(
        [&](const sync::State&, const std::string&) -> Result<std::optional<sync::OpKind>> {
            return std::optional<sync::OpKind>(std::move(kind));
        });
}

Status Store::read_sync_state_ahead() {
    if (connection_.in_transaction()) return Ok{};
    QUILLORA_TRY(const auto device, sync_device_id());
    if (!device) return Ok{};
    QUILLORA_CHECK(cached_sync_state());
    return Ok{};
}

Result<std::optional<sync::Op>> Store::record_operation_with(const OperationBuilder& build) {
    QUILLORA_TRY(auto device, sync_device_id());
    if (!device) return std::optional<sync::Op>();
    QUILLORA_TRY(sync::State * state, cached_sync_state());
    QUILLORA_TRY(auto kind, build(*state, *device));
    if (!kind) return std::optional<sync::Op>();
    QUILLORA_TRY(sync::Op op, append_operation(*state, *device, std::move(*kind),
                                               "local operation does not apply"));
    return std::optional<sync::Op>(std::move(op));
}

Result<sync::Op> Store::append_operation(sync::State& state, std::string_view device,
                                         sync::OpKind kind, std::string_view refusal) {
    sync::Op op = new_operation(state, device, std::move(kind));
    // An apply error leaves the state as it was; every outcome counts as applied.
    auto applied = state.apply(op);
    if (!applied) return Error::format("{}: {}", refusal, applied.error().debug_text());
    SyncStateCache& cache = *sync_state_cache_;
    cache.valid = false;
    std::string text = sync::op_to_json(op);
    QUILLORA_CHECK(
        connection_.execute("INSERT INTO sync_outbox (seq, op_id, op_json) VALUES (?1, ?2, ?3)",
                            static_cast<int64_t>(op.seq), op.id, text));
    cache.tail.push_back({static_cast<std::int64_t>(op.seq), 0, std::move(text)});
    // The background work folds the tail (fold_sync_state_tail); a change of its own folds only
    // far past the bound, where nothing has folded for long.
    if (tail_is_full(cache.tail, cache.row_bytes, 0, 0, kPersonFoldFactor)) {
        QUILLORA_CHECK(write_sync_state_row(false));
    } else {
        QUILLORA_CHECK(note_sync_state_write());
        cache.valid = true;
    }
    return op;
}

Status Store::append_merged_operations(std::vector<std::string> texts) {
    if (texts.empty()) return Ok{};
    SyncStateCache& cache = *sync_state_cache_;
    cache.valid = false;
    // This device's counter as it stands after the operations: the own operations they follow.
    const std::int64_t after =
        cache.device ? stored_seq(cache.state.version.get(*cache.device)) : 0;
    // The row takes them in when the background work next folds the tail.
    QUILLORA_TRY(auto insert,
                 connection_.prepare("INSERT INTO sync_state_tail (after_seq, op_json) "
                                     "VALUES (?1, ?2)"));
    for (std::string& text : texts) {
        QUILLORA_CHECK(insert.bind_all(after, text));
        QUILLORA_CHECK(insert.run());
        cache.tail.push_back(
            {after, sqlite3_last_insert_rowid(connection_.handle()), std::move(text)});
    }
    QUILLORA_CHECK(note_sync_state_write());
    cache.valid = true;
    return Ok{};
}

Status Store::amend_outbox_checkpoint(std::int64_t seq, const sync::Op& op) {
    SyncStateCache& cache = *sync_state_cache_;
    cache.valid = false;
    std::string text = sync::op_to_json(op);
    QUILLORA_CHECK(connection_.execute(
        "UPDATE sync_outbox SET op_id = ?1, op_json = ?2 WHERE seq = ?3", op.id, text, seq));
    const auto row =
        std::lower_bound(cache.tail.begin(), cache.tail.end(), seq,
                         [](const TailRow& row, std::int64_t wanted) { return row.seq < wanted; });
    // Only operations of the tail are amended; any other row leaves the state to be read again.
    if (row == cache.tail.end() || !row->is_own() || row->seq != seq) return Ok{};
    amend_applied_checkpoint(cache.state, op);
    row->text = std::move(text);
    QUILLORA_CHECK(note_sync_state_write());
    cache.valid = true;
    return Ok{};
}

std::int64_t Store::sync_state_row_seq() const {
    return sync_state_cache_ ? stored_seq(sync_state_cache_->row_counter) : 0;
}

Result<std::uint64_t> Store::mark_operations_acked(std::uint64_t acked_seq) {
    QUILLORA_TRY(auto writing,
                 sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Immediate));
    QUILLORA_CHECK(cached_sync_state());
    SyncStateCache& cache = *sync_state_cache_;
    cache.valid = false;
    // The operations the row before the last fold lacks stay in the tail, among the merged rows,
    // each where it sorted as an own operation.
    QUILLORA_TRY(const auto last_id, query_first<std::optional<int64_t>>(
                                         connection_, "SELECT max(id) FROM sync_state_tail"));
    QUILLORA_CHECK(connection_.execute(
        "INSERT INTO sync_state_tail (after_seq, op_json) SELECT seq - 1, op_json FROM "
        "sync_outbox WHERE seq > ?1 AND seq <= ?2 ORDER BY seq",
        stored_seq(cache.base_counter), stored_seq(acked_seq)));
    QUILLORA_CHECK(
        connection_.execute("DELETE FROM sync_outbox WHERE seq <= ?1", stored_seq(acked_seq)));
    const auto removed = static_cast<std::uint64_t>(connection_.changes());
    // The kept tail's own operations that moved take their new places.
    QUILLORA_CHECK(for_each_row(
        connection_, "SELECT id, after_seq FROM sync_state_tail WHERE id > ?1 AND after_seq >= ?2",
        [&](const sqlite::Statement& row) -> Status {
            QUILLORA_TRY(const int64_t id, row.get<int64_t>(0));
            QUILLORA_TRY(const int64_t after, row.get<int64_t>(1));
            const auto own = std::lower_bound(
                cache.tail.begin(), cache.tail.end(), after + 1,
                [](const TailRow& kept, std::int64_t seq) { return kept.seq < seq; });
            if (own != cache.tail.end() && own->is_own() && own->seq == after + 1) {
                own->seq = after;
                own->merged_id = id;
            }
            return Ok{};
        },
        last_id.value_or(std::nullopt).value_or(0), stored_seq(cache.row_counter)));
    QUILLORA_CHECK(note_sync_state_write());
    QUILLORA_CHECK(writing.commit());
    cache.valid = true;
    return removed;
}

Result<std::vector<sync::Op>> Store::pending_operations(std::size_t limit) {
    const auto count =
        static_cast<int64_t>(std::min<std::size_t>(limit, std::numeric_limits<int64_t>::max()));
    // The operations are marked as handed to a pass before they are read: a checkpoint saved from
    // then on records a new operation instead of rewriting one of these, whose row goes when the
    // server acknowledges what was read here.
    QUILLORA_TRY(
        const auto last,
        query_first<std::optional<int64_t>>(
            connection_, "SELECT max(seq) FROM (SELECT seq FROM sync_outbox ORDER BY seq LIMIT ?1)",
            count));
    if (!last || !*last) return std::vector<sync::Op>();
    QUILLORA_CHECK(outbox::mark_handed(*this, **last));

    std::vector<sync::Op> ops;
    QUILLORA_CHECK(for_each_row(
        connection_, "SELECT op_json FROM sync_outbox WHERE seq <= ?1 ORDER BY seq LIMIT ?2",
        [&](const sqlite::Statement& row) -> Status {
            QUILLORA_TRY(auto text, row.get<std::string>(0));
            QUILLORA_TRY(sync::Op op, read_outbox_op(text));
            ops.push_back(std::move(op));
            return Ok{};
        },
        **last, count));
    return ops;
}

}  // namespace quillora::core
