/*
 * Feeds hand-made operations to State::apply and checks both the outcome it reports and the state
 * it leaves behind. Operations arrive in different orders, or from devices that have not seen each
 * other's work, and the replicas must still agree. What an operation has seen is given by its
 * context, and make_op fills in the device's own earlier counter when the context lacks it.
 * Conflicts between unseen writes are settled by comparing stamps. Most tests build operations by
 * hand for full control of the context, while the fixture uses Device, which derives them from its
 * own replica.
 */
#include <gtest/gtest.h>

#include "ops.hpp"
#include "quillora/sync/state.hpp"

namespace quillora::sync {
namespace {

using testing::Device;
using testing::episode;
using testing::make_op;
using testing::position;

const EpisodeKey p1 = episode("s1", "p1");

// Separates errors from outcomes: an error fails the test here, and a successful result is handed
// back for the caller to compare. The streamed text is evaluated only when the expectation fails,
// so error() is not called on a success. The Invalid returned after an error is a filler that lets
// the test go on, so the recorded failure is what tells it from a real Invalid.
ApplyOutcome applied(State& state, const Op& op) {
    auto outcome = state.apply(op);
    EXPECT_TRUE(outcome) << outcome.error().debug_text();
    return outcome ? *outcome : ApplyOutcome::Invalid;
}

TEST(Apply, EnvelopeErrorsLeaveTheStateUntouched) {
    State state;
    ASSERT_EQ(applied(state, make_op("d1", 1, {}, OpKind::Subscribe{"s1", "News"})),
              ApplyOutcome::Applied);
    // The state already holds one operation, so a refused one that changed the shows or the
    // version would be noticed.
    const State before = state;

    // make_op adds d1 at 1 to the empty context, so this operation would be next in line and only
    // its schema version is wrong.
    Op schema = make_op("d1", 2, {}, OpKind::Unsubscribe{"s1"});
    schema.schema_version = 2;
    Op zero = make_op("d2", 1, {}, OpKind::Unsubscribe{"s1"});
    zero.seq = 0;
    // An operation's context must name its own device at exactly seq - 1. Here seq 3 comes with 1
    // where 2 is needed, and the next one has seq 2 with 2 where 1 is needed. make_op leaves both
    // as given, because it only fills in a counter that is missing.
    Op gap = make_op("d1", 3, {{"d1", 1}}, OpKind::Unsubscribe{"s1"});
    Op ahead = make_op("d1", 2, {{"d1", 2}}, OpKind::Unsubscribe{"s1"});

    struct Case {
        const Op& op;
        const char* debug_text;
    };
    for (const auto& c :
         {Case{schema, "Envelope(UnsupportedSchema(2))"}, Case{zero, "Envelope(Malformed)"},
          Case{gap, "Envelope(Malformed)"}, Case{ahead, "Envelope(Malformed)"}}) {
        auto outcome = state.apply(c.op);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().debug_text(), c.debug_text);
        // The formatter and debug_text must give the same text, so a change to one needs the same
        // change to the other.
        EXPECT_EQ(fmt::format("{}", outcome.error()), c.debug_text);
        EXPECT_EQ(state, before);
    }
}

TEST(Apply, NotReadyAndAlreadyAppliedChangeNothing) {
    State state;
    const Op first = make_op("d1", 1, {}, OpKind::SetPlayed{p1, true});
    const Op second = make_op("d1", 2, {}, OpKind::SetPlayed{p1, false});

    // The context of the second operation names d1 at 1, which this state has not reached yet.
    auto early = state.apply(second);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), ApplyError::not_ready());
    EXPECT_EQ(early.error().debug_text(), "NotReady");
    EXPECT_EQ(state, State{}) << "the version stays without d1";

    EXPECT_EQ(applied(state, first), ApplyOutcome::Applied);
    const State after_first = state;
    EXPECT_EQ(applied(state, first), ApplyOutcome::AlreadyApplied);
    EXPECT_EQ(state, after_first);

    // Another device's operation that saw something this state has not.
    auto unseen = state.apply(make_op("d2", 1, {{"d3", 1}}, OpKind::SetSaved{p1, true}));
    // The sequence number itself is fine, as d2 starts at 1. The refusal comes from d3 at 1 in the
    // context.
    ASSERT_FALSE(unseen);
    EXPECT_EQ(state, after_first);

    // The very operation that was refused earlier now goes in, so a refusal for not being ready
    // leaves nothing behind that would block a retry.
    EXPECT_EQ(applied(state, second), ApplyOutcome::Applied);
    EXPECT_FALSE(state.is_played(p1));
}

