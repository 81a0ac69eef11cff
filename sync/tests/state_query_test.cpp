/*
 * Fills a State with hand-built ops and compares what its queries return with exact values. An op
 * is made from a device, that device's counter, the counters of other devices it has seen and one
 * change, and apply_all feeds it through State::apply. One test also changes a checkpoint directly
 * through amend_checkpoint. Each test builds its own State and shares nothing but the two constant
 * episode keys, so no test depends on another having run. Where a query returns a list, its order
 * is part of the check.
 */
#include <gtest/gtest.h>

#include "ops.hpp"
#include "quillora/sync/state.hpp"

namespace quillora::sync {
namespace {

using testing::episode;
using testing::make_op;
using testing::position;

const EpisodeKey p1 = episode("s1", "p1");
const EpisodeKey p2 = episode("s1", "p2");

// Applies the ops in list order and stops at the first one the state refuses, printing its id. The
// fatal assertion leaves just this helper, so the calling test still goes on to its own checks.
void apply_all(State& state, std::initializer_list<Op> ops) {
    for (const Op& op : ops)
        ASSERT_TRUE(state.apply(op)) << op.id;
}

TEST(Queries, EmptyStateHasNothing) {
    // Being const, the state can be asked only through const members, so looking up the unknown p1
    // has to work without adding it.
    const State state;
    EXPECT_EQ(state.generation(p1), std::nullopt);
    EXPECT_EQ(state.current_flag(p1), std::nullopt);
    EXPECT_FALSE(state.is_played(p1));
    EXPECT_TRUE(state.resume_choices(p1).empty());
    EXPECT_TRUE(state.episode_checkpoints(p1).empty());
    EXPECT_TRUE(state.current_flags().empty());
    EXPECT_TRUE(state.played().empty());
    EXPECT_TRUE(state.in_progress().empty());
    EXPECT_TRUE(state.playback_checkpoints().empty());
    EXPECT_TRUE(state.subscriptions().empty());
    EXPECT_TRUE(state.queue_entries().empty());
    EXPECT_TRUE(state.queue().empty());
}

TEST(Queries, GenerationFollowsTheWinningPlayedWrite) {
    State state;
    apply_all(state, {make_op("a", 1, {}, OpKind::SetPlayed{p1, true})});
    EXPECT_EQ(state.generation(p1), (Dot{"a", 1}));
    EXPECT_EQ(state.played(), std::vector<EpisodeKey>{p1});

    // This write lists (a, 1) as seen, so it supersedes the first. Its dot becomes the generation
    // even though it sets played to false: the generation names the winning write, whatever its
    // value.
    apply_all(state, {make_op("b", 1, {{"a", 1}}, OpKind::SetPlayed{p1, false})});
    EXPECT_EQ(state.generation(p1), (Dot{"b", 1}));
    EXPECT_TRUE(state.played().empty());
    EXPECT_FALSE(state.is_played(p1));
}

TEST(Queries, CurrentFlagsListArchivedEpisodesToo) {
    State state;
    apply_all(state, {make_op("a", 1, {}, OpKind::SetCurrent{p2, false}),
                      make_op("a", 2, {}, OpKind::SetCurrent{p1, true}),
                      make_op("a", 3, {}, OpKind::SetSaved{episode("s0", "x"), true})});
    // p1 comes first although p2 was written first, so the order is that of the keys. The episode
    // with nothing but a saved mark has no current flag and is left out.
    EXPECT_EQ(state.current_flags(),
              (std::vector<std::pair<EpisodeKey, bool>>{{p1, true}, {p2, false}}));
    // An empty optional does not equal false, so this also proves that the flag was set.
    EXPECT_EQ(state.current_flag(p2), false);
    EXPECT_EQ(state.current_flag(episode("s0", "x")), std::nullopt);
}

TEST(Queries, SessionsNewestFirstAndLatestPerEpisode) {
    State state;
    // Three ops of z give the later ops counters to list as seen. An expected stamp starts with
    // the op's own counter plus the listed ones: 2 + 2 = 4 for (a, 2) and 1 + 2 + 3 = 6 for (b,
    // 1).
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
        apply_all(state, {make_op("z", seq, {}, OpKind::SetSetting{"k", "v"})});
    }
    // Stamps (4, a, 2) and (6, b, 1).
    apply_all(state, {make_op("a", 1, {{"z", 2}}, OpKind::SetSaved{p2, true}),
                      make_op("a", 2, {{"z", 2}}, OpKind::Checkpoint{p1, "xa", {}, false, 10, 1.0}),
                      make_op("b", 1, {{"a", 2}, {"z", 3}},
                              OpKind::Checkpoint{p1, "xb", {}, false, 20, 1.5})});

