/*
 * Remembers what operations are about to change, so that a state can be taken back to where it
 * was. For each operation, note must run before State::apply and copies the parts that the merge
 * of that kind may touch. The first copy of a part wins, so after several operations restore
 * returns to the state before the first of them. restore writes the copies back and empties the
 * record for its next use. The choice of parts in note must follow the merge: a part changed there
 * but not kept here would survive the restore.
 */
#include <algorithm>
#include <type_traits>
#include <variant>

#include "quillora/sync/state_undo.hpp"

namespace quillora::sync {

namespace {

// Whether the version has an entry of `device`, of any counter (its entries are sorted).
bool is_named(const VersionVector& version, std::string_view device) {
    // Tells an absent device from a present one, which the counter alone may not show; restore
    // removes the former and resets the latter.
    const auto& entries = version.entries();
    const auto found = std::lower_bound(
        entries.begin(), entries.end(), device,
        [](const auto& entry, std::string_view d) { return compare_text(entry.first, d) < 0; });
    return found != entries.end() && found->first == device;
}

}  // namespace

// Keeps the value of `key` as it is now, or none when the map lacks it, which tells restore to
// erase the key. A key already kept is left alone, since its current value may be the work of an
// earlier noted operation.
template <typename Map, typename Key>
void StateUndo::keep(const Map& from, std::map<Key, std::optional<typename Map::mapped_type>>& into,
                     const Key& key) {
    auto slot = into.lower_bound(key);
    if (slot != into.end() && slot->first == key) return;
    const auto found = from.find(key);
    into.emplace_hint(slot, key,
                      found == from.end()
                          ? std::nullopt
                          : std::optional<typename Map::mapped_type>(found->second));
}

void StateUndo::keep_episode(const State& state, const EpisodeKey& key) {
    keep(state.episodes, episodes_, key);
}

// Keeps two facts, the live entry and whether the dot is in `removed`, because a merge can move a
// dot from one to the other.
void StateUndo::keep_entry(const State& state, const Dot& entry) {
    auto slot = entries_.lower_bound(entry);
    if (slot != entries_.end() && slot->first == entry) return;
    const auto& queue = state.queue_state;
    const auto live = queue.entries.find(entry);
    entries_.emplace_hint(
        slot, entry,
        Entry{live == queue.entries.end() ? std::nullopt : std::optional(live->second),
              queue.removed.contains(entry)});
}

void StateUndo::note(const State& state, const Op& op) {
    // With a device at 4 and its operations 5 and 6 noted in turn, the counter kept is 4.
    if (!counters_.contains(op.device)) {
        counters_.emplace(
            op.device, Counter{is_named(state.version, op.device), state.version.get(op.device)});
    }
    std::visit(
        [&](const auto& kind) {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, OpKind::Subscribe> ||
                          std::is_same_v<Kind, OpKind::SetShowSetting>) {
                // Copies the show's whole entry, with its subscribes, settings and unsubscribes,
                // so either kind is covered by one copy.
                keep(state.shows, shows_, kind.show);
            } else if constexpr (std::is_same_v<Kind, OpKind::Unsubscribe>) {
                keep(state.shows, shows_, kind.show);
                // The show's episodes and queue entries go; those added later by other
                // operations are noted by those.
                for (auto it = state.episodes.lower_bound(EpisodeKey{kind.show, {}});
                     it != state.episodes.end() && it->first.show == kind.show; ++it) {
                    keep_episode(state, it->first);
                }
                // Queue entries aren't grouped by show, so all of them are looked at.
                for (const auto& [dot, entry] : state.queue_state.entries) {
                    if (entry.episode.show == kind.show) keep_entry(state, dot);
                }
            } else if constexpr (std::is_same_v<Kind, OpKind::SetSetting>) {
                keep(state.settings, settings_, kind.key);
            } else if constexpr (std::is_same_v<Kind, OpKind::SetSaved> ||
                                 std::is_same_v<Kind, OpKind::SetCurrent> ||
                                 std::is_same_v<Kind, OpKind::SetPlayed> ||
                                 std::is_same_v<Kind, OpKind::Checkpoint>) {
                keep_episode(state, kind.episode);
            } else if constexpr (std::is_same_v<Kind, OpKind::QueueAdd>) {
                // The add creates the entry under its own dot, or puts that dot into `removed`
                // when the show gate refuses it; keeping both facts covers either result.
                keep_entry(state, op.dot());
            } else {
                // Makes a new kind fail to compile until it gets a branch of its own, instead of
                // falling into the queue case.
                static_assert(std::is_same_v<Kind, OpKind::QueueMove> ||
                              std::is_same_v<Kind, OpKind::QueueRemove>);
                keep_entry(state, kind.entry);
            }
        },
        op.kind.change);
}

// Expects the state that the noted operations were applied to. Parts that were not noted stay
// untouched, and noting an operation that was then refused does no harm, as its copies equal what
// is there.
void StateUndo::restore(State& state) {
    // Devices the version did not name go in one pass; the others take their counters back.
    const bool any_new = std::any_of(counters_.begin(), counters_.end(),
                                     [](const auto& counter) { return !counter.second.named; });
    if (any_new) {
        std::vector<VersionVector::Entry> kept;
        kept.reserve(state.version.size());
        for (const auto& entry : state.version.entries()) {
            const auto counter = counters_.find(entry.first);
            // Entries of devices that were not noted are kept as they are; only those first named
            // by a noted operation drop out.
            if (counter == counters_.end() || counter->second.named) kept.push_back(entry);
        }
        state.version = VersionVector::from_entries(std::move(kept));
    }
    for (const auto& [device, counter] : counters_) {
        if (counter.named) state.version.set(device, counter.value);
    }

    // Moves the kept values out rather than copying them, so the record is spent afterwards and
    // must be cleared.
    const auto put_back = [](auto& map, auto& kept) {
        for (auto& [key, value] : kept) {
            if (value) {
                map.insert_or_assign(key, std::move(*value));
            } else {
                map.erase(key);
            }
        }
    };
    put_back(state.shows, shows_);
    put_back(state.episodes, episodes_);
    put_back(state.settings, settings_);
    auto& queue = state.queue_state;
    // Sets both facts for each dot. After undoing a QueueRemove, the entry is live again and its
    // dot has left `removed`; after undoing a QueueAdd of a new dot, it is in neither.
    for (auto& [dot, entry] : entries_) {
        if (entry.live) {
            queue.entries.insert_or_assign(dot, std::move(*entry.live));
        } else {
            queue.entries.erase(dot);
        }
        if (entry.removed) {
            queue.removed.insert(dot);
        } else {
            queue.removed.erase(dot);
        }
    }
    clear();
}

void StateUndo::clear() {
    counters_.clear();
    shows_.clear();
    episodes_.clear();
    entries_.clear();
    settings_.clear();
}

// False from the first noted operation until the next clear or restore, because note keeps a
// counter for every operation's device.
bool StateUndo::empty() const {
    return counters_.empty() && shows_.empty() && episodes_.empty() && entries_.empty() &&
           settings_.empty();
}

}  // namespace quillora::sync
