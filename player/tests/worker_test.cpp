// The worker's own rules, stepped turn by turn on a fake engine and a fake clock: the pause state
// table, start positions with intro and outro skips, seeks, seek settling and the lag of speed
// changes. The store is a real library.

#include "quillora/player/worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "worker_rig.hpp"

namespace quillora::player {
namespace {

using namespace std::chrono_literals;
using testing::EpisodeSpec;
using testing::must;
using testing::Rig;

TEST(Worker, PauseStateTable) {
    const struct {
        const char* state;
        std::function<void(Rig&)> setup;
        const char* engine_action;  // what TogglePause makes the engine do
        bool paused_after;
        std::optional<std::string> error;
    } cases[] = {
        // Nothing to play, or an episode that ended: nothing happens, and nothing failed.
        {"empty", [](Rig&) {}, "", true, std::nullopt},
        {"loading", [](Rig& r) { r.handle(WorkerCommand::Play{r.library.episode("a")}); },
         "loadfile", false, std::nullopt},
        {"playing", [](Rig& r) { r.play_loaded("a", "5"); }, "pause=yes", true, std::nullopt},
        {"paused",
         [](Rig& r) {
             r.play_loaded("a", "5");
             r.handle(WorkerCommand::Pause{});
         },
         "pause=no", false, std::nullopt},
        {"finished",
         [](Rig& r) {
             r.play_loaded("a", "5");
             r.turn(150ms, "60");
             r.engine->events.push_back(testing::end_of_file());
             r.turn();
         },
         "", true, std::nullopt},
        {"failed",
         [](Rig& r) {
             r.handle(WorkerCommand::Play{r.library.episode("a")});
             r.engine->events.push_back(testing::end_with_error(-13, "unrecognized file format"));
             r.turn();
         },
         "loadfile", false, std::nullopt},
        {"waiting for a device",
         [](Rig& r) {
             r.handle(WorkerCommand::Play{r.library.episode("a")});
             r.engine->events.push_back(testing::end_with_error(-14, "audio output failed"));
             r.turn();
         },
         "loadfile", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        Rig rig;
        c.setup(rig);
        rig.engine->properties.erase("pause");  // so that only the command's own writes show
        const std::size_t commands_before = rig.engine->commands.size();
        const std::size_t sets_before = rig.engine->sets.size();
        rig.handle(WorkerCommand::TogglePause{});

        std::string action;
        if (rig.engine->commands.size() > commands_before) {
            action = rig.engine->commands.back()[0];
        } else if (rig.engine->sets.size() > sets_before) {
            action = rig.engine->sets.back().first + "=" + rig.engine->sets.back().second;
        }
        EXPECT_EQ(action, c.engine_action);
        EXPECT_EQ(rig.playback().paused, c.paused_after);
        EXPECT_EQ(rig.playback().error, c.error);
    }
}

TEST(Worker, TheLoopRestsOnlyWhileNothingCanChangeWithoutACommand) {
    const struct {
        const char* state;
        std::function<void(Rig&)> setup;
        bool resting;
    } cases[] = {
        {"started, synced check still to come", [](Rig&) {}, false},
        {"nothing shown", [](Rig& r) { r.turn(); }, true},
        {"loading",
         [](Rig& r) {
             r.turn();
             r.handle(WorkerCommand::Play{r.library.episode("a")});
         },
         false},
        {"paused",
         [](Rig& r) {
             r.play_loaded("a", "5");
             r.handle(WorkerCommand::Pause{});
             r.turn(5s);
         },
         false},
        {"waiting for a device",
         [](Rig& r) {
             r.handle(WorkerCommand::Play{r.library.episode("a")});
             r.engine->events.push_back(testing::end_with_error(-14, "audio output failed"));
             r.turn(5s);
         },
         false},
        {"sleep timer set",
         [](Rig& r) {
             r.turn();
             r.handle(WorkerCommand::SetSleepTimer{SleepChoice::after_minutes(5)});
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        Rig rig;
        c.setup(rig);
        EXPECT_EQ(rig.worker().resting(), c.resting);
    }
}

TEST(Worker, EngineErrorsShowTheirTextsAndKeepThePosition) {
    Rig rig;
    rig.play_loaded("a", "12.5");
    rig.engine->events.push_back(testing::end_with_error(-13, "unrecognized file format"));
    rig.turn();
    EXPECT_EQ(rig.playback().error, "Could not play this episode: unrecognized file format");
    EXPECT_TRUE(rig.playback().paused);
    EXPECT_EQ(must(rig.library.store().resume_position(rig.library.episode("a").id)), 12500);

    // A reload after a failure starts where the episode stood.
    rig.handle(WorkerCommand::TogglePause{});
    EXPECT_EQ(rig.engine->commands.back(),
              (std::vector<std::string>{"loadfile", "https://cdn.example.com/a.mp3", "replace",
                                        "-1", "start=12.5"}));

    rig.engine->events.push_back(testing::end_with_error(-14, "audio output failed"));
    rig.turn();
    EXPECT_EQ(rig.playback().error, "No audio output device");
}

TEST(Worker, AStreamThatEndsWellBeforeItsDurationWasLost) {
    const struct {
        const char* what;
        bool downloaded;
        const char* last_position;
        bool lost;
    } cases[] = {
        {"stream at 5 s of 60 s", false, "5", true},
        {"stream within its tolerance of the end", false, "50.5", false},
        {"download at 5 s of 60 s", true, "5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        if (c.downloaded) {
            const auto file = rig.library.dir() / "a.mp3";
            testing::write_wav(file, 1.0);
            rig.library.downloaded("a", file);
        }
        rig.play_loaded("a", c.last_position, "60");
        rig.engine->events.push_back(testing::end_of_file());
        rig.turn();
        EXPECT_EQ(rig.playback().finished, !c.lost);
        EXPECT_EQ(rig.playback().error,
                  c.lost ? std::optional<std::string>(
                               "Could not play this episode: the stream ended early")
                         : std::nullopt);
        EXPECT_EQ(must(rig.library.store().is_played(rig.library.episode("a").id)), !c.lost);
    }
}

TEST(Worker, ADeviceListChangeReloadsAnEpisodeWaitingForADevice) {
    Rig rig;
    rig.engine->observes_devices = true;
    rig.engine->properties["audio-device-list"] = "[]";
    rig.handle(WorkerCommand::Play{rig.library.episode("a")});
    rig.engine->events.push_back(testing::end_with_error(-14, "audio output failed"));
    rig.turn();
    const std::size_t loads = rig.engine->commands_named("loadfile").size();

    // A notice without a change does nothing; a new device reloads.
    rig.engine->events.push_back(testing::device_list_changed());
    rig.turn();
    EXPECT_EQ(rig.engine->commands_named("loadfile").size(), loads);
    rig.engine->properties["audio-device-list"] = "[{\"name\":\"speakers\"}]";
    rig.engine->events.push_back(testing::device_list_changed());
    rig.turn();
    EXPECT_EQ(rig.engine->commands_named("loadfile").size(), loads + 1);
    EXPECT_TRUE(rig.playback().loading);
}

TEST(Worker, AnEndOfFileOfAFileThatNeverLoadedIsIgnored) {
    Rig rig;
    rig.handle(WorkerCommand::Play{rig.library.episode("a")});
    rig.engine->events.push_back(testing::end_of_file());
    rig.turn();
    EXPECT_FALSE(rig.playback().finished);
    EXPECT_FALSE(must(rig.library.store().is_played(rig.library.episode("a").id)));
}

TEST(StartPlan, IntroAndOutroArithmetic) {
    const struct {
        const char* what;
        std::optional<std::uint64_t> resume;
        std::uint32_t intro, outro;
        std::optional<std::uint64_t> duration;
        StartPlan plan;
    } cases[] = {
        {"resuming skips no intro", 600000, 30, 0, 3600000, {600000, 0, 0}},
        {"intro from the start", std::nullopt, 30, 0, 3600000, {30000, 0, 0}},
        {"skips that do not fit are dropped", std::nullopt, 30, 20, 40000, {0, 0, 0}},
        {"skips exactly the length are dropped", std::nullopt, 30, 10, 40000, {0, 0, 0}},
        {"outro only", std::nullopt, 0, 20, 120000, {0, 0, 20000}},
        {"no duration defers the intro", std::nullopt, 30, 20, std::nullopt, {0, 30000, 20000}},
        {"resuming keeps the outro", 5000, 30, 20, 120000, {5000, 0, 20000}},
        {"largest lengths",
         std::nullopt,
         UINT32_MAX,
         UINT32_MAX,
         std::nullopt,
         {0, UINT32_MAX * 1000ull, UINT32_MAX * 1000ull}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plan_start(c.resume, c.intro, c.outro, c.duration), c.plan) << c.what;
    }
}

TEST(Worker, LoadStartsFromTheStoredPositionOrTheSkips) {
    Rig rig({{"a", "https://cdn.example.com/a.mp3", 40000},
             {"b", "https://cdn.example.com/b.mp3", std::nullopt}});
    core::Store& store = rig.library.store();
    core::ShowSettings settings = must(store.show_settings(rig.library.show()));
    settings.skip_intro_seconds = 30;
    settings.skip_outro_seconds = 20;
    must(store.set_show_settings(rig.library.show(), settings));
    const auto start_of_last_load = [&] { return rig.engine->commands.back().back(); };

    // Played: from the beginning; both skips dropped as 50 s do not fit in 40 s.
    const core::Episode a = rig.library.episode("a");
    must(store.save_checkpoint(a.id, "earlier", 20000, 1.0));
    must(store.set_played(a.id, true));
    rig.handle(WorkerCommand::Play{a});
    EXPECT_EQ(start_of_last_load(), "start=0");

    // No duration: from 0, and the intro once the engine tells a duration that leaves room.
    rig.handle(WorkerCommand::Play{rig.library.episode("b")});
    EXPECT_EQ(start_of_last_load(), "start=0");
    rig.engine->properties["duration"] = "100";
    rig.engine->events.push_back(testing::file_loaded());
    rig.turn();
    EXPECT_EQ(rig.engine->commands.back(),
              (std::vector<std::string>{"seek", "30", "absolute+exact"}));
    EXPECT_EQ(rig.playback().position_ms, 30000u);
    EXPECT_EQ(rig.playback().seek_count, 0u);  // the intro skip is no seek of the user's

    // The engine's duration leaves no room for both skips: no intro skip.
    rig.handle(WorkerCommand::Play{rig.library.episode("b")});
    rig.engine->properties["duration"] = "45";
    rig.engine->events.push_back(testing::file_loaded());
    const std::size_t seeks = rig.engine->commands_named("seek").size();
    rig.turn(150ms, "0");
    EXPECT_EQ(rig.engine->commands_named("seek").size(), seeks);
}

TEST(Worker, AHandoffStartsAtTheLargerOfItsPositionAndTheStoredOne) {
    const struct {
        std::uint64_t handoff;
        const char* start;
    } cases[] = {{120000, "start=300"}, {400000, "start=400"}};
    for (const auto& c : cases) {
        Rig rig;
        const core::Episode a = rig.library.episode("a");
        must(rig.library.store().save_checkpoint(a.id, "earlier", 300000, 1.0));
        rig.handle(WorkerCommand::PlayFrom{a, c.handoff, 1.5});
        EXPECT_EQ(rig.engine->commands.back().back(), c.start);
        EXPECT_EQ(rig.engine->sets_of("speed").back(), "1.5");
    }
}

TEST(Worker, TheOutroIsSkippedAtItsStart) {
    Rig rig;
    core::ShowSettings settings = must(rig.library.store().show_settings(rig.library.show()));
    settings.skip_outro_seconds = 20;
    must(rig.library.store().set_show_settings(rig.library.show(), settings));
    rig.play_loaded("a", "30", "60");
    rig.turn(150ms, "39.9");
    EXPECT_FALSE(rig.playback().finished);
    rig.turn(150ms, "40");
    EXPECT_TRUE(rig.playback().finished);
    EXPECT_EQ(rig.engine->commands.back(), (std::vector<std::string>{"stop"}));
    EXPECT_EQ(rig.playback().position_ms, 60000u);
    EXPECT_TRUE(must(rig.library.store().is_played(rig.library.episode("a").id)));
}

TEST(Worker, SeeksStayWithinTheEpisode) {
    const struct {
        const char* what;
        WorkerCommand command;
        std::optional<std::string> sent;  // the seek's position text; none: no seek
        std::uint64_t position_ms;
    } cases[] = {
        {"back past the start", {WorkerCommand::SeekBy{-15}}, "0", 0},
        {"forward", {WorkerCommand::SeekBy{30}}, "35", 35000},
        {"fractions", {WorkerCommand::SeekBy{0.1}}, "5.1", 5100},
        {"past the end", {WorkerCommand::SeekTo{90000}}, "60", 60000},
        {"to the same place", {WorkerCommand::SeekTo{5000}}, std::nullopt, 5000},
        {"beyond the signed range", {WorkerCommand::SeekBy{1e300}}, "60", 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.play_loaded("a", "5", "60");
        const std::size_t seeks = rig.engine->commands_named("seek").size();
        rig.worker().handle(c.command);
        const auto sent = rig.engine->commands_named("seek");
        if (c.sent) {
            ASSERT_EQ(sent.size(), seeks + 1);
            EXPECT_EQ(sent.back()[1], *c.sent);
        } else {
            EXPECT_EQ(sent.size(), seeks);
        }
        EXPECT_EQ(rig.playback().position_ms, c.position_ms);
        // Every seek saves where it went.
        const auto stored = must(rig.library.store().resume_position(rig.library.episode("a").id));
        EXPECT_EQ(stored, c.sent ? std::optional<std::int64_t>(c.position_ms) : std::nullopt);
    }
}

// The normal end of an episode is no failure: seeks and a toggle after it do nothing, and the
// snapshot carries no error for the window to show.
TEST(Worker, AfterTheEndSeeksAndTogglesDoNothingAndFailNothing) {
    Rig rig;
    rig.play_loaded("a", "5");
    rig.turn(150ms, "60");
    rig.engine->events.push_back(testing::end_of_file());
    rig.turn();
    ASSERT_TRUE(rig.playback().finished);
    const std::size_t commands = rig.engine->commands.size();
    for (const WorkerCommand& command :
         {WorkerCommand{WorkerCommand::SeekBy{-15}}, WorkerCommand{WorkerCommand::SeekBy{30}},
          WorkerCommand{WorkerCommand::SeekTo{1000}},
          WorkerCommand{WorkerCommand::TogglePause{}}}) {
        rig.handle(command);
        EXPECT_EQ(rig.playback().error, std::nullopt);
        EXPECT_TRUE(rig.playback().finished);
    }
    EXPECT_EQ(rig.engine->commands.size(), commands);
}

TEST(Worker, SeeksWhileNothingIsLoadedMoveTheStoredPosition) {
    Rig rig;
    // With nothing to seek in, nothing happens, and nothing failed.
    rig.handle(WorkerCommand::SeekBy{10});
    EXPECT_EQ(rig.playback().error, std::nullopt);

    rig.handle(WorkerCommand::Play{rig.library.episode("a")});
    rig.engine->events.push_back(testing::end_with_error(-13, "unrecognized file format"));
    rig.turn();
    const std::size_t commands = rig.engine->commands.size();
    rig.handle(WorkerCommand::SeekTo{42000});
    rig.handle(WorkerCommand::SeekBy{-2.5});
    EXPECT_EQ(rig.engine->commands.size(), commands);
    EXPECT_EQ(rig.playback().position_ms, 39500u);
    EXPECT_EQ(rig.playback().seek_count, 2u);
    EXPECT_EQ(must(rig.library.store().resume_position(rig.library.episode("a").id)), 39500);
    rig.handle(WorkerCommand::TogglePause{});
    EXPECT_EQ(rig.engine->commands.back().back(), "start=39.5");
}

TEST(Worker, ReadingsRightAfterASeekAreIgnoredUntilTheySettle) {
    const struct {
        std::chrono::milliseconds after;
        const char* reading;
        std::uint64_t published;
    } cases[] = {
        {1000ms, "12", 60000},    // from before the seek
        {3500ms, "12", 12000},    // too long after it to be one
        {1000ms, "60.7", 60700},  // close to the target
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.play_loaded("a", "5", "600");
        rig.handle(WorkerCommand::SeekTo{60000});
        rig.turn(c.after, c.reading);
        EXPECT_EQ(rig.playback().position_ms, c.published) << c.reading;
    }
}

TEST(Worker, ASpeedChangeMeasuresTheEnginesLag) {
    Rig rig;
    rig.play_loaded("a", "10", "600");
    rig.handle(WorkerCommand::SetSpeed{1.5});
    EXPECT_EQ(rig.engine->sets_of("speed").back(), "1.5");
    EXPECT_EQ(must(rig.library.store().default_speed()), 1.5);

    // 0.2 s later the engine trails the 1.0-speed prediction by 0.09 s: a sample of
    // 0.2 + 0.09 / 0.5 = 0.38 s; the published position is the prediction meanwhile.
    rig.turn(200ms, "10.11");
    EXPECT_EQ(rig.playback().position_ms, 10200u);
    EXPECT_TRUE(rig.worker().lag_samples().empty());
    rig.turn(100ms, "10.5");  // caught up: the measurement ends
    ASSERT_EQ(rig.worker().lag_samples().size(), 1u);
    EXPECT_NEAR(rig.worker().lag_samples().front(), 0.38, 1e-9);
    EXPECT_EQ(rig.playback().position_ms, 10500u);
}

TEST(Worker, LagMedianAndBounds) {
    EXPECT_EQ(upper_median({0.31, 0.28, 0.35, 0.30}), 0.31);
    EXPECT_EQ(upper_median({0.5}), 0.5);
    EXPECT_EQ(upper_median({}), std::nullopt);
    const struct {
        std::deque<double> samples;
        double lag;
    } cases[] = {{{}, 0.6}, {{0.3, 0.45}, 0.5}, {{0.04}, 0.2}, {{1.8}, 1.0}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(speed_change_lag(c.samples), c.lag);
}

TEST(Worker, SpeechLevellingFollowsTheSwitches) {
    Rig rig;
    rig.play_loaded("a");
    EXPECT_TRUE(rig.engine->sets_of("af").empty()) << "never set while already empty";
    core::Store& store = rig.library.store();
    must(store.set_setting_flag(core::setting_keys::level_speech, true));
    rig.handle(WorkerCommand::AudioSettingsChanged{});
    must(store.set_setting_flag(core::setting_keys::level_speech, false));
    rig.handle(WorkerCommand::AudioSettingsChanged{});
    rig.handle(WorkerCommand::AudioSettingsChanged{});
    EXPECT_EQ(rig.engine->sets_of("af"),
              (std::vector<std::string>{std::string(kSpeechLevelFilter), ""}));
}

TEST(Worker, TheMeasuredDurationIsStoredOncePerLoad) {
    Rig rig;
    rig.play_loaded("a", "0", "61.5");
    EXPECT_EQ(rig.playback().duration_ms, 61500u);
    EXPECT_EQ(rig.library.episode("a").duration_ms, 61500);
    rig.engine->properties["duration"] = "0";  // a stream that tells none
    rig.turn();
    EXPECT_EQ(rig.playback().duration_ms, 61500u);
}

TEST(Worker, CheckpointsAreWrittenEverySecondWhilePlaying) {
    Rig rig;
    const std::string a = rig.library.episode("a").id;
    rig.play_loaded("a", "1");
    rig.turn(500ms, "1.5");
    EXPECT_EQ(must(rig.library.store().resume_position(a)), std::nullopt);
    rig.turn(600ms, "2.1");
    EXPECT_EQ(must(rig.library.store().resume_position(a)), 2100);
    rig.handle(WorkerCommand::Pause{});  // saves where it paused
    rig.turn(5000ms, "2.2");
    EXPECT_EQ(must(rig.library.store().resume_position(a)), 2100);
}

// What playing writes to the library is counted in the published state once it is stored, so that
// the lists that show it are read again: the unplayed mark at the start, and the first position of
// each session, which makes an archived episode current. Later positions of the session are not.
TEST(Worker, TheWritesThatTheListsShowAreCountedOnceStored) {
    Rig rig;
    core::Store& store = rig.library.store();
    const std::string a = rig.library.episode("a").id;
    must(store.set_played(a, true));
    must(store.set_episode_current(a, false));
    const std::uint64_t before = rig.playback().library_writes;
    rig.play_loaded("a", "1");
    EXPECT_EQ(rig.playback().library_writes, before + 1);
    EXPECT_FALSE(must(store.is_played(a)));
    rig.turn(1100ms, "2.1");
    EXPECT_EQ(rig.playback().library_writes, before + 2);
    EXPECT_EQ(rig.library.episode("a").current, true);
    EXPECT_EQ(must(store.resume_position(a)), 2100);
    rig.turn(1100ms, "3.2");
    rig.handle(WorkerCommand::Pause{});
    rig.turn();
    EXPECT_EQ(must(store.resume_position(a)), 3200);
    EXPECT_EQ(rig.playback().library_writes, before + 2);
}

// In a synced library the unplayed mark at the start ends the episode's listening sessions, and
// the library's position row with them: a resumed episode's row is stored again with the mark, so
// it never leaves the episodes in progress, and the merged state holds the new session. An
// episode without a position gets none before its first periodic save, as without sync.
TEST(Worker, ASyncedEpisodeResumedKeepsItsPositionThroughTheUnplayedMark) {
    Rig rig;
    rig.enroll();
    core::Store& store = rig.library.store();
    const std::string a = rig.library.episode("a").id;
    const std::string b = rig.library.episode("b").id;
    must(store.save_checkpoint(a, "heard-before", 120'000, 1.0));
    const auto in_progress = [&](const std::string& id) {
        const auto listed = must(store.continue_listening(10));
        return std::any_of(listed.begin(), listed.end(),
                           [&](const core::Episode& e) { return e.id == id; });
    };
    rig.play_loaded("a", "120");
    EXPECT_EQ(must(store.resume_position(a)), 120'000);
    EXPECT_TRUE(in_progress(a));
    const auto key = *must(store.episode_sync_key(a));
    const auto sessions = must(store.load_sync_state()).resume_choices(key);
    ASSERT_EQ(sessions.size(), 1U);
    EXPECT_EQ(sessions.front().position_ms, 120'000U);
    EXPECT_NE(sessions.front().session, "heard-before");

    rig.play_loaded("b");
    EXPECT_EQ(must(store.resume_position(b)), std::nullopt);
    EXPECT_TRUE(in_progress(a)) << "the episode replaced keeps its place";
}

// A session whose first position is stored before the engine has moved from the start (a slow
// start on a busy machine): the episode is in progress only from the next position, which is
// counted then, so the lists do not keep showing it unheard.
TEST(Worker, TheFirstPositionPastTheStartIsCountedWhenTheSessionBeganAtIt) {
    Rig rig;
    core::Store& store = rig.library.store();
    const std::string a = rig.library.episode("a").id;
    const auto in_progress = [&] {
        const auto listed = must(store.continue_listening(10));
        return std::any_of(listed.begin(), listed.end(),
                           [&](const core::Episode& e) { return e.id == a; });
    };
    rig.play_loaded("a", "0");
    const std::uint64_t started = rig.playback().library_writes;
    rig.turn(1100ms, "0");
    EXPECT_EQ(must(store.resume_position(a)), 0);
    EXPECT_EQ(rig.playback().library_writes, started + 1) << "the session's first position";
    EXPECT_FALSE(in_progress());
    rig.turn(1100ms, "1.1");
    EXPECT_EQ(rig.playback().library_writes, started + 2) << "past the start";
    EXPECT_TRUE(in_progress());
    rig.turn(1100ms, "2.2");
    EXPECT_EQ(rig.playback().library_writes, started + 2) << "later positions are not counted";
    // Back to the start and on again: out of the episodes in progress and back in.
    rig.handle(WorkerCommand::SeekTo{0});
    EXPECT_EQ(rig.playback().library_writes, started + 3);
    EXPECT_FALSE(in_progress());
    rig.turn(1100ms, "0.5");
    EXPECT_EQ(must(store.resume_position(a)), 500);
    EXPECT_EQ(rig.playback().library_writes, started + 4);
    EXPECT_TRUE(in_progress());
}

}  // namespace
}  // namespace quillora::player
