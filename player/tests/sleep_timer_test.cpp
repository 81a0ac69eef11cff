// The sleep timer: its choices and labels, and the timer in the worker stepped on a fake clock
// and a fake engine over a real library: the countdown, the fade, the stop with the seek back,
// the re-arm, the cancelled fade, and the ends of episodes and chapters.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "quillora/core/sqlite/sqlite.hpp"
#include "quillora/player/player.hpp"
#include "quillora/player/sleep.hpp"
#include "worker_rig.hpp"

namespace quillora::player {
namespace {

using namespace std::chrono_literals;
using testing::must;
using testing::Rig;
using C = WorkerCommand;

// With chapters the list gains one entry, end of chapter, placed before end of episode; the minute
// lengths are the same either way.
TEST(SleepChoices, OrderCycleAndLabels) {
    const auto m = SleepChoice::after_minutes;
    EXPECT_EQ(sleep::sleep_choices(false),
              (std::vector<SleepChoice>{m(5), m(10), m(15), m(30), m(45), m(60),
                                        SleepChoice::end_of_episode()}));
    EXPECT_EQ(
        sleep::sleep_choices(true),
        (std::vector<SleepChoice>{m(5), m(10), m(15), m(30), m(45), m(60),
                                  SleepChoice::end_of_chapter(), SleepChoice::end_of_episode()}));

    // Each row gives the current choice, whether the episode has chapters, and the expected
    // successor. No value stands for no timer, so the cycle starts from it at 5 minutes and
    // returns to it after end of episode. The chapters flag decides what follows 60 minutes.
    const struct {
        std::optional<SleepChoice> current;
        bool chapters;
        std::optional<SleepChoice> next;
    } cycle[] = {
        {std::nullopt, false, m(5)},
        {m(5), false, m(10)},
        {m(60), true, SleepChoice::end_of_chapter()},
        {m(60), false, SleepChoice::end_of_episode()},
        {SleepChoice::end_of_chapter(), true, SleepChoice::end_of_episode()},
        {SleepChoice::end_of_episode(), true, std::nullopt},
        // Not in the cycle: back to the start.
        {SleepChoice::end_of_chapter(), false, m(5)},
        {m(20), false, m(5)},
    };
    for (const auto& c : cycle)
        EXPECT_EQ(sleep::next_sleep_choice(c.current, c.chapters), c.next);

    EXPECT_EQ(sleep::sleep_choice_label(m(45)), "45 minutes");
    EXPECT_EQ(sleep::sleep_choice_label(SleepChoice::end_of_episode()), "End of episode");
    EXPECT_EQ(sleep::sleep_choice_label(SleepChoice::end_of_chapter()), "End of chapter");

    // This check takes no chapters flag, so end of chapter counts as offered whatever is playing.
    EXPECT_TRUE(sleep::is_offered(m(60)));
    EXPECT_FALSE(sleep::is_offered(m(20)));
    EXPECT_TRUE(sleep::is_offered(SleepChoice::end_of_chapter()));
}

// Gives no value both when no timer is set and when the timer has no countdown, as with end of
// chapter. A test that must tell the two apart has to look at `sleep` itself.
std::optional<std::uint64_t> remaining(const Rig& rig) {
    return rig.playback().sleep ? rig.playback().sleep->remaining_ms : std::nullopt;
}

// The volume as the text last sent to the engine, or an empty string if none was sent.
std::string last_volume(const Rig& rig) {
    const auto volumes = rig.engine->sets_of("volume");
    return volumes.empty() ? std::string() : volumes.back();
}

// Plays episode "a" with a five-minute timer and runs it to 10 s before its end, with the engine
// at 290 s: the fade begins there.
void run_to_fade(Rig& rig) {
    rig.play_loaded("a", "0", "600");
    rig.handle(C::SetSleepTimer{SleepChoice::after_minutes(5)});
    // The two turns add up to 150 + 289850 = 290000 ms, which leaves 10000 of the 300000 ms. The
    // engine position moves in step, so the fade starts at 290 s.
    rig.turn(150ms, "0.15");
    rig.turn(289'850ms, "290");
    // A failed ASSERT returns from this helper alone; the calling test still goes on with its own
    // checks.
    ASSERT_TRUE(rig.playback().sleep);
    ASSERT_TRUE(rig.playback().sleep->fading);
    ASSERT_EQ(remaining(rig), 10'000u);
}

TEST(SleepTimer, CountsOnlyWhilePlaying) {
    Rig rig;
    rig.play_loaded("a", "1");
    // Pausing has to come before setting the timer, because a pause command turns off a timer that
    // is already set.
    rig.handle(C::Pause{});
    rig.handle(C::SetSleepTimer{SleepChoice::after_minutes(5)});
    // Ten turns of 30 s make 300 s, the whole length of the timer, so a countdown that ran during
    // the pause would have reached zero here.
    for (int i = 0; i < 10; ++i)
        rig.turn(30s);
    EXPECT_EQ(remaining(rig), 300'000u);
    EXPECT_FALSE(rig.playback().sleep->fading);

    rig.handle(C::TogglePause{});
    // 300000 - 1500 = 298500 ms: the countdown takes off the clock time of the turn once playback
    // runs.
    rig.turn(1500ms, "2.5");
    EXPECT_EQ(remaining(rig), 298'500u);
    EXPECT_EQ(rig.playback().sleep->choice, SleepChoice::after_minutes(5));

    rig.handle(C::SetSleepTimer{std::nullopt});
    EXPECT_EQ(rig.playback().sleep, std::nullopt);
}

TEST(SleepTimer, FadesThenPausesAndPutsThePositionBackToWhereTheFadeBegan) {
    Rig rig;
    run_to_fade(rig);
    EXPECT_EQ(last_volume(rig), "100");

    // The volume follows the share of the fade that is left: 10000 - 2500 = 7500 of 10000 ms gives
    // 75.
    rig.turn(2500ms, "292.5");
    EXPECT_EQ(last_volume(rig), "75");
    // The checkpoints of a fading timer keep where the fade began.
    EXPECT_EQ(must(rig.library.store().resume_position(rig.library.episode("a").id)), 290'000);
}

TEST(SleepTimer, StopsAtZero) {
    Rig rig;
    run_to_fade(rig);
    // Stops short of the end to see the fade at work: 2500 of 10000 ms left gives 25. The next
    // turn uses up exactly those 2500 ms and fires the timer.
    rig.turn(7500ms, "297.5");
    EXPECT_EQ(last_volume(rig), "25");
    rig.turn(2500ms, "300");

    EXPECT_EQ(rig.playback().sleep, std::nullopt);
    EXPECT_TRUE(rig.playback().paused);
    EXPECT_EQ(rig.engine->properties["pause"], "yes");
    // The volume is back at full after the stop, so a later resume is not silent.
    EXPECT_EQ(last_volume(rig), "100");
    // The engine takes the seek target in seconds, while the playback state and the store hold the
    // same place as 290000 ms.
    EXPECT_EQ(rig.engine->commands.back(),
              (std::vector<std::string>{"seek", "290", "absolute+exact"}));
    EXPECT_EQ(rig.playback().position_ms, 290'000u);
    EXPECT_EQ(must(rig.library.store().resume_position(rig.library.episode("a").id)), 290'000);

    // While paused the engine's own reading does not move the position the timer left.
    rig.turn(150ms, "300");
    EXPECT_EQ(rig.playback().position_ms, 290'000u);
}

// During a fade the toggle means "still listening" and does not pause. The five minutes are added
// to what was left: 7500 + 300000 = 307500 ms, and the choice stays as it was.
TEST(SleepTimer, ToggleDuringTheFadeKeepsPlayingWithFiveMoreMinutes) {
    Rig rig;
    run_to_fade(rig);
    rig.turn(2500ms, "292.5");
    rig.handle(C::TogglePause{});
    EXPECT_FALSE(rig.playback().paused);
    EXPECT_EQ(rig.engine->properties["pause"], "no");
    EXPECT_EQ(last_volume(rig), "100");
    EXPECT_FALSE(rig.playback().sleep->fading);
    EXPECT_EQ(remaining(rig), 307'500u);
    EXPECT_EQ(rig.playback().sleep->choice, SleepChoice::after_minutes(5));
}

TEST(SleepTimer, SeekingBackBeforeTheFadeEndsItAndPauseTurnsTheTimerOff) {
    Rig rig;
    run_to_fade(rig);
    // A seek is a sign of life too: the fade ends with more time.
    rig.handle(C::SeekTo{100'000});
    EXPECT_EQ(last_volume(rig), "100");
    EXPECT_FALSE(rig.playback().sleep->fading);
    // No time passed since the fade began, so the full 10000 ms are still there: 10000 + 300000 =
    // 310000.
    EXPECT_EQ(remaining(rig), 310'000u);

    // Unlike the toggle, an explicit pause drops the timer instead of extending it.
    rig.handle(C::Pause{});
    EXPECT_EQ(rig.playback().sleep, std::nullopt);
}

TEST(SleepTimer, ResumingWithinTwoMinutesArmsTheSameTimerAgain) {
    // The two waits lie on either side of the two-minute limit.
    const struct {
        std::chrono::seconds after;
        bool armed;
    } cases[] = {{90s, true}, {150s, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after.count());
        Rig rig;
        run_to_fade(rig);
        // Uses up the 10 s left in the fade, so the timer fires and pauses playback.
        rig.turn(10s, "300");
        ASSERT_TRUE(rig.playback().paused);
        rig.turn(c.after);
        rig.handle(C::TogglePause{});
        EXPECT_FALSE(rig.playback().paused);
        EXPECT_EQ(rig.playback().sleep.has_value(), c.armed);
        if (c.armed) {
            // The timer starts again with its full length, not with the zero it ended on.
            EXPECT_EQ(remaining(rig), 300'000u);
        }
    }
}

TEST(SleepTimer, EndOfEpisodeStopsWithoutFadeAndLoadsNothingMore) {
    const struct {
        const char* what;
        std::optional<SleepChoice> choice;
        bool next_loads;
    } cases[] = {
        {"end of episode", SleepChoice::end_of_episode(), false},
        {"end of chapter without chapters", SleepChoice::end_of_chapter(), false},
        {"a minutes timer runs on", SleepChoice::after_minutes(30), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // Something must be queued after "a", or a load that was held back would look the same as
        // having nothing to load.
        must(rig.library.store().enqueue(rig.library.episode("b").id));
        rig.play_loaded("a", "0", "60");
        rig.handle(C::SetSleepTimer{c.choice});
        // At 0.1 s before the end there is still no fade, as these timers wait for the engine's
        // end of file event. The 30-minute timer is simply far from its last 10 s.
        rig.turn(150ms, "59.9");
        EXPECT_FALSE(rig.playback().sleep->fading);
        // The event is queued before the turn so that this turn handles it.
        rig.engine->events.push_back(testing::end_of_file());
        rig.turn(150ms, "60");

        const bool loaded_b = rig.playback().episode_id == rig.library.episode("b").id;
        EXPECT_EQ(loaded_b, c.next_loads);
        EXPECT_EQ(rig.playback().sleep_stopped, !c.next_loads);
        EXPECT_EQ(rig.playback().sleep.has_value(), c.next_loads);
        // No volume was sent at all, not even a reset to full.
        EXPECT_TRUE(rig.engine->sets_of("volume").empty());
    }
}

TEST(SleepTimer, EndOfChapterFadesOutTheChapterAndFollowsSeeks) {
    Rig rig;
    const std::string episode = rig.library.episode("a").id;
    {
        // The chapters are written over a separate connection, whose scope ends before the episode
        // is loaded. They start at 0, 100, 200 and 250 s of a 300 s file.
        auto db = must(
            core::sqlite::Connection::open(rig.library.path().string(), SQLITE_OPEN_READWRITE));
        must(db.execute(
            "INSERT INTO episode_chapters (episode_id, source, origin, chapters_json) VALUES "
            "(?1, 'file', 'probe', '[{\"start_ms\":0,\"title\":\"A\",\"source\":\"file\"},"
            "{\"start_ms\":100000,\"title\":\"B\",\"source\":\"file\"},"
            "{\"start_ms\":200000,\"title\":\"C\",\"source\":\"file\"},"
            "{\"start_ms\":250000,\"title\":\"D\",\"source\":\"file\"}]')",
            episode));
    }
    rig.play_loaded("a", "50", "300");
    rig.handle(C::SetSleepTimer{SleepChoice::end_of_chapter()});
    // The end depends on the playing position, so there is no countdown to show.
    EXPECT_EQ(rig.playback().sleep->remaining_ms, std::nullopt);
    EXPECT_FALSE(rig.playback().sleep->fading);

    // A seek into the next chapter moves the end along.
    rig.handle(C::SeekTo{150'000});
    rig.turn(150ms, "150");
    // Chapter B ends at 200 s. At 185 s there are 15 s left, too many for the fade; at 192 s the
    // remaining 8 of 10 s give volume 80. The clock moves just 150 ms per turn, so the position
    // drives this fade.
    rig.turn(150ms, "185");
    EXPECT_FALSE(rig.playback().sleep->fading);
    rig.turn(150ms, "192");
    EXPECT_TRUE(rig.playback().sleep->fading);
    EXPECT_EQ(last_volume(rig), "80");
    // Passing 200 s fires the timer. Playback goes back to 192 s, where the fade was first seen,
    // not to 190 s.
    rig.turn(150ms, "200.1");
    EXPECT_EQ(rig.playback().sleep, std::nullopt);
    EXPECT_TRUE(rig.playback().paused);
    EXPECT_EQ(rig.playback().position_ms, 192'000u);

    // Resumed soon: armed for the end of the chapter in which it fired, which the listener hears
    // from the start of the fade on.
    rig.handle(C::TogglePause{});
    // The position is again 8 s before the end of B, but the timer fired inside C and now aims at
    // 250 s. So 239 s, with 11 s left, has no fade and 241 s, with 9 s left, does.
    rig.turn(150ms, "192");
    ASSERT_TRUE(rig.playback().sleep);
    rig.turn(150ms, "239");
    EXPECT_FALSE(rig.playback().sleep->fading);
    rig.turn(150ms, "241");
    EXPECT_TRUE(rig.playback().sleep->fading);

    // In the last chapter the timer waits for the end of the file, without a fade.
    rig.handle(C::SetSleepTimer{SleepChoice::end_of_chapter()});
    EXPECT_EQ(last_volume(rig), "100");
    rig.handle(C::SeekTo{260'000});
    rig.turn(150ms, "260");
    // One second before the end of D, well inside what would be the fade of an earlier chapter.
    rig.turn(150ms, "299");
    EXPECT_FALSE(rig.playback().sleep->fading);
    rig.engine->events.push_back(testing::end_of_file());
    rig.turn(150ms, "300");
    EXPECT_TRUE(rig.playback().sleep_stopped);
}

TEST(SleepTimer, ThePlayerRefusesUnofferedLengths) {
    testing::Library library(
        std::vector<testing::EpisodeSpec>{{"a", "https://cdn.example.com/a.mp3"}});
    // This test goes through the public player rather than the rig; the null audio output means no
    // sound device is needed.
    auto player = Player::with_options(library.path().string(), nullptr, {{"ao", "null"}});
    ASSERT_TRUE(player) << player.error().to_string();
    const auto refused = player->set_sleep_timer(SleepChoice::after_minutes(20));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "unsupported sleep timer length");
    EXPECT_TRUE(player->set_sleep_timer(SleepChoice::end_of_chapter()));
    EXPECT_TRUE(player->set_sleep_timer(SleepChoice::end_of_episode()));
    EXPECT_TRUE(player->set_sleep_timer(std::nullopt));
    ASSERT_TRUE(player->set_sleep_timer(SleepChoice::after_minutes(15)));
    // The state is published some time after the call returns, hence the polling. The exact value
    // can be awaited because nothing is playing, so 15 minutes stay at 900000 ms.
    EXPECT_TRUE(testing::eventually([&] {
        const auto sleep = player->snapshot().sleep;
        return sleep && sleep->remaining_ms == 900'000u;
    }));
}

}  // namespace
}  // namespace quillora::player