    const auto choices = state.resume_choices(p1);
    ASSERT_EQ(choices.size(), 2u);
    EXPECT_EQ(choices[0].device, "b");
    EXPECT_EQ(choices[1].device, "a");
    const auto checkpoints = state.episode_checkpoints(p1);
    EXPECT_EQ(checkpoints[0].second, (Stamp{6, "b", 1}));
    EXPECT_EQ(checkpoints[1].second, (Stamp{4, "a", 2}));

    // Only the session with the larger stamp stands for p1, 6 over 4. p2 has a saved mark but no
    // session, so it is not in progress.
    const auto latest = state.playback_checkpoints();
    ASSERT_EQ(latest.size(), 1u);
    EXPECT_EQ(latest[0].session, (SessionKey{"b", "xb"}));
    EXPECT_EQ(state.in_progress(), std::vector<EpisodeKey>{p1});
}

TEST(Queries, AmendCheckpointOnlyTouchesAnExistingSession) {
    State state;
    apply_all(state, {make_op("a", 1, {}, OpKind::Checkpoint{p1, "x", {}, true, 10, 1.0})});
    EXPECT_TRUE(state.amend_checkpoint(p1, {"a", "x"}, 99, 2.0, 7));
    const auto& session = state.episodes.at(p1).sessions.at({"a", "x"});
    EXPECT_EQ(session.position_ms, 99u);
    EXPECT_EQ(session.speed, 2.0);
    EXPECT_EQ(session.wall_time_ms, 7u);
    // The amendment changes position, speed and wall time but keeps the stamp, so it does not make
    // the session newer than others.
    EXPECT_EQ(session.stamp, (Stamp{1, "a", 1}));

    apply_all(state, {make_op("a", 2, {}, OpKind::SetPlayed{p1, true})});
    const State before = state;
    // Marking p1 played ended its session, and p2 never had one. Comparing with the copy shows
    // that a refused amendment leaves nothing behind, such as an empty entry for p2.
    EXPECT_FALSE(state.amend_checkpoint(p1, {"a", "x"}, 5, 1.0, 8));
    EXPECT_FALSE(state.amend_checkpoint(p2, {"a", "x"}, 5, 1.0, 8));
    EXPECT_EQ(state, before);
}

TEST(Queries, SubscriptionsCarryTheNewestTitle) {
    State state;
    apply_all(state, {make_op("a", 1, {}, OpKind::Subscribe{"s1", "Old"}),
                      make_op("b", 1, {}, OpKind::Subscribe{"s1", "New"}),
                      make_op("a", 2, {}, OpKind::Subscribe{"s2", "Gone"}),
                      make_op("a", 3, {}, OpKind::Unsubscribe{"s2"})});
    EXPECT_EQ(state.subscriptions(), (std::vector<std::pair<ShowKey, std::string>>{{"s1", "New"}}));
}

TEST(Queries, QueueShowsOneEntryPerEpisode) {
    State state;
    // Entry (b, 1) sorts first, but (a, 3) is the smaller dot of the same episode.
    apply_all(state, {make_op("a", 1, {}, OpKind::SetSaved{p2, true}),
                      make_op("a", 2, {}, OpKind::SetSaved{p2, false}),
                      make_op("a", 3, {}, OpKind::QueueAdd{p1, position({{200, "a"}})}),
                      make_op("b", 1, {}, OpKind::QueueAdd{p1, position({{100, "b"}})}),
                      make_op("b", 2, {}, OpKind::QueueAdd{p2, position({{150, "b"}})})});
    const auto entries = state.queue_entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].entry, (Dot{"b", 1}));
    EXPECT_EQ(entries[1].entry, (Dot{"b", 2}));
    EXPECT_EQ(entries[2].entry, (Dot{"a", 3}));
    // Positions sort the three entries as 100, 150, 200. p1 has two of them and is shown by its
    // smaller dot (a, 3) at 200, so it comes after p2 at 150 and not before it.
    EXPECT_EQ(state.queue(),
              (std::vector<std::pair<Dot, EpisodeKey>>{{{"b", 2}, p2}, {{"a", 3}, p1}}));

    // Once (a, 3) is removed the other entry of p1 stands for it.
    apply_all(state, {make_op("a", 4, {{"b", 2}}, OpKind::QueueRemove{{"a", 3}})});
    EXPECT_EQ(state.queue(),
              (std::vector<std::pair<Dot, EpisodeKey>>{{{"b", 1}, p1}, {{"b", 2}, p2}}));
}

TEST(Queries, EqualPositionsAreListedInDotOrder) {
    State state;
    apply_all(state, {make_op("b", 1, {}, OpKind::QueueAdd{p1, position({{5, "x"}})}),
                      make_op("a", 1, {}, OpKind::QueueAdd{p2, position({{5, "x"}})})});
    // The entry of b is applied first, so a list in order of arrival would fail here.
    const auto entries = state.queue_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].entry, (Dot{"a", 1}));
    EXPECT_EQ(entries[1].entry, (Dot{"b", 1}));
}

}  // namespace
}  // namespace quillora::sync