TEST(Apply, InvalidKindOnlyRecordsItsDot) {
    State state;
    const State empty = state;
    EXPECT_EQ(applied(state, make_op("d1", 1, {}, OpKind::Subscribe{"s1", "  "})),
              ApplyOutcome::Invalid);
    State expected = empty;
    // The dot has to be recorded even though the content is thrown away. Otherwise the device's
    // following operations would wait forever for number 1.
    expected.version.record(Dot{"d1", 1});
    EXPECT_EQ(state, expected);

    // The context here names d1 at 1, so this passes only because the invalid operation was
    // counted.
    EXPECT_EQ(applied(state, make_op("d1", 2, {}, OpKind::Subscribe{"s1", "News"})),
              ApplyOutcome::Applied);
}

// d0 makes four operations that a and b both see, so their next operations have rank 5.
struct TwoDevices : ::testing::Test {
    Device d0{"d0"}, a{"a"}, b{"b"};

    void SetUp() override {
        // Elements of a braced list are evaluated from left to right, which gives d0's operations
        // the numbers 1 to 4 in the order written. Device::make applies each one to d0 before the
        // next is made.
        for (const Op& op :
             {d0.make(OpKind::Subscribe{"s1", "News"}), d0.make(OpKind::SetCurrent{p1, true}),
              d0.make(OpKind::SetSetting{"k", "v"}), d0.make(OpKind::SetSaved{p1, true})}) {
            a.receive(op);
            b.receive(op);
        }
    }
};

// Rank and sequence number are equal on both sides, so the device name decides and b beats a. The
// loser is reported as Superseded where it arrives second, and as Applied where it was written
// first and then replaced.
TEST_F(TwoDevices, ConcurrentRegisterWritesGoToTheGreaterStamp) {
    const Op from_b = b.make(OpKind::SetPlayed{p1, true});
    const Op from_a = a.make(OpKind::SetPlayed{p1, false});
    ASSERT_EQ(from_a.stamp().rank, 5u);
    ASSERT_EQ(from_b.stamp().rank, 5u);

    EXPECT_EQ(a.receive(from_b), ApplyOutcome::Applied);
    EXPECT_EQ(b.receive(from_a), ApplyOutcome::Superseded);
    EXPECT_EQ(a.state, b.state);
    EXPECT_TRUE(a.state.is_played(p1));
    // The generation of an episode is the dot of the set_played that won, here b's first
    // operation.
    EXPECT_EQ(a.state.generation(p1), (Dot{"b", 1}));
}

TEST_F(TwoDevices, WinningPlayedClearsSessionsAndStalesOldCheckpoints) {
    const Op listen = a.make(OpKind::Checkpoint{p1, "x1", std::nullopt, true, 5000, 1.0});
    b.receive(listen);
    // The value written is the one the episode already had, yet it is still a win that starts a
    // new generation.
    const Op unplayed = b.make(OpKind::SetPlayed{p1, false});
    EXPECT_TRUE(b.state.resume_choices(p1).empty()) << "even a write of false clears sessions";

    // a had not seen the set_played: its checkpoint carries the old generation.
    const Op later = a.make(OpKind::Checkpoint{p1, "x1", std::nullopt, false, 9000, 1.0});
    // The two replicas take different paths to the same result: b drops the late checkpoint on
    // arrival, while a had stored it and loses it when the set_played comes in.
    EXPECT_EQ(b.receive(later), ApplyOutcome::StaleGeneration);
    EXPECT_EQ(a.receive(unplayed), ApplyOutcome::Applied);
    EXPECT_EQ(a.state, b.state);
    EXPECT_TRUE(a.state.episodes.at(p1).sessions.empty());
}

TEST(Apply, StartingSessionKeepsSessionsItsAuthorHadNotSeen) {
    State state;
    const Op b1 = make_op("b", 1, {}, OpKind::Checkpoint{p1, "b1", std::nullopt, true, 100, 1.0});
    const Op c1 = make_op("c", 1, {}, OpKind::Checkpoint{p1, "c1", std::nullopt, true, 100, 1.0});
    const Op a1 = make_op("a", 1, {}, OpKind::Checkpoint{p1, "a1", std::nullopt, true, 100, 1.0});
    // The given context has b at 1 and make_op adds a at 1, so this session start has seen b1 and
    // a1 but not c1.
    const Op a2 =
        make_op("a", 2, {{"b", 1}}, OpKind::Checkpoint{p1, "a2", std::nullopt, true, 7, 1.0});
    for (const Op* op : {&b1, &c1, &a1, &a2})
        ASSERT_EQ(applied(state, *op), ApplyOutcome::Applied);

    // Sessions come out in key order, by device and then by session name, whatever order they were
    // applied in.
    std::vector<SessionKey> keys;
    for (const auto& [key, session] : state.episodes.at(p1).sessions)
        keys.push_back(key);
    // b1 seen: dropped; c1 unseen: kept; a1 is another session of a that a had seen: dropped.
    EXPECT_EQ(keys, (std::vector<SessionKey>{{"a", "a2"}, {"c", "c1"}}));
}

