/*
 * Reads and replaces one show's overrides. A write checks the values, then within one transaction
 * reads the old overrides, stores the new ones and records an operation for each replicated
 * override that differs. It gets the old ones from show_settings, which also makes it refuse an
 * unknown subscription.
 */
#include "quillora/core/store/store.hpp"
#include "settings/show_setting_rows.hpp"
#include "store/query.hpp"

namespace quillora::core {
namespace {

// The limits themselves are allowed. The error texts below spell the numbers out, so both change
// together.
constexpr std::uint32_t kMaxSkipSeconds = 600;
constexpr std::uint32_t kMinEpisodeLimit = 1;
constexpr std::uint32_t kMaxEpisodeLimit = 50;

// The first rule that the set values break, in the order the checks are reported.
Status check_show_settings(const ShowSettings& settings) {
    const auto& limit = settings.episode_limit;
    if (limit && (*limit < kMinEpisodeLimit || *limit > kMaxEpisodeLimit)) {
        return Error("episode limit must be between 1 and 50");
    }
    if (settings.playback_speed && !settings::is_valid_speed(*settings.playback_speed)) {
        return settings::speed_range_error();
    }
    // An empty optional compares less than any number, so an absent skip passes without a test of
    // its own; 600 passes and 601 fails.
    if (settings.skip_intro_seconds > kMaxSkipSeconds) {
        return Error("skip intro must be between 0 and 600 seconds");
    }
    if (settings.skip_outro_seconds > kMaxSkipSeconds) {
        return Error("skip outro must be between 0 and 600 seconds");
    }
    return Ok{};
}

std::optional<std::int64_t> stored_integer(const std::optional<std::uint32_t>& value) {
    return value ? std::optional<std::int64_t>(*value) : std::nullopt;
}

// read_mode takes any text but "queue" and "same_podcast" as absent, so the names stored here have
// to be those.
std::optional<std::string_view> stored_mode(const std::optional<NextEpisodeMode>& mode) {
    return mode ? std::optional(sync::next_episode_mode_name(*mode)) : std::nullopt;
}

// All nine overrides, keyed by show; `follow` keeps its value.
constexpr std::string_view kUpsert = R"sql(
INSERT INTO subscription_settings (subscription_id, playback_speed, skip_intro_seconds,
    skip_outro_seconds, next_episode_mode, pinned, sort_oldest_first, level_speech,
    shorten_pauses, episode_limit)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)
ON CONFLICT(subscription_id) DO UPDATE SET playback_speed = excluded.playback_speed,
    skip_intro_seconds = excluded.skip_intro_seconds,
    skip_outro_seconds = excluded.skip_outro_seconds,
    next_episode_mode = excluded.next_episode_mode, pinned = excluded.pinned,
    sort_oldest_first = excluded.sort_oldest_first, level_speech = excluded.level_speech,
    shorten_pauses = excluded.shorten_pauses, episode_limit = excluded.episode_limit)sql";

// Replaces the whole set: an override absent from `settings` clears the stored one. The arguments
// go by position, from ?1 for the show to ?10 for the episode limit.
Status write_show_settings(sqlite::Connection& db, std::string_view subscription_id,
                           const ShowSettings& settings) {
    return db.execute(
        kUpsert, subscription_id, settings.playback_speed,
        stored_integer(settings.skip_intro_seconds), stored_integer(settings.skip_outro_seconds),
        stored_mode(settings.next_episode_mode), settings.pinned, settings.sort_oldest_first,
        settings.level_speech, settings.shorten_pauses, stored_integer(settings.episode_limit));
}

}  // namespace

Result<ShowSettings> Store::show_settings(std::string_view subscription_id) {
    // Asked first because a missing settings row alone does not tell an unknown show, which is an
    // error, from a known one without overrides, which gets empty ShowSettings.
    QUILLORA_TRY(const bool exists,
                 query_flag(connection_, "SELECT EXISTS(SELECT 1 FROM subscriptions WHERE id = ?1)",
                            subscription_id));
    if (!exists) return Error::format("unknown subscription {}", subscription_id);
    QUILLORA_TRY(auto query, connection_.prepare(fmt::format(
                                 "SELECT {} FROM subscription_settings WHERE subscription_id = ?1",
                                 settings::kShowSettingColumns)));
    QUILLORA_CHECK(query.bind(1, subscription_id));
    QUILLORA_TRY(const bool row, query.step());
    if (!row) return ShowSettings{};
    return settings::read_show_settings(query, 0);
}

Status Store::set_show_settings(std::string_view subscription_id, const ShowSettings& settings) {
    QUILLORA_CHECK(check_show_settings(settings));
    // Immediate takes SQLite's write lock at once, so no other connection can change the row
    // between reading `previous` and writing.
    QUILLORA_TRY(auto transaction,
                 sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Immediate));
    QUILLORA_TRY(const auto previous, show_settings(subscription_id));
    QUILLORA_CHECK(backfill_show_settings());
    QUILLORA_CHECK(write_show_settings(connection_, subscription_id, settings));
    QUILLORA_TRY(const auto show, subscription_sync_id(subscription_id));
    // Without a sync id the settings are stored but no operation is recorded.
    if (show) {
        const auto before = settings::replicated_settings(previous);
        const auto after = settings::replicated_settings(settings);
        for (std::size_t i = 0; i < after.size(); ++i) {
            // Both arrays have the same order, so equal positions hold the same override. Speed
            // going from 1 to 1.5 together with a change of level_speech records one operation,
            // for the speed.
            if (before[i] == after[i]) continue;
            QUILLORA_CHECK(
                record_operation(sync::OpKind{sync::OpKind::SetShowSetting{*show, after[i]}}));
        }
    }
    return transaction.commit();
}

}  // namespace quillora::core
