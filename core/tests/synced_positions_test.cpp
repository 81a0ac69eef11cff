/*
 * These tests check which playback position from another device a library offers to resume, and
 * how checkpoints of different devices are ordered. Each test opens a library as device-a, writes
 * other devices' checkpoints into its stored merged state, and then queries the same store, so
 * every write changes what the next query sees. Most tests acknowledge the outbox before they
 * expect a candidate, because a position of this device that still waits there takes precedence.
 * The last test is separate and covers measured episode durations.
 */
#include <gtest/gtest.h>

#include "queue_support.hpp"

namespace quillora::core {
namespace {

using testing::must;
using testing::ShowLibrary;

const std::vector<std::string> kThree = {"a", "b", "c"};

// Writes checkpoints of other devices into the stored merged state, as a sync pass would.
class RemoteDevices {
  public:
    explicit RemoteDevices(Store& store) : store_(store) {}

    // A checkpoint of `device` whose context is the stored state's version, less `lag` counts of
    // this device's own counter: a lag lets two operations carry the same rank.
    sync::Stamp checkpoint(const std::string& device, const sync::EpisodeKey& episode,
                           const std::string& session, std::uint64_t position_ms,
                           double speed = 1.0, std::uint64_t lag = 0) {
        // Loading, applying and saving in one call moves the stored version on, so a later
        // checkpoint knows of this one unless a lag hides it.
        sync::State state = must(store_.load_sync_state());
        sync::Op op;
        op.id = "op-" + device + std::to_string(state.version.get(device) + 1);
        op.device = device;
        // Sequence numbers continue the device's own counter: a device the state has never seen
        // starts at 1, and one with two operations gets 3.
        op.seq = state.version.get(device) + 1;
        op.context = state.version;
        op.context.set(device, op.seq - 1);
        // The lag must not exceed device-a's counter, since the unsigned subtraction would wrap to
        // a huge count.
        if (lag > 0) op.context.set("device-a", state.version.get("device-a") - lag);
        op.kind = sync::OpKind{sync::OpKind::Checkpoint{episode, session, state.generation(episode),
                                                        true, position_ms, speed}};
        const auto applied = state.apply(op);
        EXPECT_TRUE(applied.has_value());
        must(store_.save_sync_state(state));
        // The stamp carries the rank and sequence number the tests compare with, so that they need
        // not work them out themselves.
        return op.stamp();
    }

  private:
    // Held by reference: the store must outlive this object.
    Store& store_;
};

// The library's own outbox sent and acknowledged, as after a sync pass.
void acknowledge_outbox(Store& store) {
    // Half the unsigned maximum is 9223372036854775807, the greatest signed 64-bit value, so it
    // lies above every sequence number in the outbox and still fits an SQLite integer.
    must(store.mark_operations_acked(std::numeric_limits<std::uint64_t>::max() / 2));
}

// No active playback, no recent command and nothing adopted: whatever holds a candidate back in
// this context comes from the stored state.
CandidateContext idle() {
    return CandidateContext{false, std::nullopt, std::nullopt};
}

TEST(SyncedPositions, CheckpointRankIsTheGreatestOfEveryDevice) {
    ShowLibrary library(kThree, "device-a");
    Store& store = library.store();
    RemoteDevices remote(store);
    // An episode without checkpoints and an unknown id both give rank 0 instead of an error.
    EXPECT_EQ(must(store.episode_checkpoint_rank(library.id("a"))), 0u);
    EXPECT_EQ(must(store.episode_checkpoint_rank("no-such-episode")), 0u);

    must(store.save_checkpoint(library.id("a"), "mine", 1000, 1.0));
    // Read straight after the save, the version's total counts the checkpoint operation itself,
    // and that total is its rank.
    const std::uint64_t own = must(store.load_sync_state()).version.total();
    EXPECT_EQ(must(store.episode_checkpoint_rank(library.id("a"))), own);

    // The remote context includes this device's save, so its rank must come out higher.
    const sync::Stamp theirs = remote.checkpoint("device-b", ShowLibrary::key("a"), "s", 5000);
    EXPECT_GT(theirs.rank, own);
    EXPECT_EQ(must(store.episode_checkpoint_rank(library.id("a"))), theirs.rank);
    EXPECT_EQ(must(store.episode_checkpoint_rank(library.id("b"))), 0u);
}

TEST(SyncedPositions, CandidateIsAnotherDevicesNewestPosition) {
    ShowLibrary library(kThree, "device-a");
    Store& store = library.store();
    RemoteDevices remote(store);
    acknowledge_outbox(store);
    EXPECT_EQ(must(store.synced_playback_candidate(idle())), std::nullopt);

    const sync::Stamp stamp =
        remote.checkpoint("device-b", ShowLibrary::key("b"), "their-session", 42000, 1.5);
    const SyncedPosition expected{"device-b", "their-session", stamp.rank, stamp.seq, 42000, 1.5};
    const auto candidate = must(store.synced_playback_candidate(idle()));
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->position, expected);
    EXPECT_EQ(candidate->episode, must(store.episode_by_id(library.id("b"))));

