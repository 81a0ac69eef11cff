// Devices that apply the same operations, in any order the readiness rule allows and with
// operations delivered more than once, must reach equal states.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>

#include "ops.hpp"
#include "quillora/sync/json_value.hpp"
#include "quillora/sync/json_writer.hpp"
#include "quillora/sync/state.hpp"
#include "quillora/sync/state_json.hpp"

namespace quillora::sync {
namespace {

using testing::Device;
using testing::episode;

// With only two shows and three episodes to choose from, operations made on different devices
// often touch the same key. A wider choice would make conflicts rare.
const ShowKey shows[] = {"s1", "s2"};
const EpisodeKey episodes[] = {episode("s1", "p1"), episode("s1", "p2"), episode("s2", "p1")};

// Builds a random history on three devices. run() lets them make operations and pull from each
// other, so each new operation depends on what its device has seen by then; sync_all() then brings
// the devices level. ops() gives each operation once, for replay in other orders, while state_of()
// gives what one device reached by itself. All draws come from one seeded engine, so a seed named
// in a failure gives the same history again.
class History {
  public:
    explicit History(unsigned seed) : random_(seed) {
        for (const char* id : {"a", "b", "c"})
            devices_.push_back(Replica{Device{id}, {}});
    }

    // Random local changes on random devices, with occasional pulls between devices.
    void run(int steps) {
        for (int step = 0; step < steps; ++step) {
            Replica& device = devices_[pick(devices_.size())];
            if (chance(4)) {
                pull(device, devices_[pick(devices_.size())]);
            } else {
                const Op op = device.device.make(random_kind(device.device.state), step);
                // The device's log is what it passes on in pull(), while ops_ keeps the creation
                // order across devices. An operation can depend only on ones created before it, so
                // creation order is itself an order that readiness allows.
                device.log.push_back(op);
                ops_.push_back(op);
            }
        }
    }

    // Every device pulls from every other until all have everything.
    void sync_all() {
        // In the first round the first device pulls from each log and so already holds every
        // operation, and the others then pull from it. The second round delivers nothing but
        // repeats, which must leave the states as they are.
        for (int round = 0; round < 2; ++round) {
            for (auto& to : devices_) {
                for (auto& from : devices_)
                    pull(to, from);
            }
        }
    }

    const std::vector<Op>& ops() const { return ops_; }
    const State& state_of(std::size_t device) const { return devices_[device].device.state; }

  private:
    struct Replica {
        Device device;
        std::vector<Op> log;  // operations in the order this device applied them
    };

    // `n` must not be 0. The C++ standard fixes the engine's sequence but not how its
    // distributions use it, so plain modulo keeps a seed's picks the same across libraries.
    std::size_t pick(std::size_t n) { return random_() % n; }
    bool chance(unsigned one_in) { return random_() % one_in == 0; }
    template <typename T, std::size_t N>
    const T& any(const T (&items)[N]) {
        return items[pick(N)];
    }

    // The log of `from` is in an order it could apply, so `to` can apply it in that order.
    static void pull(Replica& to, const Replica& from) {
        // `to` and `from` can be the same device, since neither caller excludes it. That works
        // because a device answers AlreadyApplied for everything in its own log: nothing is
        // appended to the log being walked, which could invalidate the loop's iterators.
        for (const Op& op : from.log) {
            if (to.device.receive(op) != ApplyOutcome::AlreadyApplied) to.log.push_back(op);
        }
    }

    // Picks one of the n + 1 gaps around n entries. With two entries, `at` = 0 has no left
    // neighbour (the front), 1 lies between them and 2 has no right neighbour (the end); an empty
    // queue has neither. A moving entry is taken out first so that it can't be its own neighbour,
    // and before the pointers are taken, because erasing would invalidate them.
    Position place(const State& state, const Dot* moving) {
        auto entries = state.queue_entries();
        std::erase_if(entries, [&](const QueueEntry& e) { return moving && e.entry == *moving; });
        const std::size_t at = pick(entries.size() + 1);
        const Position* left = at > 0 ? &entries[at - 1].position : nullptr;
        const Position* right = at < entries.size() ? &entries[at].position : nullptr;
        return Position::between(left, right, "x");
    }

