#include "quillora/sync/state_undo.hpp"

#include <gtest/gtest.h>

#include "ops.hpp"

namespace quillora::sync {
namespace {
// Named too, since the test programs may be built with several sources to a unit, and the state
// tests beside this one name their episodes the same.
namespace undo {

using testing::Device;
using testing::episode;
using testing::position;

const EpisodeKey p1 = episode("s1", "p1");
const EpisodeKey p2 = episode("s1", "p2");
const EpisodeKey q1 = episode("s2", "q1");

// A state with something in every part: two shows with a setting, played and current flags,
// sessions, a saved mark, live and removed queue entries and a library setting.
struct Library {
    Device home{"home"};
    std::vector<Op> entries;

    Library() {
        home.make(OpKind::Subscribe{"s1", "One"});
        home.make(OpKind::Subscribe{"s2", "Two"});
        home.make(OpKind::SetShowSetting{"s1", ShowSetting::cleared(ShowSettingField::Pinned)});
        home.make(OpKind::SetPlayed{p1, true});
        home.make(OpKind::SetCurrent{p2, false});
        home.make(OpKind::SetSaved{q1, true});
        home.make(OpKind::Checkpoint{p2, "s", std::nullopt, true, 5000, 1.0});
        entries.push_back(home.make(OpKind::QueueAdd{p2, position({{65536, "home"}})}));
        entries.push_back(home.make(OpKind::QueueAdd{q1, position({{131072, "home"}})}));
        const Op gone = home.make(OpKind::QueueAdd{p1, position({{196608, "home"}})});
        home.make(OpKind::QueueRemove{gone.dot()});
        home.make(OpKind::SetSetting{"theme", std::string("dark")});
    }
};

// Applies `ops` in turn, each noted just before, or all noted before the first is applied (as a
// round of merges notes them); gives whether every one applied.
bool apply_noted(State& state, StateUndo& undo, const std::vector<Op>& ops, bool note_first) {
    if (note_first) {
        for (const Op& op : ops)
            undo.note(state, op);
    }
    for (const Op& op : ops) {
        if (!note_first) undo.note(state, op);
        if (!state.apply(op)) return false;
    }
    return true;
}

// Whatever a run of merges changed, restoring puts the state back as it was: each part of the
// state, new devices and new entries, the same entry changed twice, and a show's unsubscribe that
// ends episodes and queue entries made earlier in the same run.
TEST(StateUndo, RestoringPutsBackWhatTheMergesChanged) {
    const Library library;
    const auto ops_of = [&](const char* device, auto make) {
        Device other{device};
        other.state = library.home.state;
        return make(other);
    };
    const Dot p2_entry = library.entries[0].dot();
    struct Case {
        const char* what;
        std::vector<Op> ops;
    };
    const Case cases[] = {
        {"episode registers",
         ops_of("away",
                [&](Device& d) {
                    return std::vector<Op>{
                        d.make(OpKind::SetPlayed{p1, false}), d.make(OpKind::SetPlayed{p2, true}),
                        d.make(OpKind::SetCurrent{p2, true}), d.make(OpKind::SetSaved{q1, false}),
                        d.make(OpKind::SetSaved{episode("s2", "new"), true})};
                })},
        {"sessions",
         ops_of("away",
                [&](Device& d) {
                    return std::vector<Op>{
                        d.make(OpKind::Checkpoint{p2, "t", std::nullopt, true, 9000, 1.5}),
                        d.make(OpKind::Checkpoint{p2, "t", std::nullopt, false, 9500, 1.5}),
                        d.make(OpKind::Checkpoint{episode("s1", "p3"), "t", std::nullopt, true, 1,
                                                  1})};
                })},
        {"shows and settings",
         ops_of("away",
                [&](Device& d) {
                    return std::vector<Op>{
                        d.make(OpKind::Subscribe{"s1", "One again"}),
                        d.make(OpKind::Subscribe{"s3", "Three"}),
                        d.make(OpKind::SetShowSetting{
                            "s2", ShowSetting::cleared(ShowSettingField::SortOldestFirst)}),
                        d.make(OpKind::SetSetting{"theme", std::nullopt}),
                        d.make(OpKind::SetSetting{"volume", std::string("7")})};
                })},
        {"queue", ops_of("away",
                         [&](Device& d) {
                             return std::vector<Op>{
                                 d.make(OpKind::QueueMove{p2_entry, position({{1, "away"}})}),
                                 d.make(OpKind::QueueRemove{library.entries[1].dot()}),
                                 d.make(OpKind::QueueAdd{p1, position({{2, "away"}})})};
                         })},
        {"an unsubscribe after changes of its show",
         ops_of("away",
                [&](Device& d) {
                    return std::vector<Op>{
                        d.make(OpKind::SetPlayed{episode("s1", "p9"), true}),
                        d.make(OpKind::QueueAdd{episode("s1", "p9"), position({{3, "away"}})}),
                        d.make(OpKind::Unsubscribe{"s1"}),
                        d.make(OpKind::QueueAdd{p1, position({{4, "away"}})})};
                })},
    };
    for (const Case& c : cases) {
        for (const bool note_first : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.what << (note_first ? ", noted first" : ""));
            State state = library.home.state;
            StateUndo undo;
            ASSERT_TRUE(apply_noted(state, undo, c.ops, note_first));
            ASSERT_NE(state, library.home.state);
            undo.restore(state);
            EXPECT_EQ(state, library.home.state);
            EXPECT_TRUE(undo.empty());

            // After a restore the same merges give the same state again.
            State once = library.home.state;
            for (const Op& op : c.ops)
                ASSERT_TRUE(once.apply(op));
            ASSERT_TRUE(apply_noted(state, undo, c.ops, note_first));
            EXPECT_EQ(state, once);
        }
    }
}

// A device the version named with a counter of 0 keeps its entry; one it did not name loses it.
TEST(StateUndo, TheVersionGetsBackTheDevicesItNamed) {
    const Library library;
    State state = library.home.state;
    state.version.set("idle", 0);
    const State before = state;
    Device away{"away"};
    away.state = state;
    Device idle{"idle"};
    idle.state = state;
    const std::vector<Op> ops = {away.make(OpKind::SetPlayed{p2, true}),
                                 idle.make(OpKind::SetPlayed{p1, false})};
    StateUndo undo;
    ASSERT_TRUE(apply_noted(state, undo, ops, true));
    EXPECT_EQ(state.version.get("away"), 1u);
    undo.restore(state);
    EXPECT_EQ(state.version, before.version);
    EXPECT_EQ(state, before);
}

}  // namespace undo
}  // namespace
}  // namespace quillora::sync