    // What holds a candidate back.
    const struct {
        const char* what;
        CandidateContext context;
        bool offered;
    } cases[] = {
        {"playback active", {true, std::nullopt, std::nullopt}, false},
        {"command 4,999 ms ago", {false, 4999, std::nullopt}, false},
        {"command 5,000 ms ago", {false, 5000, std::nullopt}, true},
        {"adopted already", {false, std::nullopt, expected}, false},
        {"adopted an older one", {false, std::nullopt, SyncedPosition{"device-b", "x"}}, true},
    };
    // The limit is exact: a command 4,999 ms old still holds the candidate back, one 5,000 ms old
    // does not. The last case shows that adoption is compared by position, not by device alone:
    // session "x" of device-b does not block "their-session".
    for (const auto& c : cases) {
        EXPECT_EQ(must(store.synced_playback_candidate(c.context)).has_value(), c.offered)
            << c.what;
    }

    // A position of this device that waits in the outbox wins until it is sent.
    must(store.save_checkpoint(library.id("a"), "mine", 1000, 1.0));
    EXPECT_EQ(must(store.synced_playback_candidate(idle())), std::nullopt);
    acknowledge_outbox(store);
    // ... and once sent, the remote position is older than this device's own selection.
    EXPECT_EQ(must(store.synced_playback_candidate(idle())), std::nullopt);
    // This checkpoint is made on a state that already counts this device's save, so it ranks above
    // it and is offered.
    remote.checkpoint("device-b", ShowLibrary::key("c"), "later", 7000);
    const auto later = must(store.synced_playback_candidate(idle()));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->episode.id, library.id("c"));
}

TEST(SyncedPositions, CandidatesAreTakenNewestFirst) {
    ShowLibrary library(kThree, "device-a");
    Store& store = library.store();
    RemoteDevices remote(store);
    acknowledge_outbox(store);
    const auto best = [&] {
        const auto candidate = must(store.synced_playback_candidate(idle()));
        return candidate ? candidate->episode.id : std::string("none");
    };

    // A higher rank wins over a higher device.
    const sync::Stamp c = remote.checkpoint("device-c", ShowLibrary::key("a"), "s", 1000);
    // Written second, its context counts device-c's operation, which gives it the higher rank
    // although "device-b" sorts lower.
    const sync::Stamp b = remote.checkpoint("device-b", ShowLibrary::key("b"), "s", 1000);
    ASSERT_GT(b.rank, c.rank);
    EXPECT_EQ(best(), library.id("b"));

    // A fresh library keeps the checkpoints above out of the tie.
    ShowLibrary same(kThree, "device-a");
    RemoteDevices other(same.store());
    acknowledge_outbox(same.store());
    const sync::Stamp first = other.checkpoint("device-c", ShowLibrary::key("a"), "s", 1000);
    // The same device again, with a context one short: equal rank, higher sequence number.
    const sync::Stamp second =
        other.checkpoint("device-c", ShowLibrary::key("b"), "s", 1000, 1.0, 1);
    // With device-a's counter at 5, say, the first rank is 5 + 1 = 6. The second context has 4 for
    // device-a and 1 for device-c, so its rank is 4 + 1 + 1 = 6 as well.
    ASSERT_EQ(first.rank, second.rank);
    ASSERT_GT(second.seq, first.seq);
    const auto candidate = must(same.store().synced_playback_candidate(idle()));
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->episode.id, same.id("b"));

    // The newest position of an episode that is not in the library is passed over.
    remote.checkpoint("device-b", {testing::kShowFeed, "not-here"}, "s", 1000);
    EXPECT_EQ(best(), library.id("b"));
    // The newest one adopted already: no candidate, although older ones exist.
    const sync::Stamp newest = remote.checkpoint("device-b", ShowLibrary::key("c"), "t", 3000);
    const CandidateContext adopted{
        false, std::nullopt, SyncedPosition{"device-b", "t", newest.rank, newest.seq, 3000, 1.0}};
    EXPECT_EQ(must(store.synced_playback_candidate(adopted)), std::nullopt);
    // Without the adopted position the same state still offers "c", so only the adoption held it
    // back.
    EXPECT_EQ(best(), library.id("c"));
}

