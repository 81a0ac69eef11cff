// Backfills of a library that existed before sync was turned on: operations for the
// subscriptions, the queue, the listening positions and the current flags it already had, recorded
// once, and the test whether the played backfill of the sync pass has work left.

#include <charconv>
#include <set>

#include "quillora/core/outbox/outbox.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/sync/op_json.hpp"
#include "store/backfills.hpp"
#include "store/query.hpp"

namespace quillora::core {
namespace {

// Decimal digits with an optional leading "+" or "-"; anything else, or a value beyond 64 bits,
// is 0.
std::int64_t parse_played_rowid(std::string_view text) {
    const bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    // from_chars reads the sign only as part of the text, so the minus is put back in front.
    const std::string digits = negative ? "-" + std::string(text) : std::string(text);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc() && end == digits.data() + digits.size() ? value : 0;
}

struct LocalCheckpoint {
    std::string episode_id;
    std::string session_id;
    std::int64_t position_ms = 0;
    double speed = 1.0;
};

}  // namespace

Status apply_backfill_operation(std::string_view device, sync::State& state,
                                std::vector<sync::Op>& ops, sync::OpKind kind) {
    sync::Op op = new_operation(state, device, std::move(kind));
    auto outcome = state.apply(op);
    if (!outcome) {
        return Error::format("backfill operation does not apply: {}", outcome.error().debug_text());
    }
    ops.push_back(std::move(op));
    return Ok{};
}

Status Store::structural_backfill() {
    QUILLORA_TRY(const auto marker, sync_meta_value(sync_meta::structural_backfill));
    if (marker == "done") return Ok{};
    QUILLORA_TRY(const auto device, sync_device_id());
    if (!device) return Ok{};
    QUILLORA_TRY(sync::State state, load_sync_state());
    std::vector<sync::Op> ops;

    std::vector<std::pair<std::string, sync::ShowKey>> subscriptions;  // title, sync id
    QUILLORA_CHECK(
        for_each_row(connection_, "SELECT title, sync_id FROM subscriptions ORDER BY rowid",
                     [&](const sqlite::Statement& row) -> Status {
                         QUILLORA_TRY(auto title, row.get<std::string>(0));
                         QUILLORA_TRY(auto show, row.get<std::optional<std::string>>(1));
                         if (show) subscriptions.emplace_back(std::move(title), std::move(*show));
                         return Ok{};
                     }));
    for (auto& [title, show] : subscriptions) {
        QUILLORA_CHECK(apply_backfill_operation(
            *device, state, ops, sync::OpKind{sync::OpKind::Subscribe{show, std::move(title)}}));
    }

    // Each queue row lands after the replicated entries made before it, so the replicated queue
    // takes the local order.
    std::vector<std::pair<std::string, std::string>> queue_rows;  // row id, episode id
    QUILLORA_CHECK(for_each_row(connection_,
                                "SELECT id, episode_id FROM queue_entries ORDER BY position, rowid",
                                [&](const sqlite::Statement& row) -> Status {
                                    QUILLORA_TRY(auto id, row.get<std::string>(0));
                                    QUILLORA_TRY(auto episode, row.get<std::string>(1));
                                    queue_rows.emplace_back(std::move(id), std::move(episode));
                                    return Ok{};
                                }));
    std::vector<std::pair<std::string, std::string>> links;  // row id, sync entry
    for (const auto& [row_id, episode_id] : queue_rows) {
        QUILLORA_TRY(auto key, episode_sync_key(episode_id));
        if (!key) continue;
        bool queued = false;
        for (const auto& [dot, episode] : state.queue()) {
            if (episode == *key) {
                queued = true;
                break;
            }
        }
        if (queued) continue;
        const auto entries = state.queue_entries();
        std::optional<sync::Dot> anchor;
        if (!entries.empty()) anchor = entries.back().entry;
        QUILLORA_TRY(sync::Position position,
                     sync_queue_position(state, anchor, std::nullopt, *device));
        QUILLORA_CHECK(apply_backfill_operation(
            *device, state, ops,
            sync::OpKind{sync::OpKind::QueueAdd{std::move(*key), std::move(position)}}));
        links.emplace_back(row_id, sync_entry_text(ops.back().dot()));
    }

    std::vector<LocalCheckpoint> checkpoints;
    QUILLORA_CHECK(
        for_each_row(connection_,
                     "SELECT episode_id, session_id, position_ms, speed FROM playback_checkpoints "
                     "WHERE position_ms > 0 ORDER BY updated_at, rowid",
                     [&](const sqlite::Statement& row) -> Status {
                         LocalCheckpoint& checkpoint = checkpoints.emplace_back();
                         QUILLORA_TRY(checkpoint.episode_id, row.get<std::string>(0));
                         QUILLORA_TRY(checkpoint.session_id, row.get<std::string>(1));
                         QUILLORA_TRY(checkpoint.position_ms, row.get<int64_t>(2));
                         QUILLORA_TRY(checkpoint.speed, row.get<double>(3));
                         return Ok{};
                     }));
    for (LocalCheckpoint& checkpoint : checkpoints) {
        QUILLORA_TRY(auto key, episode_sync_key(checkpoint.episode_id));
        if (!key) continue;
        std::optional<sync::Dot> generation = state.generation(*key);
        QUILLORA_CHECK(apply_backfill_operation(
            *device, state, ops,
            sync::OpKind{sync::OpKind::Checkpoint{
                std::move(*key), std::move(checkpoint.session_id), std::move(generation), true,
                static_cast<std::uint64_t>(checkpoint.position_ms), checkpoint.speed}}));
    }

    // Current flags that differ from what importing the show gives another device (only its
    // newest episode current): set here while sync was off, by the person or by playing, queueing
    // or saving.
    QUILLORA_TRY(const auto newest_ids, newest_per_show(connection_));
    const std::set<std::string> newest(newest_ids.begin(), newest_ids.end());
    std::vector<std::pair<std::string, bool>> changed;  // episode id, current
    QUILLORA_CHECK(for_each_row(
        connection_,
        "SELECT e.id, e.current FROM episodes e JOIN subscriptions s ON s.id = e.subscription_id "
        "WHERE s.sync_id IS NOT NULL ORDER BY e.rowid",
        [&](const sqlite::Statement& row) -> Status {
            QUILLORA_TRY(auto id, row.get<std::string>(0));
            QUILLORA_TRY(const bool current, row.get<bool>(1));
            if (current != newest.contains(id)) changed.emplace_back(std::move(id), current);
            return Ok{};
        }));
    for (const auto& [episode_id, current] : changed) {
        QUILLORA_TRY(auto key, episode_sync_key(episode_id));
        if (!key || state.current_flag(*key)) continue;
        QUILLORA_CHECK(apply_backfill_operation(
            *device, state, ops, sync::OpKind{sync::OpKind::SetCurrent{std::move(*key), current}}));
    }

    // The row takes the new operations; their outbox rows lie at or below its counter.
    QUILLORA_CHECK(save_sync_state(state));
    QUILLORA_TRY(auto insert, connection_.prepare("INSERT INTO sync_outbox (seq, op_id, op_json) "
                                                  "VALUES (?1, ?2, ?3)"));
    for (const sync::Op& op : ops) {
        QUILLORA_CHECK(insert.bind_all(static_cast<int64_t>(op.seq), op.id, sync::op_to_json(op)));
        QUILLORA_CHECK(insert.run());
    }
    for (const auto& [row_id, entry] : links) {
        QUILLORA_CHECK(connection_.execute("UPDATE queue_entries SET sync_entry = ?1 WHERE id = ?2",
                                           entry, row_id));
    }
    return set_sync_meta_value(sync_meta::structural_backfill, "done");
}

Result<bool> Store::played_backfill_pending() {
    QUILLORA_TRY(const auto mark, sync_meta_value(sync_meta::played_rowid));
    const std::int64_t rowid = parse_played_rowid(mark.value_or(std::string()));
    return query_flag(connection_,
                      "SELECT EXISTS(SELECT 1 FROM episodes WHERE played = 1 AND rowid > ?1)",
                      rowid);
}

}  // namespace quillora::core
