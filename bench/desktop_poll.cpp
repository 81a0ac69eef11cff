// The worker result poll of the main window, on the null audio output.
// - One poll with nothing to do (a library of 20 shows, nothing arriving). Target: under 0.2 ms.
// - A refresh of 300 shows of 200 episodes each (notes of about 1,360 bytes an item, served from
//   a loopback feed server in a child process) in the window as it runs on screen: the
//   application's own window host on the offscreen platform, its own 200 ms poll on the Qt event
//   loop, and every frame the window asks for drawn and painted through the ui toolkit into the
//   window's backing store. Every event the UI thread handles is timed, one delivery being one
//   turn of the UI thread: the counters give the longest turn, the longest poll, the longest
//   frame, the longest poll together with the frame painted after it, and how many turns took
//   longer than one frame at 60 Hz (target: none over 16 ms; the UI thread never holds the window
//   longer than one frame). The first fetch is measured, then an update in which nothing is new.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../desktop/src/library/library_room.hpp"
#include "desktop_library.hpp"
#include "desktop_start_state.hpp"
#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/desktop/app_menus.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/desktop/status_record.hpp"
#include "quillora/ui/test_window.hpp"
#include "quillora/ui/window.hpp"
#include "served_feeds.hpp"
#include "support.hpp"
#include "timed_application.hpp"

namespace fs = std::filesystem;
using namespace quillora;
using bench::checked;
using Clock = std::chrono::steady_clock;

namespace {

using namespace quillora::bench;

// How long the polls of a window that has settled after its start change nothing.
constexpr auto kSettled = std::chrono::seconds(1);
// How long one step (a refresh, the settling after one) may take before the benchmark gives up.
constexpr auto kGiveUp = std::chrono::minutes(5);
// One frame at 60 Hz: a turn of the UI thread longer than this drops a frame.
constexpr auto kFrame = std::chrono::milliseconds(16);

std::chrono::duration<double, std::milli> millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d);
}

TimedApplication& application() {
    static int argc = 1;
    static char name[] = "bench_desktop_poll";
    static char* argv[] = {name, nullptr};
    static TimedApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new TimedApplication(argc, argv);
    }();
    return *app;
}

// What the benchmarks share, made before any of them starts a thread: the feed server (a child
// of this process, which has only the forking thread) and then the application.
// The server ends with this process, when the static goes.
const FeedServerProcess& feed_server() {
    static const FeedServerProcess server;
    application();
    return server;
}

// A fresh library directory with `shows` subscriptions, and a headless root view on it whose
// polls the benchmark calls itself.
struct HeadlessWindow {
    HeadlessWindow(const std::string& name, int shows, const std::function<std::string(int)>& url) {
        dir = bench::fresh_library_dir("poll-" + name);
        ::setenv("QUILLORA_MEDIA_DIR", (dir / "media").c_str(), 1);
        const fs::path database = dir / "quillora.sqlite";
        {
            auto store = checked(core::Store::open(database));
            for (int i = 0; i < shows; ++i)
                checked(store.subscribe(url(i), "Show " + std::to_string(i)));
        }
        view = std::make_shared<desktop::DesktopView>();
        window = std::make_unique<ui::TestWindow>(view, ui::Size{1220, 800}, 1.0f,
                                                  std::make_shared<desktop::IconAssets>());
        view->desktop =
            desktop::Desktop::create(bench::desktop_start_state(database), window->window());
        // What the start asks for (the lists, the artwork pass, the chart that no network
        // answers) is done before anything is measured: the window has drawn and its polls
        // have changed nothing for a while.
        auto quiet_since = Clock::now();
        while (view->desktop->library_room().reload_pending() ||
               view->desktop->workers().artwork_pass_running() ||
               view->desktop->browse().loading() || Clock::now() - quiet_since < kSettled / 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            view->desktop->poll_workers();
            if (window->window().needs_render()) {
                window->draw();
                quiet_since = Clock::now();
            }
        }
    }
    ~HeadlessWindow() {
        view->desktop.reset();
        window.reset();
        fs::remove_all(dir);
    }
    desktop::Desktop& desktop() { return *view->desktop; }