// An unsubscribe also beats a subscribe it has not seen. When it comes second it removes the show,
// and when it comes first it must leave a trace that turns the late subscribe away.
TEST(Apply, SubscribeConcurrentWithUnsubscribeLosesInEitherOrder) {
    const Op subscribe = make_op("a", 1, {}, OpKind::Subscribe{"s1", "News"});
    const Op unsubscribe = make_op("b", 1, {}, OpKind::Unsubscribe{"s1"});

    State first, second;
    EXPECT_EQ(applied(first, subscribe), ApplyOutcome::Applied);
    EXPECT_EQ(applied(first, unsubscribe), ApplyOutcome::Applied);
    EXPECT_EQ(applied(second, unsubscribe), ApplyOutcome::Applied);
    EXPECT_EQ(applied(second, subscribe), ApplyOutcome::ShowUnsubscribed);
    EXPECT_TRUE(first.subscriptions().empty());
    EXPECT_EQ(first.shows, second.shows);

    // This context has b at 1 and so covers the unsubscribe, which is what allows the show to
    // return.
    const Op again = make_op("a", 2, {{"b", 1}}, OpKind::Subscribe{"s1", "News again"});
    EXPECT_EQ(applied(second, again), ApplyOutcome::Applied);
    EXPECT_EQ(second.subscriptions(),
              (std::vector<std::pair<ShowKey, std::string>>{{"s1", "News again"}}));
}

// The operation from b is applied first, yet the one from a must be listed first: the list follows
// the stamps and not the order of arrival.
TEST(Apply, ConcurrentSubscribesAreKeptInStampOrder) {
    State state;
    const Op from_b = make_op("b", 1, {}, OpKind::Subscribe{"s1", "From b"});
    const Op from_a = make_op("a", 1, {}, OpKind::Subscribe{"s1", "From a"});
    applied(state, from_b);
    applied(state, from_a);
    const auto& subscribes = state.shows.at("s1").subscribes;
    ASSERT_EQ(subscribes.size(), 2u);
    EXPECT_EQ(subscribes[0].title, "From a");
    EXPECT_EQ(subscribes[1].title, "From b");

    // A subscribe that saw both replaces them.
    applied(state, make_op("c", 1, {{"a", 1}, {"b", 1}}, OpKind::Subscribe{"s1", "Seen"}));
    ASSERT_EQ(state.shows.at("s1").subscribes.size(), 1u);
    // Sequence number 1 makes make_op add nothing, so the stored context is exactly the one given.
    EXPECT_EQ(state.shows.at("s1").subscribes[0].context, (VersionVector{{"a", 1}, {"b", 1}}));
}

// The unsubscribe has an empty context and has seen none of a's operations, and still it clears
// what they stored for s1. The second show checks that the clearing stops at the show's own data.
TEST(Apply, UnsubscribeRemovesEpisodesQueueAndSettingsOfTheShow) {
    State state;
    const EpisodeKey other = episode("s2", "p1");
    applied(state, make_op("a", 1, {}, OpKind::Subscribe{"s1", "News"}));
    applied(state, make_op("a", 2, {}, OpKind::SetSaved{p1, true}));
    applied(state, make_op("a", 3, {}, OpKind::Checkpoint{p1, "x", std::nullopt, true, 1, 1.0}));
    applied(state, make_op("a", 4, {}, OpKind::QueueAdd{p1, position({{65536, "a"}})}));
    applied(state, make_op("a", 5, {}, OpKind::QueueAdd{other, position({{131072, "a"}})}));
    applied(state, make_op("a", 6, {}, OpKind::SetSaved{other, true}));
    applied(state, make_op("a", 7, {},
                           OpKind::SetShowSetting{"s1", ShowSetting{ShowSetting::Pinned{true}}}));

    EXPECT_EQ(applied(state, make_op("b", 1, {}, OpKind::Unsubscribe{"s1"})),
              ApplyOutcome::Applied);
    EXPECT_FALSE(state.episodes.contains(p1));
    EXPECT_TRUE(state.episodes.contains(other));
    // A queue entry is identified by the dot of the operation that added it, so a's fourth
    // operation appears here and the entry of its fifth remains.
    EXPECT_EQ(state.queue_state.removed, (std::set<Dot>{{"a", 4}}));
    EXPECT_EQ(state.queue_state.entries.size(), 1u);
    EXPECT_TRUE(state.shows.at("s1").settings.empty());
    EXPECT_EQ(state.shows.at("s1").unsubscribed, (VersionVector{{"b", 1}}));

    // A device that saw the unsubscribe saves the episode again.
    EXPECT_EQ(applied(state, make_op("a", 8, {{"b", 1}}, OpKind::SetSaved{p1, true})),
              ApplyOutcome::Applied);
    EXPECT_TRUE(state.episodes.at(p1).saved->value.saved);
}

