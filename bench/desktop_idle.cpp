// The open application on a library of 50,000 episodes (see desktop_library.hpp): the real event
// loop, the real window (offscreen unless QT_QPA_PLATFORM names another platform), the player on
// the null audio output and the 200 ms poll. After a settling pause, the process's CPU time is
// taken over 60 s (QUILLORA_BENCH_IDLE_SECONDS to change it), in two states:
// - at rest, with nothing playing or running. Targets: under 0.1 % of a core, and under 200 MB
//   resident;
// - playing one episode (a downloaded WAV file), the player bar drawn as playback moves. Target:
//   under 1.5 % of a core; what a frame costs does not grow with the library. Measured once the
//   start of playback has settled (kPlaybackSettle), on the library of 50,000 episodes and on
//   the large one of 60,000 (300 shows of 200 with notes as long as real feeds'), each with an
//   episode just longer than the measure (its seek bar moves a pixel on most polls) and with
//   one of an hour (a person's episode: its time moves once a second, its seek bar more slowly).
// Each thread's share is printed to standard error, so that a busy one can be named, with the
// frames the window drew. While playback starts and settles, every turn of the UI thread is
// timed: the longest, and how many took longer than a frame (16 ms).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "../desktop/src/detail/player_room.hpp"
#include "desktop_library.hpp"
#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/desktop/app_menus.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/desktop/theme.hpp"
#include "quillora/desktop/theme_choice.hpp"
#include "quillora/player/testing/audio_files.hpp"
#include "quillora/ui/window.hpp"
#include "support.hpp"
#include "thread_times.hpp"
#include "timed_application.hpp"

namespace fs = std::filesystem;
using namespace quillora;
using bench::checked;
using bench::thread_times;
using bench::ThreadTime;
using bench::TimedApplication;