    fs::path dir;
    std::shared_ptr<desktop::DesktopView> view;
    std::unique_ptr<ui::TestWindow> window;
};

// The main window as the application opens it (its own host, menus and key bindings, on the
// offscreen platform), on a fresh library subscribed to every served show. Nothing runs but the
// Qt event loop: the window's poll, its frames and the benchmark's steps between turns.
class ScreenWindow {
  public:
    explicit ScreenWindow(const FeedServerProcess& server) {
        dir_ = bench::subscribed_library_dir("poll-screen-", server);
        const fs::path database = dir_ / "quillora.sqlite";
        static int argc = 1;
        static char name[] = "bench_desktop_poll";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<ui::App>(argc, argv);
        checked(desktop::install_menus_and_bindings(app_->platform()));
        view_ = std::make_shared<desktop::DesktopView>();
        window_ = &open_desktop_window(*app_, view_, database);
        settle();
    }
    ~ScreenWindow() {
        view_->desktop.reset();
        app_.reset();
        fs::remove_all(dir_);
    }
    ScreenWindow(const ScreenWindow&) = delete;
    ScreenWindow& operator=(const ScreenWindow&) = delete;

    desktop::Desktop& desktop() { return *view_->desktop; }
    std::uint64_t frames() const { return window_->renders(); }

    // The event loop's next round: waits for an event, then handles what has come. A step that
    // has not ended after kGiveUp ends the benchmark, saying what it still waits for.
    void turn() {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        if (Clock::now() - step_started_ < kGiveUp) return;
        std::fprintf(stderr,
                     "gave up waiting: %zu fetches in flight, lists %s, artwork pass %s, chart "
                     "%s, frame %s\n",
                     desktop().workers().feed_fetches_in_flight(),
                     desktop().library_room().reload_pending() ? "being read" : "read",
                     desktop().workers().artwork_pass_running() ? "running" : "done",
                     desktop().browse().loading() ? "loading" : "done",
                     window_->needs_render() ? "asked for" : "drawn");
        std::abort();
    }

    // Refreshes every show as the refresh command does, until every feed is done, the lists that
    // hold them are in the view and the frame showing them is painted. Gives the turns of the UI
    // thread meanwhile, the command's own among them.
    std::vector<TimedApplication::Turn> refresh() {
        TimedApplication& app = application();
        step_started_ = Clock::now();
        app.start_recording();
        const auto start = Clock::now();
        desktop().library_room().refresh_all_feeds();
        std::vector<TimedApplication::Turn> turns = app.stop_recording();
        turns.push_back({TimedApplication::Kind::Other, Clock::now() - start});
        app.print_traced_turns("refresh command");
        app.start_recording();
        while (desktop().workers().feed_fetches_in_flight() > 0 ||
               desktop().library_room().reload_pending() || window_->needs_render())
            turn();
        for (const auto& t : app.stop_recording())
            turns.push_back(t);
        app.print_traced_turns("refresh");
        return turns;
    }

    // Until what the last step started (the lists, the artwork passes, the chart that no network
    // answers) is over and no frame was drawn for a while.
    void settle() {
        step_started_ = Clock::now();
        auto quiet_since = Clock::now();
        std::uint64_t drawn = frames();
        while (desktop().library_room().reload_pending() ||
               desktop().workers().artwork_pass_running() || desktop().browse().loading() ||
               Clock::now() - quiet_since < kSettled) {
            turn();
            if (frames() != drawn) {
                drawn = frames();
                quiet_since = Clock::now();
            }
        }
    }

