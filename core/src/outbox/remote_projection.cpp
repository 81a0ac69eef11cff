// The projection of merged remote results into the library tables: after a pulled page only what
// its applied operations touched, after a snapshot everything the state holds.

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "outbox/checkpoint_row.hpp"
#include "outbox/snapshot_unsubscribes.hpp"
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
    // Episodes whose checkpoints this device's own operations touched: they come back in a pull
    // only to a library put back from an older copy, whose own rows are older than they are.
    std::set<sync::EpisodeKey> own_checkpoints;
    bool queue = false;
};

Touched touched_by(const std::vector<sync::Op>& applied, const std::optional<std::string>& device) {
    Touched touched;
    for (const sync::Op& op : applied) {
        const bool own = device && op.device == *device;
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
                    if (own) touched.own_checkpoints.insert(kind.episode);
                } else if constexpr (std::is_same_v<Kind, K::Checkpoint>) {
                    touched.checkpoints.insert(kind.episode);
                    if (own) touched.own_checkpoints.insert(kind.episode);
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

// Orders a library episode, given by its show's sync identity and its publisher id, against a key
// of the state, as EpisodeKey orders keys.
int compare_key(std::string_view show, std::string_view publisher_id, const sync::EpisodeKey& key) {
    if (const int order = show.compare(key.show)) return order;
    return publisher_id.compare(key.publisher_id);
}

// Calls `visit(row, entry)` for every episode of a show with a sync identity that the state
// holds: `row` holds the publisher id and then kLocalEpisodeColumns, `entry` is the episode's entry
// in the state. Each show's episodes are read through the index of their publisher ids, which gives
// them in the state's key order without sorting them, and the state is walked alongside them
// instead of searched for each episode; a show the state holds no episode of is not read, and a
// row out of that order (should SQLite's text order ever differ) is searched for.
template <typename Visit>
Status for_each_synced_episode(sqlite::Connection& db, const sync::State& state, Visit&& visit) {
    std::vector<std::pair<std::string, std::string>> shows;  // sync id, subscription id
    QUILLORA_CHECK(for_each_row(db,
                                "SELECT sync_id, id FROM subscriptions WHERE sync_id IS NOT NULL",
                                [&](const sqlite::Statement& row) -> Status {
                                    QUILLORA_TRY(auto show, row.get<std::string>(0));
                                    QUILLORA_TRY(auto id, row.get<std::string>(1));
                                    shows.emplace_back(std::move(show), std::move(id));
                                    return Ok{};
                                }));
    QUILLORA_TRY(auto episodes,
                 db.prepare(fmt::format("SELECT e.publisher_id, {} FROM episodes e "
                                        "WHERE e.subscription_id = ?1 ORDER BY e.publisher_id",
                                        kLocalEpisodeColumns)));
    std::string last_publisher_id;
    for (const auto& [show, subscription] : shows) {
        auto next = state.episodes.lower_bound(sync::EpisodeKey{show, {}});
        if (next == state.episodes.end() || next->first.show != show) continue;
        episodes.reset();
        QUILLORA_CHECK(episodes.bind(1, subscription));
        bool first_row = true;
        while (true) {
            QUILLORA_TRY(const bool row, episodes.step());
            if (!row) break;
            QUILLORA_TRY(const std::string_view publisher_id, episodes.get<std::string_view>(0));
            if (!first_row && publisher_id.compare(last_publisher_id) <= 0) {
                next =
                    state.episodes.lower_bound(sync::EpisodeKey{show, std::string(publisher_id)});
            }
            while (next != state.episodes.end() && compare_key(show, publisher_id, next->first) > 0)
                ++next;
            first_row = false;
            last_publisher_id.assign(publisher_id);
            if (next == state.episodes.end() || compare_key(show, publisher_id, next->first) != 0)
                continue;
            QUILLORA_CHECK(visit(static_cast<const sqlite::Statement&>(episodes), *next));
        }
    }
    return Ok{};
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

// Runs of at least this many consecutive rowids are flipped by one statement over their range.
constexpr std::size_t kFlippedRun = 4;

// Flips the flag `which` of the episodes of `rowids` (in ascending order), each of which holds
// the other value than the one it is to take; a snapshot may change tens of thousands of them. A
// run of consecutive rowids (a show marked played on another device, say) is flipped by one
// statement over its range, and the rest by one statement over a JSON list of them, instead of a
// statement for each row. "OR FAIL": a statement that changes many rows and may stop on a
// constraint keeps a copy of every page it changes, to take back its own changes alone; a flag
// flipped still meets the column's constraints, and any failure fails the caller's whole
// transaction anyway.
Status flip_flags(sqlite::Connection& db, Flag which, const std::vector<int64_t>& rowids) {
    if (rowids.empty()) return Ok{};
    QUILLORA_TRY(auto range, db.prepare(which == Flag::Played
                                            ? "UPDATE OR FAIL episodes SET played = NOT played "
                                              "WHERE rowid BETWEEN ?1 AND ?2"
                                            : "UPDATE OR FAIL episodes SET current = NOT current "
                                              "WHERE rowid BETWEEN ?1 AND ?2"));
    std::string listed = "[";
    for (std::size_t first = 0; first < rowids.size();) {
        std::size_t end = first + 1;
        while (end < rowids.size() && rowids[end] == rowids[end - 1] + 1)
            ++end;
        if (end - first >= kFlippedRun) {
            QUILLORA_CHECK(range.bind_all(rowids[first], rowids[end - 1]));
            QUILLORA_CHECK(range.run());
        } else {
            for (std::size_t i = first; i < end; ++i) {
                if (listed.size() > 1) listed += ',';
                fmt::format_to(std::back_inserter(listed), "{}", rowids[i]);
            }
        }
        first = end;
    }
    if (listed.size() == 1) return Ok{};
    listed += ']';
    QUILLORA_TRY(auto update, db.prepare(which == Flag::Played
                                             ? "UPDATE OR FAIL episodes SET played = NOT played "
                                               "WHERE rowid IN (SELECT value FROM json_each(?1))"
                                             : "UPDATE OR FAIL episodes SET current = NOT current "
                                               "WHERE rowid IN (SELECT value FROM json_each(?1))"));
    QUILLORA_CHECK(update.bind(1, listed));
    return update.run();
}

}  // namespace

std::vector<sync::Op> snapshot_unsubscribes(const sync::State& before, const sync::State& after) {
    std::vector<sync::Op> unsubscribes;
    for (const auto& [show, entry] : after.shows) {
        // A show unsubscribed and not subscribed again; one the state holds no subscribe nor
        // unsubscribe of is not taken for removed.
        bool ended = entry.subscribes.empty() && entry.unsubscribed.total() > 0;
        if (!entry.subscribes.empty()) {
            const auto known = before.shows.find(show);
            const sync::VersionVector seen =
                known == before.shows.end() ? sync::VersionVector{} : known->second.unsubscribed;
            ended = !seen.dominates(entry.unsubscribed);
        }
        if (!ended) continue;
        sync::Op op;
        op.kind = sync::OpKind{sync::OpKind::Unsubscribe{show}};
        unsubscribes.push_back(std::move(op));
    }
    return unsubscribes;
}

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
        // their played and current flags, positions and settings start over, as on the device
        // that removed and added the show again; what was merged after the unsubscribe is
        // written back below, the current flags that device's import recorded among it.
        QUILLORA_CHECK(connection_.execute(
            "UPDATE episodes SET played = 0 WHERE subscription_id = ?1 AND played <> 0",
            *subscription));
        QUILLORA_CHECK(connection_.execute(
            "UPDATE episodes SET current = 0 WHERE subscription_id = ?1 AND current <> 0",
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

    QUILLORA_TRY(auto device, sync_device_id());
    const Touched touched = touched_by(applied, device);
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
        QUILLORA_TRY(auto rows, SyncedCheckpointRows::prepare(connection_, std::move(device)));
        // Every session is written over the rows of an older copy, this device's own too.
        QUILLORA_TRY(auto older_rows, SyncedCheckpointRows::prepare(connection_, std::nullopt));
        for (const sync::EpisodeKey& episode : touched.checkpoints) {
            const auto id = local.find(episode);
            if (id == local.end()) continue;
            auto& writer = touched.own_checkpoints.contains(episode) ? older_rows : rows;
            QUILLORA_CHECK(writer.write(id->second.id, state.resume_choices(episode)));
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

    // The listening positions held here, by episode: one the state no longer holds goes, and one
    // the state gives again as it is stays unwritten.
    struct Position {
        std::string session;
        int64_t position_ms = 0;
        double speed = 0;
    };
    // By the episode's rowid, which the walk below reads anyway: a number hashes and compares in
    // a fraction of the time of an id's text, for every synced episode of the library.
    std::unordered_map<int64_t, Position> positioned;
    QUILLORA_CHECK(for_each_row(
        connection_,
        "SELECT e.rowid, c.session_id, c.position_ms, c.speed FROM playback_checkpoints c "
        "JOIN episodes e ON e.id = c.episode_id",
        [&](const sqlite::Statement& row) -> Status {
            QUILLORA_TRY(const int64_t rowid, row.get<int64_t>(0));
            QUILLORA_TRY(auto session, row.get<std::string>(1));
            QUILLORA_TRY(const int64_t position_ms, row.get<int64_t>(2));
            QUILLORA_TRY(const double speed, row.get<double>(3));
            positioned.emplace(rowid, Position{std::move(session), position_ms, speed});
            return Ok{};
        }));

    // One walk over the library's episodes finds where each of them differs from the state; most
    // hold its values already and are left unwritten. A flag or position the state holds replaces
    // the library's either way, so that what the state took back (an episode marked unplayed, a
    // session ended by a played mark) is taken back here too; a value the state holds nothing of
    // stays, such as a played flag that the played backfill has not recorded yet. The writes then
    // go in the order of the groups: current flags, played flags, checkpoints.
    QUILLORA_TRY(auto device, sync_device_id());
    std::vector<int64_t> current;  // the rowids of those whose flag flips
    std::vector<int64_t> played;
    std::vector<std::pair<std::string, std::vector<sync::ResumeChoice>>> checkpoints;
    QUILLORA_CHECK(for_each_synced_episode(
        connection_, state,
        [&](const sqlite::Statement& row,
            const std::pair<const sync::EpisodeKey, sync::EpisodeState>& entry) -> Status {
            const sync::EpisodeState& episode = entry.second;
            // The columns of kLocalEpisodeColumns, from 1 on: id, rowid, played, current.
            QUILLORA_TRY(const int64_t rowid, row.get<int64_t>(2));
            QUILLORA_TRY(const bool local_played, row.get<bool>(3));
            QUILLORA_TRY(const bool local_current, row.get<bool>(4));
            if (episode.current && episode.current->value != local_current) {
                current.push_back(rowid);
            }
            if (episode.played && episode.played->value != local_played) {
                played.push_back(rowid);
            }
            if (episode.sessions.empty() && !episode.played) return Ok{};
            const auto held = positioned.find(rowid);
            if (episode.sessions.empty()) {
                // A played mark ended its sessions: the position here goes.
                if (held != positioned.end()) {
                    QUILLORA_TRY(auto id, row.get<std::string>(1));
                    checkpoints.emplace_back(std::move(id), std::vector<sync::ResumeChoice>());
                }
                return Ok{};
            }
            QUILLORA_TRY(auto id, row.get<std::string_view>(1));
            std::vector<sync::ResumeChoice> choices = state.resume_choices(entry.first);
            if (held != positioned.end() && !choices.empty()) {
                const sync::ResumeChoice& preferred = choices.front();
                const Position& position = held->second;
                // This device's own row is never written over from its synced copy, and a row
                // that holds the preferred session as it is needs no write.
                if ((device && preferred.device == *device) ||
                    (position.session == preferred.session &&
                     position.position_ms == stored_checkpoint_position(preferred.position_ms) &&
                     position.speed == preferred.speed)) {
                    return Ok{};
                }
            }
            checkpoints.emplace_back(std::string(id), std::move(choices));
            return Ok{};
        }));
    // In row order, each page of the table is visited once; each row is read once above, and so
    // flipped once.
    std::sort(current.begin(), current.end());
    std::sort(played.begin(), played.end());
    QUILLORA_CHECK(flip_flags(connection_, Flag::Current, current));
    QUILLORA_CHECK(flip_flags(connection_, Flag::Played, played));
    QUILLORA_TRY(auto rows, SyncedCheckpointRows::prepare(connection_, std::move(device)));
    for (const auto& [id, choices] : checkpoints)
        QUILLORA_CHECK(rows.write(id, choices));
    return apply_synced_queue(state);
}

}  // namespace quillora::core