// Tells apart an entry that is known to be gone from one never heard of. The dropped add never
// entered the queue, but its dot is in the removed set, so later operations on it get
// EntryRemoved.
TEST(Apply, QueueOutcomes) {
    State state;
    applied(state, make_op("b", 1, {}, OpKind::Unsubscribe{"s1"}));
    // a had not seen the unsubscribe: its add is dropped and remembered as removed.
    const Op add = make_op("a", 1, {}, OpKind::QueueAdd{p1, position({{65536, "a"}})});
    EXPECT_EQ(applied(state, add), ApplyOutcome::ShowUnsubscribed);
    EXPECT_EQ(applied(state, make_op("a", 2, {}, OpKind::QueueRemove{{"a", 1}})),
              ApplyOutcome::EntryRemoved);
    EXPECT_EQ(
        applied(state, make_op("a", 3, {}, OpKind::QueueMove{{"a", 1}, position({{9, "a"}})})),
        ApplyOutcome::EntryRemoved);

    // Copied before the operations on the unknown dot, so that the comparison at the end covers
    // both of them.
    const auto removed = state.queue_state.removed;
    EXPECT_EQ(applied(state, make_op("a", 4, {}, OpKind::QueueRemove{{"z", 7}})),
              ApplyOutcome::EntryUnknown);
    EXPECT_EQ(
        applied(state, make_op("a", 5, {}, OpKind::QueueMove{{"z", 7}, position({{9, "a"}})})),
        ApplyOutcome::EntryUnknown);
    EXPECT_EQ(state.queue_state.removed, removed) << "nothing is inserted for an unknown entry";
}

// Neither move has seen the other: low knows only a at 1, and so does high. Applying them in both
// orders must leave high's position in place.
TEST(Apply, GreaterStampDecidesBetweenTwoMoves) {
    const Op add = make_op("a", 1, {}, OpKind::QueueAdd{p1, position({{65536, "a"}})});
    const Op low = make_op("a", 2, {}, OpKind::QueueMove{{"a", 1}, position({{1, "a"}})});
    const Op high = make_op("b", 1, {{"a", 1}}, OpKind::QueueMove{{"a", 1}, position({{2, "b"}})});
    ASSERT_LT(low.stamp(), high.stamp());

    State forward, backward;
    for (const Op* op : {&add, &low, &high})
        applied(forward, *op);
    // Here the winning move goes in first, and the losing one must then be refused by its stamp.
    for (const Op* op : {&add, &high})
        applied(backward, *op);
    EXPECT_EQ(applied(backward, low), ApplyOutcome::Superseded);
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(forward.queue_entries().at(0).position, position({{2, "b"}}));
}

TEST(Apply, SettingWithoutValueStoresTheCleared) {
    State state;
    applied(state, make_op("a", 1, {}, OpKind::SetSetting{"k1", std::nullopt}));
    ASSERT_TRUE(state.settings.contains("k1"));
    // Clearing keeps the register and its stamp instead of erasing the key, so older writes that
    // arrive later still have something to lose against.
    EXPECT_EQ(state.settings.at("k1").value, std::nullopt);
    EXPECT_EQ(state.settings.at("k1").stamp, (Stamp{1, "a", 1}));
}

TEST(Apply, EqualStampNeverReplacesARegister) {
    // Two operations can only share a stamp when they share a dot; a register re-read from
    // storage with the same stamp as an incoming write must keep its value.
    State state;
    // The register is written directly and the version is left empty. That matters: with a at 1 in
    // the version, apply would answer AlreadyApplied and never compare the stamps.
    state.settings["k"] = Lww<std::optional<std::string>>{Stamp{1, "a", 1}, "stored"};
    EXPECT_EQ(applied(state, make_op("a", 1, {}, OpKind::SetSetting{"k", "incoming"})),
              ApplyOutcome::Superseded);
    EXPECT_EQ(state.settings.at("k").value, "stored");
}

}  // namespace
}  // namespace quillora::sync
