// Importing a subscription list in the main window, headless: an OPML file of 240 feeds (60
// episodes each) served by a loopback feed server, chosen in the open dialog. The UI thread keeps
// polling every 5 ms as the window would, running what the import hands back to it; the counters
// give the longest single turn of the UI thread (target: under 16 ms, one frame, at every turn)
// and the whole import (fetch, parse and store of every feed, then the reload, until its lists
// are in the view).

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "../desktop/src/library/library_room.hpp"
#include "desktop_library.hpp"
#include "desktop_start_state.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/core/opml/opml.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/desktop/status_record.hpp"
#include "quillora/ui/test_window.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using namespace quillora;
using bench::checked;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFeeds = 240;
constexpr int kEpisodesPerFeed = 60;

std::string feed_text(const std::string& name) {
    std::string xml = "<rss><channel><title>Show " + name + "</title>";
    for (int i = 0; i < kEpisodesPerFeed; ++i) {
        const std::string id = name + "-" + std::to_string(i);
        xml += "<item><guid>" + id + "</guid><title>Episode " + id +
               "</title><pubDate>Mon, 01 Jun 2026 10:00:00 GMT</pubDate>"
               "<description>Notes of the episode, a sentence or two long.</description>"
               "<enclosure url='https://media.example.com/" +
               id + ".mp3' type='audio/mpeg'/></item>";
    }
    return xml + "</channel></rss>";
}

void BM_ImportOf240Feeds(benchmark::State& state) {
    base::testing::HttpServer host([](httplib::Server& s) {
        s.Get(R"(/feed/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(feed_text(req.matches[1]), "application/rss+xml");
        });
    });
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path dir = bench::fresh_library_dir("opml-");
        ::setenv("QUILLORA_MEDIA_DIR", (dir / "media").c_str(), 1);
        const fs::path database = dir / "quillora.sqlite";
        std::vector<core::opml::OpmlFeed> feeds;
        for (int i = 0; i < kFeeds; ++i) {
            feeds.push_back({"Show " + std::to_string(i), host.url("/feed/" + std::to_string(i)),
                             std::nullopt, std::nullopt});
        }
        const fs::path list = dir / "list.opml";
        std::ofstream(list) << core::opml::export_(feeds);
        checked(core::Store::open(database));
        ui::ensure_application();
        auto view = std::make_shared<desktop::DesktopView>();
        auto window = std::make_unique<ui::TestWindow>(view, ui::Size{1220, 800}, 1.0f,
                                                       std::make_shared<desktop::IconAssets>());
        view->desktop =
            desktop::Desktop::create(bench::desktop_start_state(database), window->window());
        desktop::Desktop& d = *view->desktop;
        while (d.library_room().reload_pending()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            d.poll_workers();
        }
        window->draw();
        state.ResumeTiming();

        const auto started = Clock::now();
        Clock::duration longest_task{};
        Clock::duration longest_poll{};
        auto turn = [&](Clock::duration& longest, auto&& work) {
            const auto before = Clock::now();
            work();
            longest = std::max(longest, Clock::now() - before);
        };
        turn(longest_task, [&] { d.library_room().import_opml(); });
        turn(longest_task,
             [&] { checked(window->dialogs().answer_open(std::vector<fs::path>{list})); });
        while (d.workers().import_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // The UI thread's own tasks, then the poll that takes the import's result (its end:
            // the reload of the lists).
            turn(longest_task, [&] { window->executor().run_until_idle(); });
            turn(longest_poll, [&] { d.poll_workers(); });
        }
        const auto total = Clock::now() - started;

        state.PauseTiming();
        const auto ms = [](Clock::duration span) {
            return std::chrono::duration<double, std::milli>(span).count();
        };
        // One more reload of the imported library alone, for comparison: until its lists are in.
        const auto reload_started = Clock::now();
        d.library_room().reload(desktop::LibraryRoom::report_reload_failure("Reload"));
        while (d.library_room().reload_pending()) {
            if (!d.library_room().poll_reload_results())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto reload = Clock::now() - reload_started;
        // The part of it that reads every episode's listing.
        auto own = checked(core::Store::open(database));
        const auto listing_started = Clock::now();
        (void)checked(own.episode_listing());
        const auto listing_time = Clock::now() - listing_started;
        state.counters["listing_ms"] = ms(listing_time);
        state.counters["longest_ui_turn_ms"] = ms(std::max(longest_task, longest_poll));
        state.counters["longest_task_ms"] = ms(longest_task);
        state.counters["longest_poll_ms"] = ms(longest_poll);
        state.counters["reload_ms"] = ms(reload);
        state.counters["import_s"] = std::chrono::duration<double>(total).count();
        state.counters["shows"] = static_cast<double>(d.library_lists().subscriptions().size());
        state.counters["episodes"] = static_cast<double>(d.library_lists().episodes().size());
        if (d.library_lists().subscriptions().size() != static_cast<std::size_t>(kFeeds)) {
            state.SkipWithError(
                d.status_lines().error_line().value_or("not every feed was imported").c_str());
        }
        // The artwork pass the import starts ends before the window goes.
        while (d.workers().artwork_pass_running() || d.workers().reload_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            d.poll_workers();
        }
        view->desktop.reset();
        window.reset();
        fs::remove_all(dir);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ImportOf240Feeds)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
