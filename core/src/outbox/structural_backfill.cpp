// Backfills of a library that existed before sync was turned on: operations for the
// subscriptions, the queue, the listening positions and the current flags it already had, recorded
// once, and the test whether the played backfill of the sync pass has work left.
//
// The structural record runs in steps, each in its caller's transaction, so that no transaction
// of it reads the whole library: the subscriptions and the queue in the first step (the enrolment
// itself), then the listening positions and the current flags of the episodes in ranges of rows,
// each range bounded in rows and in time. Where it stands is kept in `sync_meta` with each step,
// so that a restart goes on from the next range. A person's change made between two steps is
// recorded by the person's own operation; a range passes over what such an operation already
// recorded, so nothing is recorded twice.

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>

#include "quillora/core/outbox/outbox.hpp"
#include "quillora/core/store/store.hpp"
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

constexpr std::string_view kBackfillRefusal = "backfill operation does not apply";
// A step stops taking rows once it has held the write lock this long.
constexpr auto kStepTime = std::chrono::milliseconds(20);

struct LocalCheckpoint {
    std::int64_t rowid = 0;
    std::string updated_at;
    std::string episode_id;
    std::string session_id;
    std::int64_t position_ms = 0;
    double speed = 1.0;
};

// A step's count of rows as an SQL LIMIT (SIZE_MAX: no limit).
std::int64_t row_limit(std::size_t rows) {
    return static_cast<std::int64_t>(
        std::min<std::size_t>(rows, std::numeric_limits<std::int64_t>::max()));
}

// Where the structural record stands, as kept under sync_meta::structural_backfill_step:
// "checkpoints {rowid} {updated_at}" (the last checkpoint row recorded, in the order of
// updated_at and rowid; rowid 0 before the first) or "current {rowid}" (the last episodes rowid
// looked at). No row: the first step has not run.
struct StepMark {
    enum class Phase : std::uint8_t { Start, Checkpoints, Current };
    Phase phase = Phase::Start;
    std::int64_t rowid = 0;
    std::string updated_at;
};

std::optional<StepMark> parse_step_mark(std::string_view text) {
    const auto number = [](std::string_view digits) -> std::optional<std::int64_t> {
        std::int64_t value = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error != std::errc() || end != digits.data() + digits.size() || value < 0)
            return std::nullopt;
        return value;
    };
    const std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string_view phase = text.substr(0, blank);
    std::string_view rest = text.substr(blank + 1);
    StepMark mark;
    if (phase == "current") {
        const auto rowid = number(rest);
        if (!rowid) return std::nullopt;
        mark.phase = StepMark::Phase::Current;
        mark.rowid = *rowid;
        return mark;
    }
    if (phase != "checkpoints") return std::nullopt;
    const std::size_t second = rest.find(' ');
    const auto rowid = number(rest.substr(0, second));
    if (!rowid) return std::nullopt;
    mark.phase = StepMark::Phase::Checkpoints;
    mark.rowid = *rowid;
    if (second != std::string_view::npos) mark.updated_at = std::string(rest.substr(second + 1));
    return mark;
}

std::string step_mark_text(const StepMark& mark) {
    if (mark.phase == StepMark::Phase::Current) return fmt::format("current {}", mark.rowid);
    return fmt::format("checkpoints {} {}", mark.rowid, mark.updated_at);
}

// Whether the state holds a listening session of `device` for the episode: only an operation of
// this device's own since it enrolled puts one there, and that operation already describes the
// episode's position.
bool has_session_of(const sync::State& state, const sync::EpisodeKey& episode,
                    std::string_view device) {
    const auto found = state.episodes.find(episode);
    if (found == state.episodes.end()) return false;
    for (const auto& [key, session] : found->second.sessions) {
        if (key.device == device) return true;
    }
    return false;
}

}  // namespace

Status Store::structural_backfill() {
    for (;;) {
        QUILLORA_TRY(const bool more, structural_backfill_step(SIZE_MAX));
        if (!more) return Ok{};
    }
}

