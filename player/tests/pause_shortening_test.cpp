// Pause shortening: the plan's arithmetic against worked numbers, the worker's analysis states
// and speed switches on a fake engine (with real analyses of WAV files), and real playback
// through a file with known gaps on the null output.

#include <gtest/gtest.h>

#include "quillora/player/gap_speed.hpp"
#include "quillora/player/mpv.hpp"
#include "quillora/player/player.hpp"
#include "worker_rig.hpp"

namespace quillora::player {
namespace {

using namespace std::chrono_literals;
using pauses::Gap;
using testing::AudioSegment;
using testing::must;
using testing::Rig;
using C = WorkerCommand;

// The analysis thread runs below the priority of playback and the window, so on a busy machine it
// can wait long for a core: the tests give it a minute to end.
constexpr auto kAnalysisLimit = 60s;

TEST(GapSpeed, WorkedNumbers) {
    const struct {
        const char* what;
        Gap gap;
        double user_speed;
        std::deque<double> lag_samples;
        std::optional<GapWindow> window;
    } cases[] = {
        {"2 s gap, no lag sample: 1.05 is too little", {10, 12}, 1, {}, std::nullopt},
        {"4 s gap, no lag sample: capped at 3", {10, 14}, 1, {}, GapWindow{10.3, 11.85, 3.0}},
        {"4 s gap at speed 2",
         {10, 14},
         2,
         {},
         GapWindow{10.3, 13.65 - (3.35 - 1.44), 3.35 / 1.2 - 1.2}},
        {"lags 0.1 and 0.12 count as 0.2",
         {10, 12},
         1,
         {0.1, 0.12},
         GapWindow{10.3, 11.65 - 3.0 * 0.2, 3.0}},
        {"a lag of 1.4 counts as 1.0", {10, 14}, 1, {1.4}, GapWindow{10.3, 13.65 - 2.15, 2.15}},
        {"an empty gap", {10, 10}, 1, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto window = gap_window(c.gap, c.user_speed, speed_change_lag(c.lag_samples));
        ASSERT_EQ(window.has_value(), c.window.has_value());
        if (!window) continue;
        EXPECT_NEAR(window->start, c.window->start, 1e-9);
        EXPECT_NEAR(window->end, c.window->end, 1e-9);
        EXPECT_NEAR(window->factor, c.window->factor, 1e-9);
    }
    // At speed 2 the engine plays the window at about 3.18.
    EXPECT_NEAR(2 * gap_window({10, 14}, 2, 0.6)->factor, 3.18, 0.01);
}

TEST(GapSpeed, FactorAndSwitchPointsAlongAList) {
    const std::vector<Gap> gaps = {{1, 2}, {10, 14}, {20, 21}, {30, 40}};
    const struct {
        double position;
        double factor;
        std::optional<double> next_switch;
    } cases[] = {
        {0, 1, 10.3},      {1.5, 1, 10.3},           {10.29, 1, 10.3},      {10.3, 3, 11.85},
        {11.84, 3, 11.85}, {11.86, 1, 30.3},         {13.9, 1, 30.3},       {20.5, 1, 30.3},
        {30.3, 3, 37.85},  {37.86, 1, std::nullopt}, {50, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(gap_factor_at(gaps, c.position, 1, 0.6), c.factor);
        const auto next = next_gap_switch(gaps, c.position, 1, 0.6);
        ASSERT_EQ(next.has_value(), c.next_switch.has_value());
        if (next) {
            EXPECT_NEAR(*next, *c.next_switch, 1e-9);
        }
    }
    EXPECT_EQ(gap_factor_at({}, 5, 1, 0.6), 1);
}

// A downloaded episode "a" whose file holds tone and silence: silences of 4 s at 10 s and of
// 6 s at 20 s.
const std::vector<AudioSegment> kGappy = {
    {10, false}, {4, true}, {6, false}, {6, true}, {10, false},
};

class ShorteningRig : public Rig {
  public:
    ShorteningRig() {
        file = library.dir() / "a.wav";
        testing::write_wav_segments(file, kGappy);
        library.downloaded("a", file);
    }
    void shorten(bool on) {
        must(library.store().set_setting_flag(core::setting_keys::shorten_pauses, on));
    }
    // Turns until the analysis has ended.
    void wait_for_analysis() {
        ASSERT_TRUE(testing::eventually(
            [&] {
                turn(10ms);
                return !std::holds_alternative<pauses::Running>(worker().pause_analysis());
            },
            kAnalysisLimit));
    }
    std::filesystem::path file;
};

TEST(PauseShortening, AnalysisStatesAndTheCache) {
    ShorteningRig rig;
    // Off: no analysis.
    rig.play_loaded("a", "0", "36");
    EXPECT_EQ(rig.playback().pause_status.kind, PauseStatus::Kind::Off);

    // Switched on: analysed, then ready.
    rig.shorten(true);
    rig.handle(C::AudioSettingsChanged{});
    EXPECT_EQ(rig.playback().pause_status.kind, PauseStatus::Kind::Analysing);
    rig.wait_for_analysis();
    ASSERT_EQ(rig.playback().pause_status.kind, PauseStatus::Kind::Ready);
    const auto& gaps = *std::get<pauses::Ready>(rig.worker().pause_analysis()).gaps;
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_NEAR(gaps[1].start, 20, 0.05);
    EXPECT_NEAR(gaps[1].end, 26, 0.05);

    // The same file again: ready at once from the cache.
    rig.play_loaded("b");
    rig.play_loaded("a", "0", "36");
    EXPECT_EQ(rig.playback().pause_status.kind, PauseStatus::Kind::Ready);

    // A new download of the same path: analysed again.
    testing::write_wav_segments(rig.file, {{3, false}, {2, true}, {3, false}});
    rig.play_loaded("b");
    rig.play_loaded("a", "0", "8");
    EXPECT_EQ(rig.playback().pause_status.kind, PauseStatus::Kind::Analysing);
    rig.wait_for_analysis();
    EXPECT_EQ(std::get<pauses::Ready>(rig.worker().pause_analysis()).gaps->size(), 1u);

    // Switched off: off again.
    rig.shorten(false);
    rig.handle(C::AudioSettingsChanged{});
    EXPECT_EQ(rig.playback().pause_status.kind, PauseStatus::Kind::Off);
}

TEST(PauseShortening, AStreamedEpisodeWaitsForItsDownload) {
    Rig rig;
    must(rig.library.store().set_setting_flag(core::setting_keys::shorten_pauses, true));
    rig.play_loaded("a", "0", "36");
    EXPECT_EQ(rig.playback().pause_status.kind, PauseStatus::Kind::WaitingForDownload);

    const auto file = rig.library.dir() / "a.wav";
    testing::write_wav_segments(file, kGappy);
    rig.library.downloaded("a", file);
    rig.turn(500ms);
    EXPECT_EQ(rig.playback().pause_status.kind, PauseStatus::Kind::WaitingForDownload);
    rig.turn(600ms);
    EXPECT_EQ(rig.playback().pause_status.kind, PauseStatus::Kind::Analysing);
    ASSERT_TRUE(testing::eventually(
        [&] {
            rig.turn(10ms);
            return rig.playback().pause_status.kind == PauseStatus::Kind::Ready;
        },
        kAnalysisLimit));
}

TEST(PauseShortening, AnUnreadableDownloadFails) {
    Rig rig;
    must(rig.library.store().set_setting_flag(core::setting_keys::shorten_pauses, true));
    std::ofstream(rig.library.dir() / "a.mp3") << "not audio at all";
    rig.library.downloaded("a", rig.library.dir() / "a.mp3");
    rig.play_loaded("a");
    ASSERT_TRUE(testing::eventually(
        [&] {
            rig.turn(10ms);
            return rig.playback().pause_status.kind == PauseStatus::Kind::Failed;
        },
        kAnalysisLimit));
    EXPECT_FALSE(rig.playback().pause_status.message.empty());
}

TEST(PauseShortening, TheEngineSpeedFollowsTheWindowsSeeksAndSpeedChanges) {
    ShorteningRig rig;
    rig.shorten(true);
    rig.play_loaded("a", "0", "36");
    rig.wait_for_analysis();
    ASSERT_EQ(rig.playback().pause_status.kind, PauseStatus::Kind::Ready);
    const auto speeds = [&] { return rig.engine->sets_of("speed"); };
    const std::size_t before = speeds().size();

    // Gap at 10 s to 14 s: window 10.3 to 11.85 at 3.
    rig.turn(150ms, "10.29");
    EXPECT_EQ(rig.worker().gap_factor(), 1);
    rig.turn(150ms, "10.3");
    EXPECT_EQ(rig.worker().gap_factor(), 3);
    EXPECT_EQ(speeds().back(), "3");
    // The wait ends at the window's end: 1.55 s of media at 3x.
    const auto wait = std::chrono::duration<double>(rig.worker().turn_wait()).count();
    EXPECT_LE(wait, 0.15);
    // The speed-up's lag is measured: the engine follows at once here.
    rig.turn(100ms, "10.6");
    rig.turn(400ms, "11.86");
    EXPECT_EQ(rig.worker().gap_factor(), 1);
    EXPECT_EQ(speeds().back(), "1");
    EXPECT_EQ(speeds().size(), before + 2);
    rig.turn(150ms, "12");

    // A seek inside the next window goes back to the user speed; the window applies again once
    // the seek has settled.
    rig.turn(8500ms, "20.5");
    EXPECT_EQ(rig.worker().gap_factor(), 3);
    rig.handle(C::SeekTo{21'000});
    EXPECT_EQ(rig.worker().gap_factor(), 1);
    EXPECT_EQ(speeds().back(), "1");
    rig.turn(150ms, "21");
    EXPECT_EQ(rig.worker().gap_factor(), 3);

    // A change of the user speed keeps the factor on top; the window is planned anew with it.
    rig.handle(C::SetSpeed{1.5});
    EXPECT_EQ(speeds().back(), "4.5");
    EXPECT_EQ(rig.worker().gap_factor(), 3);

    // Paused: back to the user speed. Shortening switched off: likewise, in the same command.
    rig.handle(C::Pause{});
    rig.turn(150ms, "21.2");
    EXPECT_EQ(speeds().back(), "1.5");
    rig.handle(C::TogglePause{});
    rig.turn(150ms, "21.3");
    EXPECT_EQ(rig.worker().gap_factor(), 3);
    rig.shorten(false);
    rig.handle(C::AudioSettingsChanged{});
    EXPECT_EQ(rig.worker().gap_factor(), 1);
    EXPECT_EQ(speeds().back(), "1.5");
}

TEST(PauseShortening, ARiseWaitsForTheLagOfThePreviousChangeAndAFallNeverWaits) {
    ShorteningRig rig;
    rig.shorten(true);
    rig.play_loaded("a", "0", "36");
    rig.wait_for_analysis();
    rig.turn(150ms, "10.3");
    ASSERT_EQ(rig.worker().gap_factor(), 3);
    // The rise is still being measured (the engine lags): paused, the factor falls at once.
    rig.turn(100ms, "10.31");
    rig.handle(C::Pause{});
    rig.turn(150ms, "10.31");
    EXPECT_EQ(rig.worker().gap_factor(), 1);
    EXPECT_EQ(rig.engine->sets_of("speed").back(), "1");
    rig.handle(C::TogglePause{});
    rig.turn(150ms, "10.4");
    ASSERT_EQ(rig.worker().gap_factor(), 3);
    rig.turn(100ms, "10.8");

    // The fall at the window's end is measured while the engine keeps playing fast; the next
    // window's rise waits until that measurement has ended.
    rig.turn(400ms, "11.86");
    ASSERT_EQ(rig.worker().gap_factor(), 1);
    rig.turn(2900ms, "21");
    EXPECT_EQ(rig.worker().gap_factor(), 1);
    rig.turn(200ms, "21.2");
    EXPECT_EQ(rig.worker().gap_factor(), 3);
}

bool analysis_thread_runs() {
    for (const std::string& name : base::testing::thread_names()) {
        if (name.starts_with("quillora-pauses")) return true;
    }
    return false;
}

TEST(PauseShortening, ThePlayerPublishesTheAnalysisAndCancelsItWhenDropped) {
    testing::Library library(std::vector<testing::EpisodeSpec>{
        {"short", "https://cdn.example.com/s.wav"}, {"long", "https://cdn.example.com/l.wav"}});
    must(library.store().set_setting_flag(core::setting_keys::shorten_pauses, true));
    testing::write_wav_segments(library.dir() / "s.wav", kGappy);
    library.downloaded("short", library.dir() / "s.wav");
    std::vector<AudioSegment> long_file;
    for (int i = 0; i < 180; ++i) {
        long_file.push_back({9.0, false});
        long_file.push_back({1.0, true});
    }
    testing::write_wav_segments(library.dir() / "l.wav", long_file);
    library.downloaded("long", library.dir() / "l.wav");

    {
        auto player = Player::with_options(library.path().string(), nullptr, {{"ao", "null"}});
        ASSERT_TRUE(player) << player.error().to_string();
        ASSERT_TRUE(player->play(library.episode("short")));
        ASSERT_TRUE(testing::eventually(
            [&] { return player->snapshot().pause_status.kind == PauseStatus::Kind::Ready; },
            kAnalysisLimit));

        ASSERT_TRUE(player->play(library.episode("long")));
        ASSERT_TRUE(testing::eventually(
            [&] { return player->snapshot().pause_status.kind == PauseStatus::Kind::Analysing; }));
        // The thread names itself once it runs.
        EXPECT_TRUE(testing::eventually(analysis_thread_runs, kAnalysisLimit));
    }
    // Nobody waits for the analysis once the player is gone: it ends. (Its own promptness is
    // the analysis's test; a loaded machine may keep the low-priority thread and the engine
    // threads it ends waiting for a core as long as the analysis itself.)
    EXPECT_TRUE(testing::eventually([] { return !analysis_thread_runs(); }, kAnalysisLimit));
}

// Drives a worker with a real engine on the null output on this thread, as the audio thread
// would: one turn, then a wait for a command.
TEST(PauseShortening, PlayingThroughKnownGapsSavesTheExpectedTime) {
    const std::vector<AudioSegment> segments = {
        {3, false}, {5, true}, {3, false}, {7, true}, {3, false}, {6, true}, {3, false},
    };
    testing::Library library(
        std::vector<testing::EpisodeSpec>{{"a", "https://cdn.example.com/a.wav"}});
    const auto file = library.dir() / "a.wav";
    testing::write_wav_segments(file, segments, 22050);
    library.downloaded("a", file);
    must(library.store().set_setting_flag(core::setting_keys::shorten_pauses, true));

    auto engine = Mpv::create({{"ao", "null"}});
    ASSERT_TRUE(engine) << engine.error().to_string();
    auto [sender, receiver] = base::channel<WorkerCommand>();
    Worker worker(std::move(*engine), must(core::Store::open(library.path())), std::move(receiver),
                  std::make_shared<PlaybackSlot>(), nullptr);
    worker.start();
    // Analysed before playing, so that every gap is known from the start.
    worker.handle(WorkerCommand{C::Play{library.episode("a")}});
    ASSERT_TRUE(testing::eventually(
        [&] {
            worker.advance();
            return worker.playback().pause_status.kind == PauseStatus::Kind::Ready;
        },
        kAnalysisLimit));
    worker.handle(WorkerCommand{C::SeekTo{0}});
    const auto started = std::chrono::steady_clock::now();

    // Each window's saving as planned when it began, with the lag known then: at least its own
    // media time played at its factor (the engine switches late at both ends), at most all the
    // media up to where the user speed is to be back.
    const auto& gaps = *std::get<pauses::Ready>(worker.pause_analysis()).gaps;
    ASSERT_EQ(gaps.size(), 3u);
    double window_saving = 0;
    double settle_saving = 0;
    double factor = 1;
    const auto deadline = started + 60s;
    while (!worker.playback().finished && std::chrono::steady_clock::now() < deadline) {
        worker.advance();
        if (worker.gap_factor() > factor) {
            const double position = static_cast<double>(worker.playback().position_ms) / 1000.0;
            const auto gap = std::find_if(gaps.begin(), gaps.end(),
                                          [&](const Gap& g) { return g.end > position; });
            const auto window =
                gap_window(*gap, worker.playback().speed, speed_change_lag(worker.lag_samples()));
            const double gain = 1 - 1 / window->factor;
            window_saving += (window->end - window->start) * gain;
            settle_saving += (gap->end - kGapLeadOut - kGapSettle - window->start) * gain;
        }
        factor = worker.gap_factor();
        ASSERT_TRUE(worker.wait_for_command());
    }
    ASSERT_TRUE(worker.playback().finished);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double duration = 30.0;
    const double saved = duration - wall;
    const double published = worker.playback().pause_status.saved_ms / 1000.0;
    std::printf("saved %.2f s by the clock, %.2f s published; planned %.2f to %.2f s; lag %.2f s\n",
                saved, published, window_saving, settle_saving,
                speed_change_lag(worker.lag_samples()));
    EXPECT_GT(window_saving, 5.0);  // every gap is long enough for a window
    EXPECT_GE(saved, window_saving * 0.9);
    EXPECT_LE(saved, settle_saving * 1.1);
    // What the worker counts is what the clock shows.
    EXPECT_NEAR(published, saved, saved * 0.1);
    worker.exit();
}

}  // namespace
}  // namespace quillora::player