    // A queue entry this device knows, a removed one, or one that never existed.
    Dot some_entry(const State& state) {
        const auto entries = state.queue_entries();
        // Four draws in five take a live entry. An empty queue falls through, so a device without
        // entries still makes moves and removals.
        if (!entries.empty() && !chance(5)) return entries[pick(entries.size())].entry;
        if (!state.queue_state.removed.empty() && chance(2))
            return *state.queue_state.removed.begin();
        // The tests run 70 steps, which make at most 70 operations, so 1000 stays well clear of
        // them.
        return Dot{"a", 1000};
    }

    ShowSetting some_setting() {
        switch (pick(5)) {
            case 0:
                return {ShowSetting::Pinned{chance(2)}};
            case 1:
                return {ShowSetting::Pinned{}};
            case 2:
                return {ShowSetting::PlaybackSpeed{chance(2) ? 1.5 : 4.0}};
            case 3:
                return {ShowSetting::EpisodeLimit{static_cast<std::uint32_t>(pick(60))}};
            default:
                return {ShowSetting::NextEpisode{NextEpisodeMode::SamePodcast}};
        }
    }

    // HistoriesReachEveryOutcome needs Invalid, StaleGeneration, EntryRemoved and EntryUnknown to
    // turn up, so the odd values drawn here, in some_setting() and in some_entry() matter: tidying
    // them away can make that test fail.
    OpKind random_kind(const State& state) {
        // Drawn for every kind, used or not. Moving it into the cases would change the history
        // that each seed gives.
        const EpisodeKey& ep = any(episodes);
        switch (pick(11)) {
            case 0:
                return {OpKind::Subscribe{any(shows), chance(8) ? " " : "Title"}};
            case 1:
                return {OpKind::Unsubscribe{any(shows)}};
            case 2:
                return {OpKind::SetShowSetting{any(shows), some_setting()}};
            case 3:
                return {
                    OpKind::SetSetting{chance(2) ? "k1" : "k2",
                                       chance(3) ? std::nullopt : std::optional<std::string>("v")}};
            case 4:
                return {OpKind::SetSaved{ep, chance(2)}};
            case 5:
                return {OpKind::SetCurrent{ep, chance(2)}};
            case 6:
                return {OpKind::SetPlayed{ep, chance(2)}};
            case 7: {
                // One time in six the checkpoint names b's first operation, whatever that was, in
                // place of the generation this device sees.
                auto generation =
                    chance(6) ? std::optional<Dot>(Dot{"b", 1}) : state.generation(ep);
                return {OpKind::Checkpoint{ep, chance(2) ? "x1" : "x2", generation, chance(2),
                                           pick(100000), chance(2) ? 1.0 : 1.25}};
            }
            case 8:
                return {OpKind::QueueAdd{ep, place(state, nullptr)}};
            case 9: {
                const Dot entry = some_entry(state);
                return {OpKind::QueueMove{entry, place(state, &entry)}};
            }
            default:
                return {OpKind::QueueRemove{some_entry(state)}};
        }
    }

