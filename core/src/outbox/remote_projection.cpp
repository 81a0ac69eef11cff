// The projection of merged remote results into the library tables: after a pulled page only what
// its applied operations touched, after a snapshot everything the state holds.

#include <map>
#include <set>

#include "outbox/checkpoint_row.hpp"
#include "quillora/core/store/store.hpp"
#include "store/query.hpp"

namespace quillora::core {
namespace {

// What the applied operations of a page touched, each show or episode once.
struct Touched {
    std::set<sync::ShowKey> settings;
    std::set<sync::EpisodeKey> current;
    std::set<sync::EpisodeKey> played;
    std::set<sync::EpisodeKey> checkpoints;
    bool queue = false;
};

Touched touched_by(const std::vector<sync::Op>& applied) {
    Touched touched;
    for (const sync::Op& op : applied) {
        std::visit(
            [&](const auto& kind) {
                using Kind = std::decay_t<decltype(kind)>;
                using K = sync::OpKind;
                if constexpr (std::is_same_v<Kind, K::SetShowSetting>) {
                    touched.settings.insert(kind.show);
                } else if constexpr (std::is_same_v<Kind, K::SetCurrent>) {
                    touched.current.insert(kind.episode);
                } else if constexpr (std::is_same_v<Kind, K::SetPlayed>) {
                    // A winning played value empties the episode's listening sessions.
                    touched.played.insert(kind.episode);
                    touched.checkpoints.insert(kind.episode);
                } else if constexpr (std::is_same_v<Kind, K::Checkpoint>) {
                    touched.checkpoints.insert(kind.episode);
                } else if constexpr (std::is_same_v<Kind, K::QueueAdd> ||
                                     std::is_same_v<Kind, K::QueueMove> ||
                                     std::is_same_v<Kind, K::QueueRemove> ||
                                     std::is_same_v<Kind, K::Unsubscribe>) {
                    // An unsubscribe takes the show's entries out of the replicated queue, also
                    // when the show stays subscribed by a subscribe its author had not seen.
                    touched.queue = true;
                }
            },
            op.kind.change);
    }
    return touched;
}

// Whether the state holds a subscribe of the show.
bool is_subscribed(const sync::State& state, const sync::ShowKey& show) {
    const auto found = state.shows.find(show);
    return found != state.shows.end() && !found->second.subscribes.empty();
}

// The local episode ids of every show with a sync identity, by episode sync identity.
Result<std::map<sync::EpisodeKey, std::string>> local_episodes(sqlite::Connection& db) {
    std::map<sync::EpisodeKey, std::string> ids;
    QUILLORA_CHECK(for_each_row(db,
                                "SELECT s.sync_id, e.publisher_id, e.id FROM episodes e "
                                "JOIN subscriptions s ON s.id = e.subscription_id "
                                "WHERE s.sync_id IS NOT NULL",
                                [&](const sqlite::Statement& row) -> Status {
                                    sync::EpisodeKey key;
                                    QUILLORA_TRY(key.show, row.get<std::string>(0));
                                    QUILLORA_TRY(key.publisher_id, row.get<std::string>(1));
                                    QUILLORA_TRY(auto id, row.get<std::string>(2));
                                    ids.emplace(std::move(key), std::move(id));
                                    return Ok{};
                                }));
    return ids;
}

// Runs `update` (?1 the episode id, ?2 the flag) for every episode of `flags` that the library
// has.
template <typename Flags>
Status write_flags(sqlite::Connection& db, const std::map<sync::EpisodeKey, std::string>& local,
                   std::string_view update, const Flags& flags) {
    QUILLORA_TRY(auto statement, db.prepare(update));
    for (const auto& [key, flag] : flags) {
        const auto id = local.find(key);
        if (id == local.end()) continue;
        QUILLORA_CHECK(statement.bind_all(id->second, flag));
        QUILLORA_CHECK(statement.run());
    }
    return Ok{};
}

}  // namespace

Status Store::apply_remote_state(const sync::State& state, const std::vector<sync::Op>& applied) {
    // Shows unsubscribed elsewhere go first, with everything that hangs on them.
    for (const sync::Op& op : applied) {
        const auto* unsubscribe = std::get_if<sync::OpKind::Unsubscribe>(&op.kind.change);
        if (!unsubscribe) continue;
        QUILLORA_TRY(
            const auto subscription,
            query_first<std::string>(connection_, "SELECT id FROM subscriptions WHERE sync_id = ?1",
                                     unsubscribe->show));
        if (!subscription) continue;
        if (!is_subscribed(state, unsubscribe->show)) {
            QUILLORA_CHECK(delete_subscription_cascade(*this, *subscription));
            continue;
        }
        // A subscribe that the unsubscribe had not seen, or a later one, keeps the show here. The
        // unsubscribe still ended what the merged state held of the show and its episodes, so
        // their played flags, positions and settings start over, as on the device that removed
        // and added the show again; what was merged after the unsubscribe is written back below.
        QUILLORA_CHECK(connection_.execute(
            "UPDATE episodes SET played = 0 WHERE subscription_id = ?1 AND played <> 0",
            *subscription));
        QUILLORA_CHECK(
            connection_.execute("DELETE FROM playback_checkpoints WHERE episode_id IN "
                                "(SELECT id FROM episodes WHERE subscription_id = ?1)",
                                *subscription));
        QUILLORA_CHECK(connection_.execute(
            "UPDATE subscription_settings SET playback_speed = NULL, skip_intro_seconds = NULL, "
            "skip_outro_seconds = NULL, next_episode_mode = NULL, pinned = NULL, "
            "sort_oldest_first = NULL, episode_limit = NULL WHERE subscription_id = ?1",
            *subscription));
    }

    const Touched touched = touched_by(applied);
    for (const sync::ShowKey& show : touched.settings)
        QUILLORA_CHECK(apply_synced_show_settings(state, show));
    for (const sync::EpisodeKey& episode : touched.current)
        QUILLORA_CHECK(apply_synced_current(state, episode));
    for (const sync::EpisodeKey& episode : touched.played)
        QUILLORA_CHECK(apply_synced_played(state, episode));
    for (const sync::EpisodeKey& episode : touched.checkpoints)
        QUILLORA_CHECK(apply_synced_checkpoints(state, episode));
    if (touched.queue) QUILLORA_CHECK(apply_synced_queue(state));
    return Ok{};
}

Status Store::apply_snapshot_state(const sync::State& state) {
    std::vector<sync::ShowKey> shows;
    QUILLORA_CHECK(for_each_row(connection_,
                                "SELECT sync_id FROM subscriptions WHERE sync_id IS NOT NULL",
                                [&](const sqlite::Statement& row) -> Status {
                                    QUILLORA_TRY(auto show, row.get<std::string>(0));
                                    shows.push_back(std::move(show));
                                    return Ok{};
                                }));
    for (const sync::ShowKey& show : shows)
        QUILLORA_CHECK(apply_synced_show_settings(state, show));

    // Every episode is looked up once, from one read of the library's episodes.
    QUILLORA_TRY(const auto local, local_episodes(connection_));
    QUILLORA_CHECK(write_flags(connection_, local,
                               "UPDATE episodes SET current = ?2 WHERE id = ?1 AND current <> ?2",
                               state.current_flags()));
    std::vector<std::pair<sync::EpisodeKey, bool>> played;
    for (sync::EpisodeKey& episode : state.played()) {
        const bool flag = state.is_played(episode);
        played.emplace_back(std::move(episode), flag);
    }
    QUILLORA_CHECK(write_flags(connection_, local,
                               "UPDATE episodes SET played = ?2 WHERE id = ?1 AND played <> ?2",
                               played));
    QUILLORA_TRY(const auto device, sync_device_id());
    for (const sync::EpisodeKey& episode : state.in_progress()) {
        const auto id = local.find(episode);
        if (id == local.end()) continue;
        QUILLORA_CHECK(write_synced_checkpoint(connection_, id->second,
                                               state.resume_choices(episode), device));
    }
    return apply_synced_queue(state);
}

}  // namespace quillora::core