TEST(SyncedPositions, EqualRanksOfTwoDevicesGoToTheHigherDevice) {
    ShowLibrary library(kThree, "device-a");
    Store& store = library.store();
    acknowledge_outbox(store);
    // Both written against the same state: the same rank.
    sync::State state = must(store.load_sync_state());
    // Captures the state by reference and reads its version at each call.
    const auto op = [&](const std::string& device, const std::string& publisher) {
        sync::Op made;
        made.id = "op-" + device;
        made.device = device;
        made.seq = 1;
        made.context = state.version;
        made.kind = sync::OpKind{sync::OpKind::Checkpoint{ShowLibrary::key(publisher), "s",
                                                          std::nullopt, true, 1000, 1.0}};
        return made;
    };
    // Both operations must be made before either is applied; otherwise the second context would
    // count the first operation and the ranks would differ.
    const sync::Op from_c = op("device-c", "a");
    const sync::Op from_b = op("device-b", "b");
    ASSERT_EQ(from_b.stamp().rank, from_c.stamp().rank);
    ASSERT_TRUE(state.apply(from_b).has_value());
    ASSERT_TRUE(state.apply(from_c).has_value());
    must(store.save_sync_state(state));
    const auto candidate = must(store.synced_playback_candidate(idle()));
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->episode.id, library.id("a"));
}

TEST(SyncedPositions, OutrankingNeedsAGreaterRankOfAnotherDevice) {
    ShowLibrary library(kThree, "device-a");
    Store& store = library.store();
    RemoteDevices remote(store);
    const std::string a = library.id("a");
    // A threshold of 0 asks for a remote checkpoint of any rank, and there is none yet.
    EXPECT_EQ(must(store.remote_checkpoint_outranking(a, 0)), std::nullopt);

    must(store.save_checkpoint(a, "mine", 1000, 1.0));  // this device's own session
    // Written without knowing of that session, which therefore stays beside it.
    const sync::Stamp stamp =
        remote.checkpoint("device-b", ShowLibrary::key("a"), "s", 9000, 2.0, 1);
    ASSERT_EQ(must(store.load_sync_state()).episode_checkpoints(ShowLibrary::key("a")).size(), 2u);
    // The comparison is strict: an equal rank does not outrank.
    EXPECT_EQ(must(store.remote_checkpoint_outranking(a, stamp.rank)), std::nullopt);
    // With a lag of one, this device's own session has the same rank as the remote one, yet only
    // the remote one is returned.
    EXPECT_EQ(must(store.remote_checkpoint_outranking(a, stamp.rank - 1)),
              (SyncedPosition{"device-b", "s", stamp.rank, stamp.seq, 9000, 2.0}));
    EXPECT_EQ(must(store.remote_checkpoint_outranking("no-such-episode", 0)), std::nullopt);
}

TEST(SyncedPositions, ALibraryWithoutSyncOffersNothing) {
    ShowLibrary library(kThree, "device-a");
    Store& store = library.store();
    RemoteDevices remote(store);
    acknowledge_outbox(store);
    remote.checkpoint("device-b", ShowLibrary::key("a"), "s", 9000);
    // Shows that a candidate exists first, so that its absence below can only come from the
    // removed device id.
    ASSERT_TRUE(must(store.synced_playback_candidate(idle())));
    testing::exec(library.db(), "DELETE FROM sync_meta WHERE key = 'device_id'");
    EXPECT_EQ(must(store.synced_playback_candidate(idle())), std::nullopt);
    EXPECT_EQ(must(store.remote_checkpoint_outranking(library.id("a"), 0)), std::nullopt);
}

TEST(SyncedPositions, PositionsBeyondTheSignedRangeAreClamped) {
    ShowLibrary library(kThree, "device-a");
    Store& store = library.store();
    RemoteDevices remote(store);
    remote.checkpoint("device-b", ShowLibrary::key("a"), "s",
                      std::numeric_limits<std::uint64_t>::max());
    // A plain conversion of the greatest unsigned value to a signed one would give -1; the
    // position must come back as the greatest signed value.
    const auto position = must(store.remote_checkpoint_outranking(library.id("a"), 0));
    ASSERT_TRUE(position);
    EXPECT_EQ(position->position_ms, std::numeric_limits<std::int64_t>::max());
}

TEST(MeasuredDuration, IsStoredForTheAddressItWasMeasuredFrom) {
    ShowLibrary library(kThree);
    Store& store = library.store();
    const std::string a = library.id("a");
    const auto measured = [&] {
        return library.value("SELECT measured_duration_ms FROM episodes WHERE id = '" + a + "'");
    };
    must(store.save_measured_duration(a, "https://cdn.example.com/a.mp3", 61234));
    EXPECT_EQ(measured(), "61234");
    EXPECT_EQ(must(store.episode_by_id(a)).duration_ms, 61234);
    // A measurement from another address is no error: the call succeeds and the stored 61234
    // stays.
    must(store.save_measured_duration(a, "https://cdn.example.com/replaced.mp3", 70000));
    EXPECT_EQ(measured(), "61234");
    // The address matches here, so it is the zero duration that is refused, this time with an
    // error.
    const Status refused = store.save_measured_duration(a, "https://cdn.example.com/a.mp3", 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "measured duration must be positive");
}

}  // namespace
}  // namespace quillora::core
