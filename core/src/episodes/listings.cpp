/*
 * Reads full episode records from the store, along with the library's totals. The list queries
 * hand their conditions and order to select_episodes and run the text through list_episodes, which
 * turns rows into Episode values. Single episodes go through episode_by_id, which the search for a
 * show's next episode also uses. A database error ends the call and is returned instead of a
 * partial list.
 */
#include <limits>

#include "episodes/episode_row.hpp"
#include "episodes/one_row.hpp"
#include "quillora/core/store/store.hpp"
#include "store/query.hpp"

namespace quillora::core {
namespace {

using episodes::select_episodes;

// The row id settles ties between equal dates, which keeps the order the same from read to read.
// SQLite sorts NULL below every text, so undated episodes come last here and first in
// kOldestFirst.
constexpr std::string_view kNewestFirst = "ORDER BY e.published_at DESC, e.rowid DESC";
constexpr std::string_view kOldestFirst = "ORDER BY e.published_at ASC, e.rowid ASC";

// The episodes of a listing query, each row's artwork chosen through one chooser, so that a path
// shared by many rows is examined once.
template <typename... Params>
Result<std::vector<Episode>> list_episodes(sqlite::Connection& db, const std::string& sql,
                                           const Params&... params) {
    std::vector<Episode> listed;
    episodes::ArtworkChooser artwork;
    QUILLORA_CHECK(for_each_row(
        db, sql,
        [&](const sqlite::Statement& row) -> Status {
            QUILLORA_TRY(const auto candidates, episodes::artwork_candidates(row, 0));
            QUILLORA_TRY(auto episode, episodes::episode_row(row, 0, artwork.choose(candidates)));
            listed.push_back(std::move(episode));
            return Ok{};
        },
        params...));
    return listed;
}

Result<std::uint64_t> read_count(const sqlite::Statement& row, int index) {
    QUILLORA_TRY(const int64_t count, row.get<int64_t>(index));
    return static_cast<std::uint64_t>(count);
}

}  // namespace

Result<std::vector<Episode>> Store::episodes() {
    return list_episodes(connection_, select_episodes(kNewestFirst));
}

Result<std::vector<Episode>> Store::continue_listening(std::size_t limit) {
    // SQLite binds signed 64-bit integers, so a larger limit is clamped: the largest size_t is
    // bound as 9223372036854775807 instead of wrapping to -1. A limit of 0 gives an empty list.
    const auto bound =
        static_cast<int64_t>(std::min<std::size_t>(limit, std::numeric_limits<int64_t>::max()));
    return list_episodes(
        connection_,
        select_episodes("WHERE p.position_ms > 0 AND e.played = 0 AND e.current = 1 "
                        "ORDER BY p.updated_at DESC, e.rowid DESC LIMIT ?1",
                        episodes::Positions::Required),
        bound);
}

Result<std::vector<Episode>> Store::show_episodes_in_scope(std::string_view subscription_id,
                                                           bool current_only) {
    QUILLORA_TRY(const auto settings, show_settings(subscription_id));
    // Each piece ends with a space because the next is appended directly. Only fixed text is
    // joined; the id is bound as ?1.
    std::string rest = "WHERE e.subscription_id = ?1 ";
    if (current_only) rest += "AND e.current = 1 AND e.played = 0 ";
    // A show without a stored choice of order lists newest first.
    rest += settings.sort_oldest_first.value_or(false) ? kOldestFirst : kNewestFirst;
    return list_episodes(connection_, select_episodes(rest), subscription_id);
}

Result<Episode> Store::episode_by_id(std::string_view episode_id) {
    QUILLORA_TRY(auto query, connection_.prepare(select_episodes("WHERE e.id = ?1")));
    QUILLORA_CHECK(query.bind(1, episode_id));
    QUILLORA_TRY(const bool found, query.step());
    if (!found) return Error::format("episode {} not found", episode_id);
    QUILLORA_TRY(const auto candidates, episodes::artwork_candidates(query, 0));
    // The statement must still stand on its row here, as both calls read columns from it.
    return episodes::episode_row(query, 0, episodes::choose_artwork(candidates));
}

// Both reads share one transaction, so the id found by the first still exists for the second,
// where a missing episode would be an error. After an episode in row 7, one with the same date in
// row 9 comes before any with a later date. An unknown or undated starting episode compares with
// nothing and gives an empty result.
Result<std::optional<Episode>> Store::next_unplayed_in_show(std::string_view episode_id) {
    QUILLORA_TRY(auto transaction,
                 sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Deferred));
    QUILLORA_TRY(const auto next_id, query_first<std::string>(connection_, R"sql(
SELECT e.id FROM episodes ended JOIN episodes e ON e.subscription_id = ended.subscription_id
WHERE ended.id = ?1 AND e.id != ended.id AND e.played = 0 AND e.published_at IS NOT NULL
  AND (e.published_at > ended.published_at
       OR (e.published_at = ended.published_at AND e.rowid > ended.rowid))
ORDER BY e.published_at ASC, e.rowid ASC LIMIT 1)sql",
                                                              episode_id));
    std::optional<Episode> next;
    if (next_id) {
        QUILLORA_TRY(next, episode_by_id(*next_id));
    }
    QUILLORA_CHECK(transaction.commit());
    return next;
}

// The current unplayed episodes are counted show by show, each a seek into the per-show state
// index (every episode belongs to a show): counted over the whole index they cost several
// milliseconds at tens of thousands of episodes, and the window counts them after every group of
// imports.
Result<LibraryCounts> Store::counts() {
    // CROSS JOIN makes SQLite keep the left table as the outer loop, so episodes are looked up per
    // checkpoint or per show. The order of the columns must match the indexes read below.
    QUILLORA_TRY(auto query, connection_.prepare(R"sql(
SELECT (SELECT count(*) FROM subscriptions),
       (SELECT count(*) FROM episodes),
       (SELECT count(*) FROM queue_entries),
       (SELECT count(*) FROM saved_episodes),
       (SELECT count(*) FROM playback_checkpoints p CROSS JOIN episodes e ON e.id = p.episode_id
        WHERE p.position_ms > 0 AND e.played = 0 AND e.current = 1),
       (SELECT count(*) FROM subscriptions s CROSS JOIN episodes e ON e.subscription_id = s.id
        WHERE e.played = 0 AND e.current = 1))sql"));
    QUILLORA_TRY(const bool row, query.step());
    if (!row) return Error(std::string(kNoRowsError));
    LibraryCounts counts;
    QUILLORA_TRY(counts.subscriptions, read_count(query, 0));
    QUILLORA_TRY(counts.episodes, read_count(query, 1));
    QUILLORA_TRY(counts.queue_entries, read_count(query, 2));
    QUILLORA_TRY(counts.saved_episodes, read_count(query, 3));
    QUILLORA_TRY(counts.in_progress, read_count(query, 4));
    QUILLORA_TRY(counts.current_unplayed, read_count(query, 5));
    return counts;
}

}  // namespace quillora::core