namespace {

// One application for the process, made before the window's (which takes it). It lives until
// the process ends and is never destroyed: a function-local static would be destroyed after Qt's
// own statics (its input devices among them), and its teardown would touch what is gone.
TimedApplication& application() {
    static int argc = 1;
    static char name[] = "bench_desktop_idle";
    static char* argv[] = {name, nullptr};
    static TimedApplication* app = new TimedApplication(argc, argv);
    return *app;
}

constexpr auto kSettle = std::chrono::seconds(3);
// A playing window is measured once playback has settled: the start of playback writes to the
// library (the episode made unplayed and current, its duration, its first checkpoint), and each
// write reads the lists again once.
constexpr auto kPlaybackSettle = std::chrono::seconds(15);

double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double idle_seconds() {
    if (const char* text = std::getenv("QUILLORA_BENCH_IDLE_SECONDS")) {
        const double seconds = std::atof(text);
        if (seconds > 0) return seconds;
    }
    return 60;
}

// The episode that the playing window plays: downloaded, a WAV file longer than the measure.
constexpr const char* kPlayed = "episode-703";

// `large`: the library of 60,000 episodes in place of the one of 50,000; `audio_minutes`: the
// length of the episode played, 0 for just longer than the measure.
void measure_window(benchmark::State& state, bool playing, bool large = false,
                    int audio_minutes = 0) {
    const fs::path dir = bench::fresh_library_dir(playing ? "playing-" : "idle-", true);
    const fs::path database = dir / "quillora.sqlite";
    if (large) {
        bench::fill_start_library(database, bench::kLargeShows, bench::kLargeEpisodesPerShow,
                                  bench::kLargeNotesBytes);
    } else {
        bench::fill_start_library(database);
    }
    const double seconds = idle_seconds();
    if (playing) {
        const fs::path wav = dir / "played.wav";
        const double length = audio_minutes > 0 ? audio_minutes * 60.0 : seconds + 30;
        quillora::player::testing::write_wav(wav, std::max(length, seconds + 30), 8000);
        auto store = checked(core::Store::open(database));
        checked(store.mark_download_ready(kPlayed, wav));
    }

    for (auto _ : state) {
        auto registry = checked(core::LibraryRegistry::load_or_create(database));
        auto lock = checked(core::LibraryLock::acquire(database, core::LibraryLock::kDesktopOwner));
        auto store = checked(core::Store::open(database));
        desktop::Theme theme = desktop::Theme::resolve(
            desktop::load_theme_choice(desktop::theme_file_path()), desktop::Appearance::Unknown);
        TimedApplication& timed = application();
        int argc = 1;
        char name[] = "bench_desktop_idle";
        char* argv[] = {name, nullptr};
        ui::App app(argc, argv);
        checked(desktop::install_menus_and_bindings(app.platform()));
        ui::WindowOptions options;
        options.title = "Quillora";
        options.size = theme.window_size;
        options.assets = std::make_shared<desktop::IconAssets>();
        auto view = std::make_shared<desktop::DesktopView>();
        ui::Window& window = app.open_window(view, std::move(options));
        ui::Platform& platform = app.platform();
        view->desktop = desktop::Desktop::create(
            desktop::StartState{std::move(theme), std::move(store), std::move(lock), database,
                                std::move(registry)},
            window);

        std::map<long, ThreadTime> before;
        std::map<long, ThreadTime> after;
        double cpu_before = 0;
        double cpu_after = 0;
        std::chrono::steady_clock::time_point started;
        std::chrono::steady_clock::time_point ended;
        std::uint64_t frames_before = 0;
        std::uint64_t frames_after = 0;
        auto& executor = platform.executor();
        // Playback starts once the lists hold the episode (a loaded machine reads them later),
        // within the settling pause.
        int tries = 0;
        std::function<void()> play_when_listed = [&] {
            if (!view->desktop->library_lists().episodes().find(kPlayed)) {
                if (++tries > 100) {
                    std::fprintf(stderr, "the played episode is not listed\n");
                    std::abort();
                }
                executor.spawn_after(std::chrono::milliseconds(100), play_when_listed);
                return;
            }
            timed.start_recording();
            view->desktop->player_room().play_episode(kPlayed);
        };
        if (playing) executor.spawn_after(kSettle / 2, play_when_listed);
        double start_longest_ms = 0;
        double start_longest_frame_ms = 0;
        int start_over_frame = 0;
        executor.spawn_after(playing ? kSettle + kPlaybackSettle : kSettle, [&] {
            for (const auto& turn : timed.stop_recording()) {
                const double ms = std::chrono::duration<double, std::milli>(turn.length).count();
                start_longest_ms = std::max(start_longest_ms, ms);
                if (turn.kind == TimedApplication::Kind::Frame)
                    start_longest_frame_ms = std::max(start_longest_frame_ms, ms);
                if (turn.length > std::chrono::milliseconds(16)) ++start_over_frame;
            }
            before = thread_times();
            cpu_before = process_cpu_seconds();
            frames_before = window.renders();
            started = std::chrono::steady_clock::now();
            executor.spawn_after(std::chrono::duration_cast<ui::Executor::Clock::duration>(
                                     std::chrono::duration<double>(seconds)),
                                 [&] {
                                     after = thread_times();
                                     cpu_after = process_cpu_seconds();
                                     frames_after = window.renders();
                                     ended = std::chrono::steady_clock::now();
                                     desktop::quit_application(platform);
                                 });
        });
        app.run();

        const double wall = std::chrono::duration<double>(ended - started).count();
        state.SetIterationTime(wall);
        state.counters["cpu_percent"] = 100.0 * (cpu_after - cpu_before) / wall;
        state.counters["resident_MB"] = bench::resident_megabytes();
        state.counters["anon_MB"] = bench::resident_part_megabytes("RssAnon");
        state.counters["file_MB"] = bench::resident_part_megabytes("RssFile");
        state.counters["frames_per_s"] = static_cast<double>(frames_after - frames_before) / wall;
        state.counters["episodes"] =
            static_cast<double>(view->desktop->library_lists().episodes().size());
        for (const auto& [id, thread] : after) {
            const auto earlier = before.find(id);
            const double used =
                thread.seconds - (earlier == before.end() ? 0 : earlier->second.seconds);
            std::fprintf(stderr, "thread %ld %-16s %.3f %% of a core\n", id, thread.name.c_str(),
                         100.0 * used / wall);
            if (id == getpid()) state.counters["main_thread_percent"] = 100.0 * used / wall;
        }
        if (playing) {
            const auto& playback = view->desktop->playback_state().playback();
            if (playback.episode_id != kPlayed || playback.paused || playback.error) {
                state.SkipWithError("the episode did not play through the measure");
            }
            state.counters["position_s"] = static_cast<double>(playback.position_ms) / 1000.0;
            state.counters["start_longest_turn_ms"] = start_longest_ms;
            state.counters["start_longest_frame_ms"] = start_longest_frame_ms;
            state.counters["start_turns_over_16ms"] = start_over_frame;
        }
        view->desktop.reset();
    }
    fs::remove_all(dir);
}

void BM_IdleWindow(benchmark::State& state) {
    measure_window(state, false);
}
BENCHMARK(BM_IdleWindow)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// Arguments: the episodes of the library (50,000 or 60,000) and the minutes of the episode
// played (0: just longer than the measure).
void BM_PlayingWindow(benchmark::State& state) {
    measure_window(state, true, state.range(0) > 50000, static_cast<int>(state.range(1)));
}
BENCHMARK(BM_PlayingWindow)
    ->ArgNames({"episodes", "minutes"})
    ->Args({50000, 0})
    ->Args({50000, 60})
    ->Args({60000, 0})
    ->Args({60000, 60})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
