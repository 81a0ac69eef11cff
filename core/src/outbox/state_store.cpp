#include <limits>

#include "outbox/handed.hpp"
#include "outbox/state_text.hpp"
#include "quillora/core/outbox/outbox.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/sync/op_json.hpp"
#include "quillora/sync/state_json.hpp"
#include "store/query.hpp"

namespace quillora::core {

// Each recorded operation changes the stored merged state, whose text runs to megabytes in a large
// library. Reading, parsing and writing all of it for every change would make marking an episode
// played slow, so the connection keeps the state it last read or wrote, with its text, and trusts
// it while nothing can have changed the stored row:
// - no other connection has committed since (the database's data_version is unchanged), and
// - none of this connection's own writes of the state has been rolled back: each write also sets
//   a token in a temporary table, which rolls back with it, so a token other than the last one
//   written shows the rollback.
// Otherwise the stored text is read again; when it equals the kept text the state is still good,
// else it is parsed afresh. The stored text is always what sync::write_state_json writes, and the
// state must be written only through save_sync_state and record_operation.
struct Store::SyncStateCache {
    bool valid = false;
    bool row_exists = false;  // a "state" row is stored; without one the state is empty
    sync::State state;
    StateText text;
    std::int64_t data_version = 0;
    std::uint64_t write_token = 0;  // the token of this connection's last write; 0: none
    std::uint64_t tokens_issued = 0;
};

namespace {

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

}  // namespace

Result<sync::State*> Store::cached_sync_state() {
    if (!sync_state_cache_) sync_state_cache_ = std::make_shared<SyncStateCache>();
    SyncStateCache& cache = *sync_state_cache_;
    QUILLORA_TRY(const std::int64_t version, data_version(connection_));
    if (cache.valid && version == cache.data_version &&
        (cache.write_token == 0 || standing_token(connection_) == cache.write_token)) {
        return &cache.state;
    }

    QUILLORA_TRY(auto text, sync_meta_value(sync_meta::state));
    const bool unchanged = cache.valid && text.has_value() == cache.row_exists &&
                           (!text || *text == cache.text.text());
    if (!unchanged) {
        cache.valid = false;
        if (text) {
            QUILLORA_TRY(cache.state,
                         sync::read_state_json(*text).context("stored sync state is corrupt"));
            cache.text.assign(cache.state);
        } else {
            cache.state = sync::State{};
            cache.text.clear();
        }
        cache.row_exists = text.has_value();
    }
    cache.data_version = version;
    cache.write_token = standing_token(connection_);
    cache.valid = true;
    return &cache.state;
}

Status Store::store_cached_sync_state(const EpisodeScope* changed) {
    SyncStateCache& cache = *sync_state_cache_;
    // Until the write is known to stand, the kept state may differ from the stored one.
    cache.valid = false;
    if (changed) {
        cache.text.update(cache.state, *changed);
    } else {
        cache.text.assign(cache.state);
    }
    QUILLORA_CHECK(write_sync_meta(sync_meta::state, cache.text.text()));
    QUILLORA_CHECK(connection_.execute(kCreateTokenTable));
    const std::uint64_t token = ++cache.tokens_issued;
    QUILLORA_CHECK(connection_.execute(kWriteToken, static_cast<int64_t>(token)));
    cache.write_token = token;
    cache.row_exists = true;
    cache.valid = true;
    return Ok{};
}

Result<sync::State> Store::load_sync_state() {
    QUILLORA_TRY(const sync::State* state, cached_sync_state());
    return *state;
}

Status Store::save_sync_state(const sync::State& state) {
    if (!sync_state_cache_) sync_state_cache_ = std::make_shared<SyncStateCache>();
    SyncStateCache& cache = *sync_state_cache_;
    cache.valid = false;
    // Own writes leave data_version alone; other connections' commits up to now are replaced.
    QUILLORA_TRY(cache.data_version, data_version(connection_));
    cache.state = state;
    return store_cached_sync_state(nullptr);
}

Result<std::optional<sync::Op>> Store::record_operation(sync::OpKind kind) {
    return record_operation_with(
        [&](const sync::State&, const std::string&) -> Result<std::optional<sync::OpKind>> {
            return std::optional<sync::OpKind>(std::move(kind));
        });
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
    const EpisodeScope changed = EpisodeScope::of(op.kind);
    QUILLORA_CHECK(store_cached_sync_state(&changed));
    QUILLORA_CHECK(
        connection_.execute("INSERT INTO sync_outbox (seq, op_id, op_json) VALUES (?1, ?2, ?3)",
                            static_cast<int64_t>(op.seq), op.id, sync::op_to_json(op)));
    return op;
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
            QUILLORA_TRY(sync::Op op,
                         sync::read_op_json(text).context("stored outbox operation is corrupt"));
            ops.push_back(std::move(op));
            return Ok{};
        },
        **last, count));
    return ops;
}

}  // namespace quillora::core
