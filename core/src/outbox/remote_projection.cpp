// The projection of merged remote results into the library tables: after a pulled page only what
// its applied operations touched, after a snapshot everything the state holds.

#include <fmt/format.h>

#include <set>
#include <unordered_map>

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

// An episode of the library as the projection needs it.
struct LocalEpisode {
    std::string id;
    int64_t rowid = 0;
    bool played = false;
    bool current = false;
};
struct EpisodeKeyHash {
    std::size_t operator()(const sync::EpisodeKey& key) const {
        const std::size_t show = std::hash<std::string>()(key.show);
        return show ^ (std::hash<std::string>()(key.publisher_id) + 0x9e3779b97f4a7c15 +
                       (show << 6) + (show >> 2));
    }
};
// Hashed: a snapshot looks up every episode of a large library, whose keys share long prefixes.
using LocalEpisodes = std::unordered_map<sync::EpisodeKey, LocalEpisode, EpisodeKeyHash>;

constexpr std::string_view kLocalEpisodeColumns = "e.id, e.rowid, e.played, e.current";

Result<LocalEpisode> read_local_episode(const sqlite::Statement& row, int first) {
    LocalEpisode episode;
    QUILLORA_TRY(episode.id, row.get<std::string>(first));
    QUILLORA_TRY(episode.rowid, row.get<int64_t>(first + 1));
    QUILLORA_TRY(episode.played, row.get<bool>(first + 2));
    QUILLORA_TRY(episode.current, row.get<bool>(first + 3));
    return episode;
}

// Every episode of every show with a sync identity, by episode sync identity.
Result<LocalEpisodes> local_episodes(sqlite::Connection& db) {
    LocalEpisodes episodes;
    QUILLORA_CHECK(for_each_row(db,
                                fmt::format("SELECT s.sync_id, e.publisher_id, {} FROM episodes e "
                                            "JOIN subscriptions s ON s.id = e.subscription_id "
                                            "WHERE s.sync_id IS NOT NULL",
                                            kLocalEpisodeColumns),
                                [&](const sqlite::Statement& row) -> Status {
                                    sync::EpisodeKey key;
                                    QUILLORA_TRY(key.show, row.get<std::string>(0));
                                    QUILLORA_TRY(key.publisher_id, row.get<std::string>(1));
                                    QUILLORA_TRY(auto episode, read_local_episode(row, 2));
                                    episodes.emplace(std::move(key), std::move(episode));
                                    return Ok{};
                                }));
    return episodes;
}

// The episodes of `keys` that the library has, from one prepared lookup.
Result<LocalEpisodes> local_episodes_of(sqlite::Connection& db,
                                        const std::set<sync::EpisodeKey>& keys) {
    LocalEpisodes episodes;
    if (keys.empty()) return episodes;
    QUILLORA_TRY(auto lookup,
                 db.prepare(fmt::format("SELECT {} FROM episodes e "
                                        "JOIN subscriptions s ON s.id = e.subscription_id "
                                        "WHERE s.sync_id = ?1 AND e.publisher_id = ?2",
                                        kLocalEpisodeColumns)));
    for (const sync::EpisodeKey& key : keys) {
        lookup.reset();
        QUILLORA_CHECK(lookup.bind_all(key.show, key.publisher_id));
        QUILLORA_TRY(const bool found, lookup.step());
        if (!found) continue;
        QUILLORA_TRY(auto episode, read_local_episode(lookup, 0));
        episodes.emplace(key, std::move(episode));
    }
    return episodes;
}

enum class Flag { Played, Current };

// Sets the flag of every episode of `flags` that the library has and holds otherwise; most
// episodes of a snapshot hold their flags already, so those are left unwritten.
template <typename Flags>
Status write_flags(sqlite::Connection& db, const LocalEpisodes& local, Flag which,
                   const Flags& flags) {
    QUILLORA_TRY(
        auto statement,
        db.prepare(which == Flag::Played ? "UPDATE episodes SET played = ?2 WHERE rowid = ?1"
                                         : "UPDATE episodes SET current = ?2 WHERE rowid = ?1"));
    for (const auto& [key, flag] : flags) {
        const auto episode = local.find(key);
        if (episode == local.end()) continue;
        const bool stored =
            which == Flag::Played ? episode->second.played : episode->second.current;
        if (stored == static_cast<bool>(flag)) continue;
        QUILLORA_CHECK(statement.bind_all(episode->second.rowid, static_cast<bool>(flag)));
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

    // What apply_synced_current, apply_synced_played and apply_synced_checkpoints write for each
    // touched episode, with each statement prepared once for the page.
    std::set<sync::EpisodeKey> episodes = touched.current;
    episodes.insert(touched.played.begin(), touched.played.end());
    episodes.insert(touched.checkpoints.begin(), touched.checkpoints.end());
    QUILLORA_TRY(const auto local, local_episodes_of(connection_, episodes));
    std::vector<std::pair<sync::EpisodeKey, bool>> current;
    for (const sync::EpisodeKey& episode : touched.current) {
        if (const auto flag = state.current_flag(episode)) current.emplace_back(episode, *flag);
    }
    QUILLORA_CHECK(write_flags(connection_, local, Flag::Current, current));
    std::vector<std::pair<sync::EpisodeKey, bool>> played;
    for (const sync::EpisodeKey& episode : touched.played) {
        if (state.generation(episode)) played.emplace_back(episode, state.is_played(episode));
    }
    QUILLORA_CHECK(write_flags(connection_, local, Flag::Played, played));
    if (!touched.checkpoints.empty()) {
        QUILLORA_TRY(auto device, sync_device_id());
        QUILLORA_TRY(auto rows, SyncedCheckpointRows::prepare(connection_, std::move(device)));
        for (const sync::EpisodeKey& episode : touched.checkpoints) {
            const auto id = local.find(episode);
            if (id == local.end()) continue;
            QUILLORA_CHECK(rows.write(id->second.id, state.resume_choices(episode)));
        }
    }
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
    QUILLORA_CHECK(write_flags(connection_, local, Flag::Current, state.current_flags()));
    std::vector<std::pair<sync::EpisodeKey, bool>> played;
    for (sync::EpisodeKey& episode : state.played()) {
        const bool flag = state.is_played(episode);
        played.emplace_back(std::move(episode), flag);
    }
    QUILLORA_CHECK(write_flags(connection_, local, Flag::Played, played));
    QUILLORA_TRY(auto device, sync_device_id());
    QUILLORA_TRY(auto checkpoints, SyncedCheckpointRows::prepare(connection_, std::move(device)));
    for (const sync::EpisodeKey& episode : state.in_progress()) {
        const auto id = local.find(episode);
        if (id == local.end()) continue;
        QUILLORA_CHECK(checkpoints.write(id->second.id, state.resume_choices(episode)));
    }
    return apply_synced_queue(state);
}

}  // namespace quillora::core