Result<bool> Store::structural_backfill_step(std::size_t rows) {
    QUILLORA_TRY(const auto marker, sync_meta_value(sync_meta::structural_backfill));
    if (marker == "done") return false;
    QUILLORA_TRY(const auto device, sync_device_id());
    if (!device) return false;
    QUILLORA_TRY(const auto mark_text, sync_meta_value(sync_meta::structural_backfill_step));
    std::optional<StepMark> mark = mark_text ? parse_step_mark(*mark_text) : StepMark{};
    // A mark that does not read was not written here: the record starts again.
    if (!mark) mark = StepMark{};
    const auto started = std::chrono::steady_clock::now();
    const auto out_of_time = [&] { return std::chrono::steady_clock::now() - started > kStepTime; };

    if (mark->phase == StepMark::Phase::Start) {
        QUILLORA_CHECK(record_subscriptions_and_queue(*device));
        QUILLORA_CHECK(set_sync_meta_value(sync_meta::structural_backfill_step,
                                           step_mark_text({StepMark::Phase::Checkpoints, 0, {}})));
        return true;
    }

    if (mark->phase == StepMark::Phase::Checkpoints) {
        std::vector<LocalCheckpoint> checkpoints;
        QUILLORA_CHECK(for_each_row(
            connection_,
            "SELECT rowid, updated_at, episode_id, session_id, position_ms, speed "
            "FROM playback_checkpoints WHERE position_ms > 0 AND (updated_at, rowid) > (?1, ?2) "
            "ORDER BY updated_at, rowid LIMIT ?3",
            [&](const sqlite::Statement& row) -> Status {
                LocalCheckpoint& checkpoint = checkpoints.emplace_back();
                QUILLORA_TRY(checkpoint.rowid, row.get<int64_t>(0));
                QUILLORA_TRY(checkpoint.updated_at, row.get<std::string>(1));
                QUILLORA_TRY(checkpoint.episode_id, row.get<std::string>(2));
                QUILLORA_TRY(checkpoint.session_id, row.get<std::string>(3));
                QUILLORA_TRY(checkpoint.position_ms, row.get<int64_t>(4));
                QUILLORA_TRY(checkpoint.speed, row.get<double>(5));
                return Ok{};
            },
            mark->updated_at, mark->rowid, row_limit(rows)));
        std::size_t taken = 0;
        for (LocalCheckpoint& checkpoint : checkpoints) {
            if (taken > 0 && out_of_time()) break;
            ++taken;
            mark->rowid = checkpoint.rowid;
            mark->updated_at = checkpoint.updated_at;
            QUILLORA_TRY(auto key, episode_sync_key(checkpoint.episode_id));
            if (!key) continue;
            QUILLORA_TRY(sync::State * state, cached_sync_state());
            // A position saved since the enrolment was recorded by that save (and a save moves
            // its row past the mark, where this would meet it again).
            if (has_session_of(*state, *key, *device)) continue;
            std::optional<sync::Dot> generation = state->generation(*key);
            QUILLORA_CHECK(append_operation(
                *state, *device,
                sync::OpKind{sync::OpKind::Checkpoint{
                    std::move(*key), std::move(checkpoint.session_id), std::move(generation), true,
                    static_cast<std::uint64_t>(checkpoint.position_ms), checkpoint.speed}},
                kBackfillRefusal));
        }
        if (taken == checkpoints.size() && checkpoints.size() < rows) {
            mark = StepMark{StepMark::Phase::Current, 0, {}};
        }
        QUILLORA_CHECK(
            set_sync_meta_value(sync_meta::structural_backfill_step, step_mark_text(*mark)));
        return true;
    }

    // Current flags that differ from what importing the show gives another device (only its
    // newest episode current): set here while sync was off, by the person or by playing, queueing
    // or saving. A flag the merged state holds already (a person's change since the enrolment, or
    // another device's) is left to it.
    struct EpisodeRow {
        std::int64_t rowid = 0;
        std::string id;
        std::string subscription_id;
        sync::EpisodeKey key;
        bool current = false;
    };
    std::vector<EpisodeRow> episodes;
    QUILLORA_CHECK(for_each_row(
        connection_,
        "SELECT e.rowid, e.id, e.subscription_id, s.sync_id, e.publisher_id, e.current "
        "FROM episodes e JOIN subscriptions s ON s.id = e.subscription_id "
        "WHERE e.rowid > ?1 AND s.sync_id IS NOT NULL ORDER BY e.rowid LIMIT ?2",
        [&](const sqlite::Statement& row) -> Status {
            EpisodeRow& episode = episodes.emplace_back();
            QUILLORA_TRY(episode.rowid, row.get<int64_t>(0));
            QUILLORA_TRY(episode.id, row.get<std::string>(1));
            QUILLORA_TRY(episode.subscription_id, row.get<std::string>(2));
            QUILLORA_TRY(episode.key.show, row.get<std::string>(3));
            QUILLORA_TRY(episode.key.publisher_id, row.get<std::string>(4));
            QUILLORA_TRY(episode.current, row.get<bool>(5));
            return Ok{};
        },
        mark->rowid, row_limit(rows)));
    // The newest episode of each show met in this range.
    std::map<std::string, std::optional<std::string>, std::less<>> newest;
    QUILLORA_TRY(auto newest_query,
                 connection_.prepare("SELECT id FROM episodes WHERE subscription_id = ?1 "
                                     "ORDER BY (published_at IS NULL), published_at DESC, "
                                     "rowid DESC LIMIT 1"));
    std::size_t taken = 0;
    for (EpisodeRow& episode : episodes) {
        if (taken > 0 && out_of_time()) break;
        ++taken;
        mark->rowid = episode.rowid;
        auto found = newest.find(episode.subscription_id);
        if (found == newest.end()) {
            newest_query.reset();
            QUILLORA_CHECK(newest_query.bind(1, episode.subscription_id));
            QUILLORA_TRY(const bool row, newest_query.step());
            std::optional<std::string> id;
            if (row) {
                QUILLORA_TRY(id, newest_query.get<std::string>(0));
            }
            found = newest.emplace(episode.subscription_id, std::move(id)).first;
        }
        const bool is_newest = found->second == episode.id;
        if (episode.current == is_newest) continue;
        QUILLORA_TRY(sync::State * state, cached_sync_state());
        if (state->current_flag(episode.key)) continue;
        QUILLORA_CHECK(append_operation(
            *state, *device,
            sync::OpKind{sync::OpKind::SetCurrent{std::move(episode.key), episode.current}},
            kBackfillRefusal));
    }
    if (taken == episodes.size() && episodes.size() < rows) {
        QUILLORA_CHECK(connection_.execute("DELETE FROM sync_meta WHERE key = ?1",
                                           sync_meta::structural_backfill_step));
        QUILLORA_CHECK(set_sync_meta_value(sync_meta::structural_backfill, "done"));
        return false;
    }
    QUILLORA_CHECK(set_sync_meta_value(sync_meta::structural_backfill_step, step_mark_text(*mark)));
    return true;
}