  private:
    fs::path dir_;
    std::unique_ptr<ui::App> app_;
    std::shared_ptr<desktop::DesktopView> view_;
    ui::Window* window_ = nullptr;
    Clock::time_point step_started_;
};

// The turns of one refresh as counters named `prefix`_...: the longest turn, poll and frame, the
// longest poll with the frame painted after it, and the turns over one frame.
void count_turns(benchmark::State& state, const std::string& prefix,
                 const std::vector<TimedApplication::Turn>& turns) {
    using Kind = TimedApplication::Kind;
    Clock::duration longest{}, longest_poll{}, longest_frame{}, longest_pair{}, last_poll{};
    int polls = 0, frames = 0, over = 0;
    for (const auto& turn : turns) {
        longest = std::max(longest, turn.length);
        if (turn.length > kFrame) ++over;
        if (turn.kind == Kind::Task) {
            ++polls;
            longest_poll = std::max(longest_poll, turn.length);
            last_poll = turn.length;
        } else if (turn.kind == Kind::Frame) {
            ++frames;
            longest_frame = std::max(longest_frame, turn.length);
            longest_pair = std::max(longest_pair, last_poll + turn.length);
            last_poll = {};
        }
    }
    state.counters[prefix + "_longest_turn_ms"] = millis(longest).count();
    state.counters[prefix + "_longest_poll_ms"] = millis(longest_poll).count();
    state.counters[prefix + "_longest_frame_ms"] = millis(longest_frame).count();
    state.counters[prefix + "_longest_poll_and_frame_ms"] = millis(longest_pair).count();
    state.counters[prefix + "_turns_over_16ms"] = over;
    state.counters[prefix + "_turns"] = static_cast<double>(turns.size());
    state.counters[prefix + "_polls"] = polls;
    state.counters[prefix + "_frames"] = frames;
}

// What a refresh must have left in the view; the benchmark ends when it is not there.
void check_lists(desktop::Desktop& desktop) {
    const auto& lists = desktop.library_lists();
    const std::size_t expected = static_cast<std::size_t>(kServedShows) * kServedEpisodesPerShow;
    if (lists.subscriptions().size() != static_cast<std::size_t>(kServedShows) ||
        lists.episodes().size() != expected) {
        std::fprintf(stderr, "the view lists %zu shows and %zu episodes of %zu\n",
                     lists.subscriptions().size(), lists.episodes().size(), expected);
        std::abort();
    }
    if (desktop.status_lines().error_line()) {
        std::fprintf(stderr, "error line: %s\n", desktop.status_lines().error_line()->c_str());
        std::abort();
    }
}

void BM_IdlePoll(benchmark::State& state) {
    feed_server();
    HeadlessWindow w("idle", 20,
                     [](int i) { return "https://feeds.example.com/" + std::to_string(i); });
    for (auto _ : state)
        w.desktop().poll_workers();
    if (w.window->window().needs_render()) state.SkipWithError("an idle poll asked for a redraw");
}
BENCHMARK(BM_IdlePoll)->Unit(benchmark::kMicrosecond);

void BM_RefreshOfManyShows(benchmark::State& state) {
    const FeedServerProcess& server = feed_server();
    for (auto _ : state) {
        state.PauseTiming();
        ScreenWindow window(server);
        state.ResumeTiming();
        auto started = Clock::now();
        count_turns(state, "first", window.refresh());
        state.counters["first_refresh_s"] =
            std::chrono::duration<double>(Clock::now() - started).count();
        check_lists(window.desktop());
        state.PauseTiming();
        window.settle();
        state.ResumeTiming();
        started = Clock::now();
        count_turns(state, "update", window.refresh());
        state.counters["update_refresh_s"] =
            std::chrono::duration<double>(Clock::now() - started).count();
        check_lists(window.desktop());
    }
    std::printf("target: no turn of the UI thread over %lld ms during a refresh\n",
                static_cast<long long>(kFrame.count()));
}
BENCHMARK(BM_RefreshOfManyShows)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
