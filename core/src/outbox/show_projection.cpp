/*
 * Carries the merged sync state into the library rows of one show or one episode: settings, played
 * and current flags, and listening positions. apply_synced_show_state is the widest entry: it
 * writes the settings, then calls the per-episode functions for the episodes that the state holds,
 * then applies the queue. The per-episode functions turn a sync key into a library id and return
 * Ok when the library has no such episode. Position writes end in SyncedCheckpointRows, which
 * keeps its prepared statements and the device id, so that a loop can prepare it once and call
 * write for each episode.
 */
#include <algorithm>
#include <array>
#include <limits>

#include "outbox/checkpoint_row.hpp"
#include "quillora/core/store/store.hpp"
#include "store/query.hpp"

namespace quillora::core {
namespace {

using sync::ShowSettingField;

// The replicated per-show settings that have a column, in their numbering order; "follow" has
// none and is never written.
struct SettingColumn {
    // The key under which the show's registers in the state are searched for this column's value.
    ShowSettingField field;
    // Takes the subscription id as ?1 and the value as ?2, the order in which
    // apply_synced_show_settings binds them.
    std::string_view sql;
};

// Each statement names a single value column, so a show without a settings row gets one from the
// first setting written, and on an existing row the other columns keep what they hold.
constexpr std::array<SettingColumn, 7> kSettingColumns = {{
    {ShowSettingField::PlaybackSpeed,
     "INSERT INTO subscription_settings (subscription_id, playback_speed) VALUES (?1, ?2) "
     "ON CONFLICT(subscription_id) DO UPDATE SET playback_speed = excluded.playback_speed"},
    {ShowSettingField::SkipIntroSeconds,
     "INSERT INTO subscription_settings (subscription_id, skip_intro_seconds) VALUES (?1, ?2) "
     "ON CONFLICT(subscription_id) DO UPDATE SET skip_intro_seconds = excluded.skip_intro_seconds"},
    {ShowSettingField::SkipOutroSeconds,
     "INSERT INTO subscription_settings (subscription_id, skip_outro_seconds) VALUES (?1, ?2) "
     "ON CONFLICT(subscription_id) DO UPDATE SET skip_outro_seconds = excluded.skip_outro_seconds"},
    {ShowSettingField::NextEpisodeMode,
     "INSERT INTO subscription_settings (subscription_id, next_episode_mode) VALUES (?1, ?2) "
     "ON CONFLICT(subscription_id) DO UPDATE SET next_episode_mode = excluded.next_episode_mode"},
    {ShowSettingField::Pinned,
     "INSERT INTO subscription_settings (subscription_id, pinned) VALUES (?1, ?2) "
     "ON CONFLICT(subscription_id) DO UPDATE SET pinned = excluded.pinned"},
    {ShowSettingField::SortOldestFirst,
     "INSERT INTO subscription_settings (subscription_id, sort_oldest_first) VALUES (?1, ?2) "
     "ON CONFLICT(subscription_id) DO UPDATE SET sort_oldest_first = excluded.sort_oldest_first"},
    {ShowSettingField::EpisodeLimit,
     "INSERT INTO subscription_settings (subscription_id, episode_limit) VALUES (?1, ?2) "
     "ON CONFLICT(subscription_id) DO UPDATE SET episode_limit = excluded.episode_limit"},
}};

// Binds the setting's value as its column stores it; no value binds NULL.
Status bind_setting_value(sqlite::Statement& statement, int index,
                          const sync::ShowSetting& setting) {
    using S = sync::ShowSetting;
    return std::visit(
        [&](const auto& kind) -> Status {
            using Kind = std::decay_t<decltype(kind)>;
            // A register without a value is a setting that was cleared, and NULL takes the old
            // value out of the column. A setting with no register at all never gets here and
            // leaves its column as it is.
            if (!kind.value) return statement.bind(index, nullptr);
            // Kept apart from the integer branch below, whose cast would cut a speed of 1.5 to 1.
            if constexpr (std::is_same_v<Kind, S::PlaybackSpeed>) {
                return statement.bind(index, *kind.value);
            } else if constexpr (std::is_same_v<Kind, S::NextEpisode>) {
                // The mode is stored by its name, not by its number in the enum.
                return statement.bind(index, sync::next_episode_mode_name(*kind.value));
            } else if constexpr (std::is_same_v<Kind, S::Follow> ||
                                 std::is_same_v<Kind, S::Pinned> ||
                                 std::is_same_v<Kind, S::SortOldestFirst>) {
                return statement.bind(index, *kind.value);
            } else {
                return statement.bind(index, static_cast<int64_t>(*kind.value));
            }
        },
        setting.kind);
}

}  // namespace

// Prepares three statements to write one episode; a caller with many episodes should hold one
// SyncedCheckpointRows instead, as the projection of a page does.
Status write_synced_checkpoint(sqlite::Connection& db, std::string_view episode_id,
                               const std::vector<sync::ResumeChoice>& choices,
                               const std::optional<std::string>& device) {
    QUILLORA_TRY(auto rows, SyncedCheckpointRows::prepare(db, device));
    return rows.write(episode_id, choices);
}

// Without a device id no session counts as this device's own, so write replaces whatever row is
// there.
Result<SyncedCheckpointRows> SyncedCheckpointRows::prepare(sqlite::Connection& db,
                                                           std::optional<std::string> device) {
    QUILLORA_TRY(auto remove, db.prepare("DELETE FROM playback_checkpoints WHERE episode_id = ?1"));
    // The upsert and the insert below take the same five parameters in the same order, so write
    // can choose either and bind it the same way. They differ on an episode that already has a
    // row: this one replaces it, the other leaves it and still succeeds.
    QUILLORA_TRY(auto upsert, db.prepare(R"sql(
INSERT INTO playback_checkpoints (episode_id, session_id, position_ms, speed, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5)
ON CONFLICT(episode_id) DO UPDATE SET
    session_id = excluded.session_id,
    position_ms = excluded.position_ms,
    speed = excluded.speed,
    updated_at = excluded.updated_at
)sql"));
    QUILLORA_TRY(auto insert, db.prepare(R"sql(
INSERT INTO playback_checkpoints (episode_id, session_id, position_ms, speed, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5)
ON CONFLICT(episode_id) DO NOTHING
)sql"));
    return SyncedCheckpointRows(db, std::move(remove), std::move(upsert), std::move(insert),
                                std::move(device));
}

Status SyncedCheckpointRows::write(std::string_view episode_id,
                                   const std::vector<sync::ResumeChoice>& choices) {
    // No session to resume means the position goes. This comes before the device check, so a row
    // that this device wrote itself is deleted too.
    if (choices.empty()) {
        QUILLORA_CHECK(remove_.bind(1, episode_id));
        return remove_.run();
    }
    // The table holds one row per episode, so the first choice is stored and the rest are dropped;
    // the caller must pass them with the preferred one in front.
    const sync::ResumeChoice& preferred = choices.front();
    // This device's own checkpoint row is never overwritten from its synced copy; where the
    // library has no row (it was put back from a copy older than the session), the copy fills in.
    auto& statement = device_ && preferred.device == *device_ ? insert_ : upsert_;
    // Stamped as a checkpoint saved here would be: never below the newest stamp stored.
    QUILLORA_TRY(const std::string stamp, stamps_.next(std::chrono::system_clock::now()));
    // The position goes through the same conversion that the snapshot projection uses when it
    // compares a stored row with the state; were the two to differ, unchanged rows would look
    // changed there and be written again.
    QUILLORA_CHECK(statement.bind_all(episode_id, preferred.session,
                                      stored_checkpoint_position(preferred.position_ms),
                                      preferred.speed, stamp));
    return statement.run();
}

// A show that the library or the state does not have is no error: nothing is written.
Status Store::apply_synced_show_settings(const sync::State& state, const sync::ShowKey& show) {
    QUILLORA_TRY(auto subscription_id,
                 query_first<std::string>(connection_,
                                          "SELECT id FROM subscriptions WHERE sync_id = ?1", show));
    if (!subscription_id) return Ok{};
    const auto found = state.shows.find(show);
    if (found == state.shows.end()) return Ok{};
    const auto& registers = found->second.settings;
    // If the state holds, say, just a skip intro of 30 for the show, one statement runs and the
    // other six columns are not touched.
    for (const SettingColumn& column : kSettingColumns) {
        const auto reg = registers.find(column.field);
        if (reg == registers.end()) continue;
        QUILLORA_TRY(auto statement, connection_.prepare(column.sql));
        QUILLORA_CHECK(statement.bind(1, *subscription_id));
        QUILLORA_CHECK(bind_setting_value(statement, 2, reg->second.value));
        QUILLORA_CHECK(statement.run());
    }
    return Ok{};
}

// No flag in the state leaves the library's flag alone, whereas a flag of false clears it. Other
// episodes that are marked current are not changed here.
Status Store::apply_synced_current(const sync::State& state, const sync::EpisodeKey& episode) {
    const std::optional<bool> current = state.current_flag(episode);
    if (!current) return Ok{};
    QUILLORA_TRY(auto id, episode_for_sync_key(episode));
    if (!id) return Ok{};
    return connection_.execute("UPDATE episodes SET current = ?2 WHERE id = ?1", *id, *current);
}

Status Store::apply_synced_played(const sync::State& state, const sync::EpisodeKey& episode) {
    // is_played answers with a plain yes or no, so the generation is asked first to tell
    // "unplayed" from "nothing recorded". Without this test an episode played here but unknown to
    // the state would be written as unplayed.
    if (!state.generation(episode)) return Ok{};
    QUILLORA_TRY(auto id, episode_for_sync_key(episode));
    if (!id) return Ok{};
    return connection_.execute("UPDATE episodes SET played = ?2 WHERE id = ?1", *id,
                               state.is_played(episode));
}

// Unlike the two flags, this has no test for a state that knows nothing of the episode: empty
// choices delete the local position. A caller that walks episodes must make that test itself, as
// apply_synced_show_state does.
Status Store::apply_synced_checkpoints(const sync::State& state, const sync::EpisodeKey& episode) {
    QUILLORA_TRY(auto id, episode_for_sync_key(episode));
    if (!id) return Ok{};
    QUILLORA_TRY(auto device, sync_device_id());
    return write_synced_checkpoint(connection_, *id, state.resume_choices(episode), device);
}

// Does nothing for a subscription without a sync identity or a library without a sync device id;
// both are normal and return Ok.
Status Store::apply_synced_show_state(std::string_view subscription_id) {
    QUILLORA_TRY(auto show, subscription_sync_id(subscription_id));
    if (!show) return Ok{};
    QUILLORA_TRY(auto device, sync_device_id());
    if (!device) return Ok{};
    QUILLORA_TRY(const sync::State* state, cached_sync_state());

    QUILLORA_CHECK(apply_synced_show_settings(*state, *show));
    // The show's episodes that the merged state holds, in the order of their rows: of one it does
    // not hold, nothing is set, and nothing is written. They are found from the state's side, a
    // look-up each: a show of thousands of episodes, few of them ever played, read every one of
    // its rows to find them.
    std::vector<std::pair<std::int64_t, sync::EpisodeKey>> held;
    // Keys sort by show and then publisher id, so the empty publisher id lands on the show's first
    // entry. With keys (a,2), (b,1), (b,7), (c,1), show b starts at (b,1) and stops at (c,1).
    for (auto it = state->episodes.lower_bound(sync::EpisodeKey{*show, {}});
         it != state->episodes.end() && it->first.show == *show; ++it) {
        QUILLORA_TRY(const auto rowid,
                     query_first<std::int64_t>(connection_,
                                               "SELECT rowid FROM episodes WHERE subscription_id = "
                                               "?1 AND publisher_id = ?2",
                                               subscription_id, it->first.publisher_id));
        // The state may hold episodes that the library has no row for; they are passed over.
        if (rowid) held.emplace_back(*rowid, it->first);
    }
    // Pairs compare by rowid first, so rows 42, 7 and 19 are visited as 7, 19, 42 whatever their
    // publisher ids.
    std::sort(held.begin(), held.end());
    std::vector<sync::EpisodeKey> episodes;
    episodes.reserve(held.size());
    for (auto& [rowid, episode] : held)
        episodes.push_back(std::move(episode));
    for (const sync::EpisodeKey& episode : episodes) {
        QUILLORA_CHECK(apply_synced_played(*state, episode));
        QUILLORA_CHECK(apply_synced_current(*state, episode));
        // With a generation but no choices, a played mark has ended the sessions and the local
        // position must go. With neither, the state knows nothing of any listening, and the call
        // would delete a position held only here.
        if (state->generation(episode) || !state->resume_choices(episode).empty()) {
            QUILLORA_CHECK(apply_synced_checkpoints(*state, episode));
        }
    }
    // The queue is applied from the state as a whole, not for this show alone, and after the
    // show's own rows are written.
    return apply_synced_queue(*state);
}

}  // namespace quillora::core