    std::mt19937 random_;
    // Not resized after the constructor, so run() can hold a reference to one replica while it
    // picks another.
    std::vector<Replica> devices_;
    std::vector<Op> ops_;
};

// Applies the operations in a random order that readiness allows, each delivered once or twice.
// With `check_refusals`, also checks that refused and repeated deliveries change nothing.
State replay(const std::vector<Op>& ops, std::mt19937& random, bool check_refusals) {
    // Holds pointers into `ops`, with about a third of the operations listed twice.
    std::vector<const Op*> pending;
    for (const Op& op : ops) {
        pending.push_back(&op);
        if (random() % 3 == 0) pending.push_back(&op);
    }
    State state;
    std::optional<State> before;
    // Ends only if `ops` holds everything its operations depend on. A refused one stays pending
    // and is drawn again later, and the earliest created one still pending has nothing left to
    // wait for. Leave out a needed operation and the loop never finishes.
    while (!pending.empty()) {
        const std::size_t at = random() % pending.size();
        if (check_refusals) before = state;
        auto outcome = state.apply(*pending[at]);
        const bool refused = !outcome || *outcome == ApplyOutcome::AlreadyApplied;
        if (!outcome) {
            // EXPECT, because the ASSERT macros return without a value, which doesn't compile in a
            // function that returns State.
            EXPECT_EQ(outcome.error(), ApplyError::not_ready());
        }
        if (refused && before) {
            EXPECT_EQ(state, *before);
        }
        // Any outcome counts as delivered, AlreadyApplied and Invalid included; an error alone
        // keeps the entry pending.
        if (outcome) pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return state;
}

TEST(Convergence, EveryCausalOrderYieldsTheSameState) {
    for (unsigned seed = 1; seed <= 100; ++seed) {
        History history(seed);
        history.run(70);
        history.sync_all();
        const State& expected = history.state_of(0);
        ASSERT_EQ(history.state_of(1), expected) << "seed " << seed;
        ASSERT_EQ(history.state_of(2), expected) << "seed " << seed;

        std::mt19937 random(seed * 7919);
        // One engine runs through all six orders, so order 3 can't be reproduced without replaying
        // 0 to 2 first. Only order 0 pays for copying the state before each attempt.
        for (int order = 0; order < 6; ++order) {
            ASSERT_EQ(replay(history.ops(), random, order == 0), expected)
                << "seed " << seed << " order " << order;
        }
    }
}

TEST(Convergence, HistoriesReachEveryOutcome) {
    // Guards the generator: the property above only means something if the histories exercise
    // conflicts of every kind.
    std::set<ApplyOutcome> seen;
    // Each operation is listed once here, so AlreadyApplied can't come up and is absent from the
    // outcomes expected below.
    for (unsigned seed = 1; seed <= 60; ++seed) {
        History history(seed);
        history.run(70);
        std::mt19937 random(seed);
        State state;
        std::vector<const Op*> pending;
        for (const Op& op : history.ops())
            pending.push_back(&op);
        while (!pending.empty()) {
            const std::size_t at = random() % pending.size();
            auto outcome = state.apply(*pending[at]);
            if (!outcome) continue;
            seen.insert(*outcome);
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    for (auto outcome :
         {ApplyOutcome::Invalid, ApplyOutcome::ShowUnsubscribed, ApplyOutcome::StaleGeneration,
          ApplyOutcome::EntryRemoved, ApplyOutcome::EntryUnknown, ApplyOutcome::Applied,
          ApplyOutcome::Superseded}) {
        EXPECT_TRUE(seen.contains(outcome)) << apply_outcome_name(outcome);
    }
}

// Writes a parsed state text again with every object's members shuffled, the entries of the pair
// lists and the removed list shuffled and partly repeated, stale counters placed before the real
// ones in version vectors, and white space between tokens.
class Shuffler {
  public:
    explicit Shuffler(unsigned seed) : random_(seed) {}

    // `member` is the name the value sits under. It alone decides whether an object gets stale
    // counters and whether an array may be reordered.
    std::string text_of(const base::json::Value& value, std::string_view member = "") {
        std::string out;
        emit(out, value, member);
        return out;
    }

  private:
    void space(std::string& out) {
        static const char* spaces[] = {"", "", " ", "\n", "\t ", "\r\n"};
        out += spaces[random_() % std::size(spaces)];
    }

    void emit(std::string& out, const base::json::Value& value, std::string_view member) {
        space(out);
        if (value.is_object()) {
            emit_object(out, value, member);
        } else if (value.is_array()) {
            emit_array(out, value, member);
        } else {
            base::json::write_json_value(out, value);
        }
        space(out);
    }

    void emit_object(std::string& out, const base::json::Value& object, std::string_view member) {
        // Names are matched at every depth, so a settings key drawn by History must not be one of
        // these, or its object would get stale counters too.
        const bool counters =
            member == "version" || member == "unsubscribed" || member == "context";
        std::vector<std::pair<std::string, const base::json::Value*>> members;
        for (const auto& [key, value] : object.items()) {
            // The stale copy goes in first and so has the lower index, which stale_first() relies
            // on. It points to a data member, so the pointer stays valid through the recursion.
            if (counters && random_() % 2) members.emplace_back(key, &stale_counter_);
            members.emplace_back(key, &value);
        }
        std::vector<std::size_t> order(members.size());
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), random_);
        if (counters) stale_first(order, members);
        out += '{';
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (i > 0) out += ',';
            space(out);
            base::json::write_string(out, members[order[i]].first);
            space(out);
            out += ':';
            emit(out, *members[order[i]].second, members[order[i]].first);
        }
        out += '}';
    }

    // Within each key, the stale counter (added first) must come before the real one.
    static void stale_first(
        std::vector<std::size_t>& order,
        const std::vector<std::pair<std::string, const base::json::Value*>>& members) {
        // Each key keeps the places it was shuffled into, and its indexes are sorted across them.
        // With members d1:0, d1:6, d2:3 (indexes 0, 1, 2) shuffled to 1, 2, 0, key d1 holds the
        // first and last place; the result is 0, 2, 1, which writes d1:0, d2:3, d1:6.
        std::map<std::string, std::vector<std::size_t*>> slots;
        for (auto& index : order)
            slots[members[index].first].push_back(&index);
        for (auto& [key, places] : slots) {
            std::vector<std::size_t> indexes;
            for (auto* place : places)
                indexes.push_back(*place);
            std::sort(indexes.begin(), indexes.end());
            for (std::size_t i = 0; i < places.size(); ++i)
                *places[i] = indexes[i];
        }
    }

    void emit_array(std::string& out, const base::json::Value& array, std::string_view member) {
        // Other arrays keep their order, since it carries meaning there: the digits of a position,
        // or a key and its value in a pair.
        const bool unordered = member == "episodes" || member == "sessions" ||
                               member == "entries" || member == "removed";
        std::vector<const base::json::Value*> elements;
        for (const auto& element : array) {
            elements.push_back(&element);
            // A repeated element is emitted twice with fresh draws, so its copies can differ in
            // member order and white space but not in content.
            if (unordered && random_() % 3 == 0) elements.push_back(&element);
        }
        if (unordered) std::shuffle(elements.begin(), elements.end(), random_);
        out += '[';
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (i > 0) out += ',';
            // The empty name keeps a [key, value] pair inside "episodes" from being shuffled like
            // the list around it.
            emit(out, *elements[i], "");
        }
        out += ']';
    }

    std::mt19937 random_;
    const base::json::Value stale_counter_ = base::json::Value(0);
};

TEST(Convergence, StateReadFromShuffledRepeatedInputWritesTheSameBytes) {
    for (unsigned seed = 1; seed <= 30; ++seed) {
        History history(seed);
        history.run(70);
        history.sync_all();
        const std::string canonical = write_state_json(history.state_of(0));
        auto parsed = base::json::parse_json(canonical);
        ASSERT_TRUE(parsed);
        Shuffler shuffler(seed);
        for (int round = 0; round < 5; ++round) {
            const std::string shuffled = shuffler.text_of(*parsed);
            auto state = read_state_json(shuffled);
            ASSERT_TRUE(state) << state.error().to_string() << "\n" << shuffled;
            ASSERT_EQ(write_state_json(*state), canonical) << shuffled;
        }
    }
}

}  // namespace
}  // namespace quillora::sync
