/*
 * Merges one operation into the state. State::apply checks the envelope and the causal order,
 * records the operation in the version and hands it to Merge through apply_kind, where the
 * overload for its kind changes shows, episodes, settings or the queue. Operations about a show
 * first pass a gate against unsubscribes their author had not seen. Registers are settled by
 * stamp, while subscribes and sessions are pruned by what the operation's context covers. The
 * outcome tells the caller whether the merge changed anything and, if not, why.
 */
#include <algorithm>

#include "quillora/sync/state.hpp"

namespace quillora::sync {

namespace {

// A register write: the greater stamp wins; an equal or smaller one changes nothing.
template <typename T, typename V>
ApplyOutcome write_register(std::optional<Lww<T>>& reg, Stamp stamp, V&& value) {
    if (reg && reg->stamp >= stamp) return ApplyOutcome::Superseded;
    reg = Lww<T>{std::move(stamp), std::forward<V>(value)};
    return ApplyOutcome::Applied;
}

// For registers that hold a value from the start, such as a queue entry's position, which begins
// with the stamp of its add.
template <typename T, typename V>
ApplyOutcome write_register(Lww<T>& reg, Stamp stamp, V&& value) {
    if (reg.stamp >= stamp) return ApplyOutcome::Superseded;
    reg = Lww<T>{std::move(stamp), std::forward<V>(value)};
    return ApplyOutcome::Applied;
}

template <typename Map, typename Key, typename V>
ApplyOutcome write_register_at(Map& map, const Key& key, Stamp stamp, V&& value) {
    // One search serves both cases: the lower bound is either the key's entry or the hint for
    // inserting it.
    auto it = map.lower_bound(key);
    if (it == map.end() || map.key_comp()(key, it->first)) {
        map.emplace_hint(it, key,
                         typename Map::mapped_type{std::move(stamp), std::forward<V>(value)});
        return ApplyOutcome::Applied;
    }
    return write_register(it->second, std::move(stamp), std::forward<V>(value));
}

// Creates a default entry when the key is absent, so callers test the show gate first; a refused
// operation then leaves no empty entry behind.
template <typename Map, typename Key>
typename Map::mapped_type& entry_of(Map& map, const Key& key) {
    auto it = map.lower_bound(key);
    if (it == map.end() || map.key_comp()(key, it->first))
        it = map.emplace_hint(it, key, typename Map::mapped_type{});
    return it->second;
}

// The merge of one kind. Each kind writes at most one register, with the operation's stamp.
class Merge {
  public:
    Merge(State& state, const Op& op) : state_(state), op_(op) {}

    ApplyOutcome operator()(const OpKind::Subscribe& k) {
        if (!passes_show_gate(k.show)) return ApplyOutcome::ShowUnsubscribed;
        auto& subscribes = entry_of(state_.shows, k.show).subscribes;
        // The new subscribe replaces those its author had seen. Concurrent ones stay beside it, so
        // the list can hold several records.
        std::erase_if(subscribes, [&](const SubscribeRecord& record) {
            return op_.context.covers(record.stamp.device, record.stamp.seq);
        });
        subscribes.push_back(SubscribeRecord{op_.stamp(), op_.context, k.title});
        // Keeps the greatest stamp at the back, where State::subscriptions reads the title.
        if (subscribes.size() >= 2) {
            std::stable_sort(subscribes.begin(), subscribes.end(),
                             [](const auto& a, const auto& b) { return a.stamp < b.stamp; });
        }
        return ApplyOutcome::Applied;
    }

