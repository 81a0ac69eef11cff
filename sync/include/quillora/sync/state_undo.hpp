#pragma once

// What a run of merges changed in a state, kept so that the state can be put back as it was
// before them without a copy of the whole state: the first value of every entry the merged
// operations could touch, and the version's counters of their devices.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "quillora/sync/state.hpp"

namespace quillora::sync {

class StateUndo {
  public:
    // Keeps what applying `op` to `state` could change, where nothing noted before kept it. Call
    // before the operation, or any later one, is applied, and before the version gains the
    // operation's device by other means: each entry keeps its value from the first note that
    // reaches it.
    void note(const State& state, const Op& op);
    // Puts the kept values back into `state`, which is then what it was when each of them was
    // noted, and forgets them.
    void restore(State& state);
    // Forgets what was kept, leaving the state as it is.
    void clear();
    bool empty() const;

  private:
    template <typename Map, typename Key>
    static void keep(const Map& from, std::map<Key, std::optional<typename Map::mapped_type>>& into,
                     const Key& key);
    void keep_episode(const State& state, const EpisodeKey& key);
    void keep_entry(const State& state, const Dot& entry);

    struct Counter {
        bool named = false;  // whether the version had an entry of the device at all
        std::uint64_t value = 0;
    };
    std::map<std::string, Counter, std::less<>> counters_;
    std::map<ShowKey, std::optional<ShowState>> shows_;
    std::map<EpisodeKey, std::optional<EpisodeState>> episodes_;
    struct Entry {
        std::optional<QueueEntryState> live;
        bool removed = false;
    };
    std::map<Dot, Entry> entries_;
    std::map<std::string, std::optional<Lww<std::optional<std::string>>>> settings_;
};

}  // namespace quillora::sync