Status Store::record_subscriptions_and_queue(const std::string& device) {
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
        QUILLORA_TRY(sync::State * state, cached_sync_state());
        QUILLORA_CHECK(append_operation(
            *state, device, sync::OpKind{sync::OpKind::Subscribe{show, std::move(title)}},
            kBackfillRefusal));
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
    for (const auto& [row_id, episode_id] : queue_rows) {
        QUILLORA_TRY(auto key, episode_sync_key(episode_id));
        if (!key) continue;
        QUILLORA_TRY(sync::State * state, cached_sync_state());
        bool queued = false;
        for (const auto& [dot, episode] : state->queue()) {
            if (episode == *key) {
                queued = true;
                break;
            }
        }
        if (queued) continue;
        const auto entries = state->queue_entries();
        std::optional<sync::Dot> anchor;
        if (!entries.empty()) anchor = entries.back().entry;
        QUILLORA_TRY(sync::Position position,
                     sync_queue_position(*state, anchor, std::nullopt, device));
        QUILLORA_TRY(const sync::Op op, append_operation(*state, device,
                                                         sync::OpKind{sync::OpKind::QueueAdd{
                                                             std::move(*key), std::move(position)}},
                                                         kBackfillRefusal));
        QUILLORA_CHECK(connection_.execute("UPDATE queue_entries SET sync_entry = ?1 WHERE id = ?2",
                                           sync_entry_text(op.dot()), row_id));
    }
    return Ok{};
}

Result<bool> Store::played_backfill_pending() {
    QUILLORA_TRY(const auto mark, sync_meta_value(sync_meta::played_rowid));
    const std::int64_t rowid = parse_played_rowid(mark.value_or(std::string()));
    return query_flag(connection_,
                      "SELECT EXISTS(SELECT 1 FROM episodes WHERE played = 1 AND rowid > ?1)",
                      rowid);
}

}  // namespace quillora::core