    // Takes no gate and clears every subscribe, also concurrent ones. The recorded dot is what
    // later makes passes_show_gate refuse operations written without knowledge of this
    // unsubscribe, so it must outlive the cleared data; the show's entry therefore stays in the
    // map.
    ApplyOutcome operator()(const OpKind::Unsubscribe& k) {
        auto& show = entry_of(state_.shows, k.show);
        show.unsubscribed.record(op_.device, op_.seq);
        show.subscribes.clear();
        show.settings.clear();

        // Episodes are ordered by show first, so the show's episodes form one run.
        auto& episodes = state_.episodes;
        auto first = episodes.lower_bound(EpisodeKey{k.show, {}});
        auto last = first;
        while (last != episodes.end() && last->first.show == k.show)
            ++last;
        episodes.erase(first, last);

        auto& queue = state_.queue_state;
        for (auto it = queue.entries.begin(); it != queue.entries.end();) {
            if (it->second.episode.show == k.show) {
                // The dot goes into `removed` before the erase ends the life of its key. Later
                // moves and removes of the entry then report EntryRemoved instead of EntryUnknown.
                queue.removed.insert(it->first);
                it = queue.entries.erase(it);
            } else {
                ++it;
            }
        }
        return ApplyOutcome::Applied;
    }

    ApplyOutcome operator()(const OpKind::SetShowSetting& k) {
        if (!passes_show_gate(k.show)) return ApplyOutcome::ShowUnsubscribed;
        auto& settings = entry_of(state_.shows, k.show).settings;
        // Each field has its own register, so writes to different settings of a show don't
        // compete.
        return write_register_at(settings, k.setting.field(), op_.stamp(), k.setting);
    }

    ApplyOutcome operator()(const OpKind::SetSetting& k) {
        return write_register_at(state_.settings, k.key, op_.stamp(), k.value);
    }

    ApplyOutcome operator()(const OpKind::SetSaved& k) {
        if (!passes_show_gate(k.episode.show)) return ApplyOutcome::ShowUnsubscribed;
        return write_register(episode(k.episode).saved, op_.stamp(),
                              SavedValue{k.saved, op_.wall_time_ms});
    }

    ApplyOutcome operator()(const OpKind::SetCurrent& k) {
        if (!passes_show_gate(k.episode.show)) return ApplyOutcome::ShowUnsubscribed;
        return write_register(episode(k.episode).current, op_.stamp(), k.current);
    }

    ApplyOutcome operator()(const OpKind::SetPlayed& k) {
        if (!passes_show_gate(k.episode.show)) return ApplyOutcome::ShowUnsubscribed;
        auto& state = episode(k.episode);
        // A winning write of false also clears the sessions and starts a generation; a superseded
        // one leaves them alone.
        const ApplyOutcome outcome = write_register(state.played, op_.stamp(), k.played);
        // A winning write starts a new generation, whose sessions begin empty.
        if (outcome == ApplyOutcome::Applied) state.sessions.clear();
        return outcome;
    }

    ApplyOutcome operator()(const OpKind::Checkpoint& k) {
        if (!passes_show_gate(k.episode.show)) return ApplyOutcome::ShowUnsubscribed;
        // One lookup serves the generation test and the write.
        auto& episodes = state_.episodes;
        auto it = episodes.lower_bound(k.episode);
        const bool exists = it != episodes.end() && it->first == k.episode;
        // Tests whether the played register was ever written, not its value: an episode marked
        // unplayed has a generation too.
        const bool played = exists && it->second.played;
        // The generation is the dot of the winning played write. If device A wrote it as number 7,
        // a checkpoint must name A and 7; one that names A and 6, or none, is stale. Without such
        // a write the checkpoint must name none.
        const bool same_generation =
            played ? k.generation && it->second.played->stamp.device == k.generation->device &&
                         it->second.played->stamp.seq == k.generation->seq
                   : !k.generation;
        if (!same_generation) return ApplyOutcome::StaleGeneration;
        // Inserted after the generation test, so a stale checkpoint creates no episode.
        if (!exists) it = episodes.emplace_hint(it, k.episode, EpisodeState{});

        auto& sessions = it->second.sessions;
        SessionKey key{op_.device, k.session};
        // A session's start drops the other sessions its author had seen. Concurrent sessions
        // remain as further resume choices, and a checkpoint that isn't a start drops nothing.
        if (k.start) {
            std::erase_if(sessions, [&](const auto& session) {
                const Stamp& stamp = session.second.stamp;
                return session.first != key && op_.context.covers(stamp.device, stamp.seq);
            });
        }
        // The session key holds the writing device, whose operations arrive in seq order.
        sessions.insert_or_assign(
            std::move(key), SessionState{op_.stamp(), k.position_ms, k.speed, op_.wall_time_ms});
        return ApplyOutcome::Applied;
    }

