/*
 * Answers questions about the merged state by walking its maps and returning copies, so results
 * stay valid when the state changes later. The two sorting helpers instead return pointers into
 * the maps, which are used up within the calling query. The order that State::apply keeps, such as
 * subscribes by stamp, is relied on here. amend_checkpoint is the one method that writes, and it
 * leaves the session's stamp alone.
 */
#include <algorithm>
#include <functional>

#include "quillora/sync/state.hpp"

namespace quillora::sync {

namespace {

// The stamp is left out here; episode_checkpoints pairs it with the choice for callers that need
// it.
ResumeChoice resume_choice(const SessionKey& key, const SessionState& session) {
    return ResumeChoice{key.device, key.session, session.position_ms, session.speed,
                        session.wall_time_ms};
}

// The sessions in session-key order, then stably by stamp, greatest first.
std::vector<const std::pair<const SessionKey, SessionState>*> newest_first(
    const EpisodeState& episode) {
    // Pointers avoid copying the sessions for the sort; they hold as long as the map's elements
    // aren't erased.
    std::vector<const std::pair<const SessionKey, SessionState>*> sessions;
    sessions.reserve(episode.sessions.size());
    for (const auto& session : episode.sessions)
        sessions.push_back(&session);
    std::stable_sort(sessions.begin(), sessions.end(), [](const auto* a, const auto* b) {
        return a->second.stamp > b->second.stamp;
    });
    return sessions;
}

// Live entries sorted by position; the map walk gives dot order, which the stable sort keeps
// for equal positions.
std::vector<const std::pair<const Dot, QueueEntryState>*> entries_in_queue_order(
    const QueueState& queue) {
    std::vector<const std::pair<const Dot, QueueEntryState>*> entries;
    entries.reserve(queue.entries.size());
    for (const auto& entry : queue.entries)
        entries.push_back(&entry);
    std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
        return a->second.position.value < b->second.position.value;
    });
    return entries;
}

}  // namespace

// Gives the dot that a new checkpoint must name to be accepted by the merge. It is present after
// any played write, also one that set the flag to false.
std::optional<Dot> State::generation(const EpisodeKey& episode) const {
    auto it = episodes.find(episode);
    if (it == episodes.end() || !it->second.played) return std::nullopt;
    return it->second.played->stamp.dot();
}

// None means the flag was never written, which differs from a written false.
std::optional<bool> State::current_flag(const EpisodeKey& episode) const {
    auto it = episodes.find(episode);
    if (it == episodes.end() || !it->second.current) return std::nullopt;
    return it->second.current->value;
}

// Never written and written false both give false here.
bool State::is_played(const EpisodeKey& episode) const {
    auto it = episodes.find(episode);
    return it != episodes.end() && it->second.played && it->second.played->value;
}

// Several choices arise when devices started sessions without seeing each other's. An unknown
// episode gives an empty list.
std::vector<ResumeChoice> State::resume_choices(const EpisodeKey& episode) const {
    std::vector<ResumeChoice> choices;
    auto it = episodes.find(episode);
    if (it == episodes.end()) return choices;
    for (const auto* session : newest_first(it->second)) {
        choices.push_back(resume_choice(session->first, session->second));
    }
    return choices;
}

std::vector<std::pair<ResumeChoice, Stamp>> State::episode_checkpoints(
    const EpisodeKey& episode) const {
    std::vector<std::pair<ResumeChoice, Stamp>> checkpoints;
    auto it = episodes.find(episode);
    if (it == episodes.end()) return checkpoints;
    for (const auto* session : newest_first(it->second)) {
        checkpoints.emplace_back(resume_choice(session->first, session->second),
                                 session->second.stamp);
    }
    return checkpoints;
}

// Changes a stored checkpoint in place, outside the merge: stamp and version stay as they are, so
// the session keeps its rank among the others. Returns false, changing nothing, when the episode
// or session doesn't exist.
bool State::amend_checkpoint(const EpisodeKey& episode, const SessionKey& session,
                             std::uint64_t position_ms, double speed, std::uint64_t wall_time_ms) {
    auto it = episodes.find(episode);
    if (it == episodes.end()) return false;
    auto found = it->second.sessions.find(session);
    if (found == it->second.sessions.end()) return false;
    found->second.position_ms = position_ms;
    found->second.speed = speed;
    found->second.wall_time_ms = wall_time_ms;
    return true;
}

