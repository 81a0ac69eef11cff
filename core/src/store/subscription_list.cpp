#include "quillora/core/artwork/artwork.hpp"
#include "quillora/core/store/store.hpp"
#include "store/query.hpp"

namespace quillora::core {
namespace {

// Per show: its cached artwork path, its current unplayed episodes, its settings row and its
// newest publication time. The count and the time are seeks into the per-show state index
// (subscription id, played, current, publication time): the count is the span of the show's
// current unplayed entries, the time the greatest of the four spans' last entries (played and
// current are 0 or 1). The window reads this list again after every group of imports, and an
// aggregate over every episode cost tens of milliseconds at tens of thousands of episodes; these
// read a few index pages per show.
constexpr std::string_view kListing = R"sql(
SELECT s.id, s.title, s.feed_url,
       (SELECT path FROM artwork_cache WHERE url = s.artwork_url),
       (SELECT count(*) FROM episodes e
        WHERE e.subscription_id = s.id AND e.played = 0 AND e.current = 1),
       COALESCE(ss.pinned, 0), s.description, s.author,
       (SELECT max(newest) FROM (
            SELECT (SELECT max(e.published_at) FROM episodes e
                    WHERE e.subscription_id = s.id AND e.played = p.column1
                      AND e.current = c.column1) AS newest
            FROM (VALUES (0), (1)) p, (VALUES (0), (1)) c)) AS newest
FROM subscriptions s
LEFT JOIN subscription_settings ss ON ss.subscription_id = s.id
)sql";

// The order is chosen here, never taken as SQL text from a caller.
constexpr std::string_view order_clause(SubscriptionOrder order) {
    switch (order) {
        case SubscriptionOrder::Title:
            return "ORDER BY COALESCE(ss.pinned, 0) DESC, s.title, s.id";
        case SubscriptionOrder::NewestEpisode:
            return "ORDER BY COALESCE(ss.pinned, 0) DESC, newest IS NULL, newest DESC, s.title, "
                   "s.id";
    }
    return {};
}

Result<SubscriptionSummary> read_summary(const sqlite::Statement& row) {
    SubscriptionSummary summary;
    QUILLORA_TRY(summary.id, row.get<std::string>(0));
    QUILLORA_TRY(summary.title, row.get<std::string>(1));
    QUILLORA_TRY(summary.feed_url, row.get<std::string>(2));
    QUILLORA_TRY(auto artwork, row.get<std::optional<std::string>>(3));
    QUILLORA_TRY(int64_t unplayed, row.get<int64_t>(4));
    if (unplayed < 0) return Error("unplayed episode count is negative");
    summary.unplayed_count = static_cast<std::uint64_t>(unplayed);
    QUILLORA_TRY(summary.pinned, row.get<bool>(5));
    QUILLORA_TRY(summary.description, row.get<std::string>(6));
    QUILLORA_TRY(summary.author, row.get<std::string>(7));
    if (artwork) summary.artwork_path = artwork::first_cached_artwork(*artwork, std::nullopt);
    return summary;
}

}  // namespace

Result<std::vector<SubscriptionSummary>> Store::list_subscriptions(SubscriptionOrder order) {
    std::vector<SubscriptionSummary> summaries;
    QUILLORA_CHECK(for_each_row(connection_,
                                std::string(kListing) + std::string(order_clause(order)),
                                [&](const sqlite::Statement& row) -> Status {
                                    QUILLORA_TRY(auto summary, read_summary(row));
                                    summaries.push_back(std::move(summary));
                                    return Ok{};
                                }));
    return summaries;
}

Result<std::optional<FeedRefreshState>> Store::feed_refresh_state(
    std::string_view subscription_id) {
    QUILLORA_TRY(auto query,
                 connection_.prepare("SELECT subscription_id, last_attempt_at, last_success_at, "
                                     "error, etag, last_modified, body_digest "
                                     "FROM feed_refresh_state "
                                     "WHERE subscription_id = ?1"));
    QUILLORA_CHECK(query.bind(1, subscription_id));
    QUILLORA_TRY(bool row, query.step());
    if (!row) return std::optional<FeedRefreshState>();
    FeedRefreshState state;
    QUILLORA_TRY(state.subscription_id, query.get<std::string>(0));
    QUILLORA_TRY(state.last_attempt_at, query.get<std::optional<std::string>>(1));
    QUILLORA_TRY(state.last_success_at, query.get<std::optional<std::string>>(2));
    QUILLORA_TRY(state.error, query.get<std::optional<std::string>>(3));
    QUILLORA_TRY(state.etag, query.get<std::optional<std::string>>(4));
    QUILLORA_TRY(state.last_modified, query.get<std::optional<std::string>>(5));
    QUILLORA_TRY(state.body_digest, query.get<std::optional<std::string>>(6));
    return std::optional<FeedRefreshState>(std::move(state));
}

Result<std::unordered_map<std::string, FeedValidators>> Store::feed_validators() {
    std::unordered_map<std::string, FeedValidators> validators;
    QUILLORA_CHECK(
        for_each_row(connection_,
                     "SELECT s.feed_url, r.etag, r.last_modified, r.body_digest "
                     "FROM subscriptions s "
                     "JOIN feed_refresh_state r ON r.subscription_id = s.id "
                     "WHERE r.etag IS NOT NULL OR r.last_modified IS NOT NULL "
                     "OR r.body_digest IS NOT NULL",
                     [&](const sqlite::Statement& row) -> Status {
                         QUILLORA_TRY(auto feed_url, row.get<std::string>(0));
                         FeedValidators given;
                         QUILLORA_TRY(given.etag, row.get<std::optional<std::string>>(1));
                         QUILLORA_TRY(given.last_modified, row.get<std::optional<std::string>>(2));
                         QUILLORA_TRY(given.body_digest, row.get<std::optional<std::string>>(3));
                         validators.insert_or_assign(std::move(feed_url), std::move(given));
                         return Ok{};
                     }));
    return validators;
}

Result<RefreshImport> Store::note_feed_unchanged(std::string_view feed_url,
                                                 std::string_view subscription_id) {
    // The row exists: it holds the validators or the digest the request named.
    QUILLORA_CHECK(connection_.execute(
        "UPDATE feed_refresh_state SET last_success_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
        "error = NULL WHERE subscription_id = ?1 "
        "AND EXISTS(SELECT 1 FROM subscriptions WHERE id = ?1 AND feed_url = ?2)",
        subscription_id, feed_url));
    if (connection_.changes() == 0) return RefreshImport{RefreshImportKind::SubscriptionGone, {}};
    return RefreshImport{RefreshImportKind::Imported, std::string(subscription_id)};
}

Status Store::record_feed_refresh_error(std::string_view subscription_id, std::string_view error) {
    return connection_.execute(
        "INSERT INTO feed_refresh_state (subscription_id, last_attempt_at, error) "
        "VALUES (?1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?2) "
        "ON CONFLICT(subscription_id) DO UPDATE SET error = excluded.error",
        subscription_id, error);
}

}  // namespace quillora::core