    ApplyOutcome operator()(const OpKind::QueueAdd& k) {
        if (!passes_show_gate(k.episode.show)) {
            // A refused add still leaves its dot in `removed`, so later moves of that entry are
            // answered with EntryRemoved.
            state_.queue_state.removed.insert(op_.dot());
            return ApplyOutcome::ShowUnsubscribed;
        }
        // The dot of the add is the entry's identity, so adding an episode twice gives two
        // entries; State::queue picks one of them.
        state_.queue_state.entries.insert_or_assign(
            op_.dot(), QueueEntryState{k.episode, Lww<Position>{op_.stamp(), k.position}});
        return ApplyOutcome::Applied;
    }

    ApplyOutcome operator()(const OpKind::QueueMove& k) {
        auto& queue = state_.queue_state;
        auto it = queue.entries.find(k.entry);
        if (it == queue.entries.end()) return missing_entry(k.entry);
        return write_register(it->second.position, op_.stamp(), k.position);
    }

    // Compares no stamps: a removal beats concurrent moves, whichever of them comes first.
    ApplyOutcome operator()(const OpKind::QueueRemove& k) {
        auto& queue = state_.queue_state;
        auto it = queue.entries.find(k.entry);
        if (it == queue.entries.end()) return missing_entry(k.entry);
        queue.entries.erase(it);
        // Uses the operation's copy of the dot, since the erase has invalidated `it`.
        queue.removed.insert(k.entry);
        return ApplyOutcome::Applied;
    }

  private:
    // An operation about a show passes unless the show has unsubscribes its author had not seen.
    bool passes_show_gate(const ShowKey& show) const {
        auto it = state_.shows.find(show);
        // If device A unsubscribed with its operation 5, an operation whose context has A at 4 is
        // refused and one with A at 5 passes. A show without an entry has no unsubscribes to miss.
        return it == state_.shows.end() || op_.context.dominates(it->second.unsubscribed);
    }

    EpisodeState& episode(const EpisodeKey& key) { return entry_of(state_.episodes, key); }

    ApplyOutcome missing_entry(const Dot& entry) const {
        return state_.queue_state.removed.contains(entry) ? ApplyOutcome::EntryRemoved
                                                          : ApplyOutcome::EntryUnknown;
    }

    State& state_;
    const Op& op_;
};

}  // namespace

// The checks run before any change, so an error leaves the state as it was. A refusal by the merge
// itself is an outcome, not an error, and the operation still counts as applied.
base::Result<ApplyOutcome, ApplyError> State::apply(const Op& op) {
    if (op.schema_version != Op::current_schema_version) {
        return ApplyError::of(EnvelopeError::unsupported_schema(op.schema_version));
    }
    // An operation's context must name its own predecessor: number 5 carries its device at 4.
    // Testing for 0 first keeps the subtraction from going below zero.
    if (op.seq == 0 || op.context.get(op.device) != op.seq - 1) {
        return ApplyError::of(EnvelopeError::malformed());
    }
    // Comes before the readiness test, so a repeated delivery is recognised without looking at its
    // context.
    if (version.get(op.device) >= op.seq) return ApplyOutcome::AlreadyApplied;
    // As the context includes the device's previous number, this also refuses gaps: with the
    // device at 3, number 5 needs 4 and isn't ready.
    if (!version.dominates(op.context)) return ApplyError::not_ready();

    // Recorded before the kind is examined, so an invalid operation still uses up its number and
    // the device's next one can follow.
    version.record(op.device, op.seq);
    if (!op.kind.is_valid()) return ApplyOutcome::Invalid;
    return apply_kind(op);
}

// The visit needs an overload in Merge for every alternative; a new kind without one doesn't
// compile.
ApplyOutcome State::apply_kind(const Op& op) {
    return std::visit(Merge(*this, op), op.kind.change);
}

}  // namespace quillora::sync