// Lists episodes whose flag was written, with false as well as true.
std::vector<std::pair<EpisodeKey, bool>> State::current_flags() const {
    std::vector<std::pair<EpisodeKey, bool>> flags;
    for (const auto& [key, episode] : episodes) {
        if (episode.current) flags.emplace_back(key, episode.current->value);
    }
    return flags;
}

std::vector<EpisodeKey> State::played() const {
    std::vector<EpisodeKey> keys;
    for (const auto& [key, episode] : episodes) {
        if (episode.played && episode.played->value) keys.push_back(key);
    }
    return keys;
}

// Having a session is the test, not the played flag. A checkpoint that names the current
// generation is accepted on a played episode too, so an episode can be listed both here and in
// played().
std::vector<EpisodeKey> State::in_progress() const {
    std::vector<EpisodeKey> keys;
    for (const auto& [key, episode] : episodes) {
        if (!episode.sessions.empty()) keys.push_back(key);
    }
    return keys;
}

// Picks one session per episode, the one with the greatest stamp, in a single pass without
// sorting.
std::vector<PlaybackCheckpoint> State::playback_checkpoints() const {
    std::vector<PlaybackCheckpoint> checkpoints;
    for (const auto& [key, episode] : episodes) {
        // Also guards the std::next below, which needs at least one session.
        if (episode.sessions.empty()) continue;
        // On equal stamps the later session key wins, hence >=.
        auto latest = episode.sessions.begin();
        for (auto it = std::next(latest); it != episode.sessions.end(); ++it) {
            if (it->second.stamp >= latest->second.stamp) latest = it;
        }
        checkpoints.push_back(PlaybackCheckpoint{key, latest->first, latest->second});
    }
    return checkpoints;
}

std::vector<std::pair<ShowKey, std::string>> State::subscriptions() const {
    std::vector<std::pair<ShowKey, std::string>> shows_with_titles;
    for (const auto& [key, show] : shows) {
        // A show's entry can exist without subscribes, for example after an unsubscribe, and is
        // then left out. With several concurrent subscribes, the last has the greatest stamp and
        // gives the title.
        if (!show.subscribes.empty())
            shows_with_titles.emplace_back(key, show.subscribes.back().title);
    }
    return shows_with_titles;
}

// Lists every live entry, so an episode added twice appears twice, unlike in queue().
std::vector<QueueEntry> State::queue_entries() const {
    std::vector<QueueEntry> entries;
    for (const auto* entry : entries_in_queue_order(queue_state)) {
        entries.push_back(
            QueueEntry{entry->first, entry->second.episode, entry->second.position.value});
    }
    return entries;
}

// Lists each queued episode once. If its entries are first and third in dot order, the first one
// stands for it and gives its place, even when the third has a smaller position.
std::vector<std::pair<Dot, EpisodeKey>> State::queue() const {
    // The first entry of each episode in dot order stands for the episode.
    std::map<std::reference_wrapper<const EpisodeKey>, const Dot*, std::less<EpisodeKey>> first;
    // The walk is in dot order and try_emplace keeps what is there, so the earliest dot stays.
    // Keys and values refer into the queue's map and copy nothing.
    for (const auto& [dot, entry] : queue_state.entries)
        first.try_emplace(entry.episode, &dot);

    std::vector<std::pair<Dot, EpisodeKey>> order;
    order.reserve(first.size());
    for (const auto* entry : entries_in_queue_order(queue_state)) {
        // Comparing addresses is enough, as both sides point at the keys of the same map elements.
        // `at` can't fail, because the loop above entered every live entry's episode.
        if (first.at(entry->second.episode) == &entry->first) {
            order.emplace_back(entry->first, entry->second.episode);
        }
    }
    return order;
}

}  // namespace quillora::sync
