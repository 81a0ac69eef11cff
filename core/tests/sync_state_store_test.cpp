#include <gtest/gtest.h>

#include <random>

#include "library_support.hpp"
#include "quillora/sync/state_json.hpp"

namespace quillora::core {
namespace {

using sync::OpKind;
using testing::Library;
using testing::must;

// Random local changes over a few shows and episodes, so that episodes are added, changed and
// removed at the start, the middle and the end of the state's episode list.
class RandomChanges {
  public:
    explicit RandomChanges(unsigned seed) : random_(seed) {}

    OpKind next(const sync::State& state) {
        const sync::ShowKey show = "https://show-" + std::to_string(pick(3)) + ".example/feed";
        const sync::EpisodeKey episode{show, "episode-" + std::to_string(pick(6))};
        switch (pick(9)) {
            case 0:
                return {OpKind::Subscribe{show, "Show title " + std::to_string(pick(100))}};
            case 1:
                return {OpKind::Unsubscribe{show}};
            case 2:
                return {OpKind::SetShowSetting{show, {sync::ShowSetting::PlaybackSpeed{1.25}}}};
            case 3:
                return {OpKind::SetCurrent{episode, pick(2) == 0}};
            case 4:
                return {OpKind::SetSaved{episode, pick(2) == 0}};
            case 5:
                return {OpKind::Checkpoint{episode, "session-" + std::to_string(pick(2)),
                                           state.generation(episode), pick(2) == 0,
                                           1000u * pick(5000), 1.5}};
            case 6:
                return {OpKind::QueueAdd{episode, sync::Position{{{1 + pick(1000), "device-a"}}}}};
            default:
                return {OpKind::SetPlayed{episode, pick(2) == 0}};
        }
    }

    std::uint32_t pick(std::uint32_t bound) {
        return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(random_);
    }

  private:
    std::mt19937 random_;
};

// The stored text is always the canonical text of the state the store works with, and reads back
// as that state on any connection: after local changes, changes by another connection, and
// transactions rolled back.
TEST(SyncStateStore, StoredTextAlwaysMatchesTheState) {
    Library library;
    library.enroll("device-a");
    Store& store = library.store();
    auto other = must(Store::open(library.path()));
    RandomChanges changes(20240611);

    std::size_t most_episodes = 0;
    for (int step = 0; step < 150; ++step) {
        const std::uint32_t what = changes.pick(10);
        Store& writer = what == 0 ? other : store;  // sometimes another connection changes it
        auto transaction = must(writer.transaction(sqlite::TransactionMode::Immediate));
        must(writer.record_operation(changes.next(must(writer.load_sync_state()))));
        if (what != 1) must(transaction.commit());  // else the change is rolled back

        const auto text = must(store.sync_meta_value("state"));
        ASSERT_TRUE(text);
        const sync::State state = must(store.load_sync_state());
        ASSERT_EQ(*text, sync::write_state_json(state)) << "step " << step;
        ASSERT_EQ(must(sync::read_state_json(*text)), state) << "step " << step;
        most_episodes = std::max(most_episodes, state.episodes.size());
    }
    EXPECT_GT(most_episodes, 10u);
    // Replaying every recorded operation gives the same state.
    sync::State replayed;
    for (const sync::Op& op : must(store.pending_operations(10000))) {
        ASSERT_TRUE(replayed.apply(op).has_value());
    }
    EXPECT_EQ(replayed, must(store.load_sync_state()));
}

}  // namespace
}  // namespace quillora::core
