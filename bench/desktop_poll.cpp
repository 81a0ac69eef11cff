// The worker result poll of the main window, headless, on the null audio output.
// - One poll with nothing to do (a library of 20 shows, nothing arriving). Target: under 0.2 ms.
// - A refresh of 300 shows (200 episodes each) from a loopback feed server, polled every 5 ms
//   as the window would be: the counters give the longest single poll (target: under 16 ms, the
//   UI thread is never held longer than one frame) and the whole refresh (target: under 30 s).

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "desktop_library.hpp"
#include "desktop_start_state.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/ui/test_window.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using namespace quillora;
using bench::checked;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kShows = 300;
constexpr int kEpisodesPerShow = 200;
// How long the polls of a window that has settled after its start change nothing.
constexpr auto kSettled = std::chrono::milliseconds(500);

std::string feed_text(const std::string& name) {
    std::string xml = "<rss><channel><title>Show " + name + "</title>";
    for (int i = 0; i < kEpisodesPerShow; ++i) {
        const std::string id = name + "-" + std::to_string(i);
        xml += "<item><guid>" + id + "</guid><title>Episode " + id +
               "</title><pubDate>Mon, 01 Jun 2026 10:00:00 GMT</pubDate>"
               "<description>Notes of the episode, a sentence or two long.</description>"
               "<enclosure url='https://media.example.com/" +
               id + ".mp3' type='audio/mpeg'/></item>";
    }
    return xml + "</channel></rss>";
}

// A fresh library directory with `shows` subscriptions on `host`, and a root view on it.
struct Window {
    Window(const std::string& name, int shows, const std::function<std::string(int)>& url) {
        dir = bench::fresh_library_dir("poll-" + name);
        ::setenv("QUILLORA_MEDIA_DIR", (dir / "media").c_str(), 1);
        const fs::path database = dir / "quillora.sqlite";
        {
            auto store = checked(core::Store::open(database));
            for (int i = 0; i < shows; ++i)
                checked(store.subscribe(url(i), "Show " + std::to_string(i)));
        }
        ui::ensure_application();
        view = std::make_shared<desktop::DesktopView>();
        window = std::make_unique<ui::TestWindow>(view, ui::Size{1220, 800}, 1.0f,
                                                  std::make_shared<desktop::IconAssets>());
        view->desktop =
            desktop::Desktop::create(bench::desktop_start_state(database), window->window());
        // What the start asks for (the lists, the artwork pass, the chart that no network
        // answers) is done before anything is measured: the window has drawn and its polls
        // have changed nothing for a while.
        auto quiet_since = Clock::now();
        while (view->desktop->reload_pending() || view->desktop->workers().artwork_pass_running ||
               view->desktop->browse().loading() || Clock::now() - quiet_since < kSettled) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            view->desktop->poll_workers();
            if (window->window().needs_render()) {
                window->draw();
                quiet_since = Clock::now();
            }
        }
    }
    ~Window() {
        view->desktop.reset();
        window.reset();
        fs::remove_all(dir);
    }
    desktop::Desktop& desktop() { return *view->desktop; }

    fs::path dir;
    std::shared_ptr<desktop::DesktopView> view;
    std::unique_ptr<ui::TestWindow> window;
};

void BM_IdlePoll(benchmark::State& state) {
    Window w("idle", 20, [](int i) { return "https://feeds.example.com/" + std::to_string(i); });
    for (auto _ : state)
        w.desktop().poll_workers();
    if (w.window->window().needs_render()) state.SkipWithError("an idle poll asked for a redraw");
}
BENCHMARK(BM_IdlePoll)->Unit(benchmark::kMicrosecond);

void BM_RefreshOfManyShows(benchmark::State& state) {
    base::testing::HttpServer host([](httplib::Server& s) {
        s.Get(R"(/feed/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(feed_text(req.matches[1]), "application/rss+xml");
        });
    });
    for (auto _ : state) {
        state.PauseTiming();
        Window w("refresh", kShows, [&](int i) { return host.url("/feed/" + std::to_string(i)); });
        state.ResumeTiming();
        const auto started = Clock::now();
        Clock::duration longest{};
        w.desktop().refresh_all_feeds();
        // Until every feed is in and the lists that hold them are in the view.
        while (w.desktop().workers().feed_fetches_in_flight > 0 || w.desktop().reload_pending()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const auto before = Clock::now();
            w.desktop().poll_workers();
            longest = std::max(longest, Clock::now() - before);
        }
        const auto total = Clock::now() - started;
        state.PauseTiming();
        state.counters["longest_poll_ms"] =
            std::chrono::duration<double, std::milli>(longest).count();
        state.counters["refresh_s"] = std::chrono::duration<double>(total).count();
        state.counters["episodes"] =
            static_cast<double>(w.desktop().library_lists().episodes().size());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RefreshOfManyShows)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
