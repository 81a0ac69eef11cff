// A refresh of 300 shows of 200 episodes each through the main window, headless, on the null
// audio output: the library is subscribed to every show and has never fetched one; the window
// refreshes them all as its refresh command does (fetches, imports on their worker, the lists
// read again into the view), driven by its own poll every 200 ms and drawing the frames it asks
// for, until every feed is done and the lists that hold them are in the view. Then a second
// refresh in which nothing is new. Each prints the CPU time of this process (user and system)
// and its peak resident size against the targets (first fetch: CPU <= 8 s; update: CPU <= 3 s;
// both: peak RSS <= 250 MB). The feed server runs in a child process, so that neither figure
// counts it.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "desktop_library.hpp"
#include "desktop_start_state.hpp"
#include "quillora/base/thread.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/ui/test_window.hpp"
#include "served_feeds.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using namespace quillora;
using namespace quillora::bench;
using Clock = std::chrono::steady_clock;

namespace {

// The window's poll interval.
constexpr auto kPollInterval = std::chrono::milliseconds(200);
// How long the polls of a window that has settled change nothing.
constexpr auto kSettled = std::chrono::seconds(1);

// A fresh library subscribed to every served show, and the main window on it.
class RefreshWindow {
  public:
    explicit RefreshWindow(const FeedServerProcess& server) {
        dir_ = bench::subscribed_library_dir("window-refresh-", server);
        const fs::path database = dir_ / "quillora.sqlite";
        ui::ensure_application();
        // The window's workers start as they do in the application; the reads of the lists are
        // counted.
        desktop::DesktopEnvironment environment;
        environment.start_thread = [reads = reads_](std::string name, std::function<void()> body) {
            if (std::string_view(name) == "library-reload") reads->fetch_add(1);
            base::named_thread(std::move(name), std::move(body)).detach();
        };
        view_ = std::make_shared<desktop::DesktopView>();
        window_ = std::make_unique<ui::TestWindow>(view_, ui::Size{1220, 800}, 1.0f,
                                                   std::make_shared<desktop::IconAssets>());
        view_->desktop = desktop::Desktop::create(desktop_start_state(database), window_->window(),
                                                  std::move(environment));
        settle();
    }
    ~RefreshWindow() {
        view_->desktop.reset();
        window_.reset();
        fs::remove_all(dir_);
    }
    RefreshWindow(const RefreshWindow&) = delete;
    RefreshWindow& operator=(const RefreshWindow&) = delete;

    desktop::Desktop& desktop() { return *view_->desktop; }
    // The reads of the lists started so far.
    int reads() const { return reads_->load(); }

    // One tick of the window: the poll interval passes, the window's own poll runs, and the frame
    // it asked for is drawn. Gives whether a frame was drawn.
    bool tick() {
        std::this_thread::sleep_for(kPollInterval);
        window_->executor().advance(kPollInterval);
        if (!window_->window().needs_render()) return false;
        window_->draw();
        return true;
    }

    // Refreshes every show as the refresh command does, until every feed is done and the lists
    // that hold them are in the view.
    void refresh() {
        desktop().refresh_all_feeds();
        while (desktop().workers().feed_fetches_in_flight() > 0 || desktop().reload_pending())
            tick();
        if (window_->window().needs_render()) window_->draw();
    }

    // Until what the last step started (the lists, the artwork passes) is over and the polls
    // have changed nothing for a while.
    void settle() {
        auto quiet_since = Clock::now();
        while (desktop().reload_pending() || desktop().workers().artwork_pass_running() ||
               Clock::now() - quiet_since < kSettled) {
            if (tick()) quiet_since = Clock::now();
        }
    }

  private:
    std::shared_ptr<std::atomic<int>> reads_ = std::make_shared<std::atomic<int>>(0);
    fs::path dir_;
    std::shared_ptr<desktop::DesktopView> view_;
    std::unique_ptr<ui::TestWindow> window_;
};

// What a refresh must have left in the view; the benchmark ends when it is not there.
void check_lists(desktop::Desktop& desktop) {
    const auto& lists = desktop.library_lists();
    const std::size_t episodes = lists.episodes().size();
    const std::size_t expected = static_cast<std::size_t>(kServedShows) * kServedEpisodesPerShow;
    if (lists.subscriptions().size() != static_cast<std::size_t>(kServedShows) ||
        episodes != expected || lists.counts().episodes != expected) {
        std::fprintf(stderr, "the view lists %zu shows and %zu episodes of %llu\n",
                     lists.subscriptions().size(), episodes,
                     static_cast<unsigned long long>(lists.counts().episodes));
        std::abort();
    }
    if (desktop.status_lines().error_line()) {
        std::fprintf(stderr, "error line: %s\n", desktop.status_lines().error_line()->c_str());
        std::abort();
    }
}

void BM_RefreshInWindow(benchmark::State& state) {
    // Before any thread starts: the server is a child of this process.
    const FeedServerProcess server;
    RefreshWindow window(server);
    for (auto _ : state) {
        reset_peak_rss();
        double cpu = process_cpu_seconds();
        auto wall = Clock::now();
        int reads = window.reads();
        window.refresh();
        state.counters["first_reads"] = window.reads() - reads;
        state.counters["first_cpu_s"] = process_cpu_seconds() - cpu;
        state.counters["first_peak_rss_MB"] = peak_rss_mb();
        state.counters["first_wall_s"] = std::chrono::duration<double>(Clock::now() - wall).count();
        check_lists(window.desktop());
        window.settle();

        reset_peak_rss();
        cpu = process_cpu_seconds();
        wall = Clock::now();
        reads = window.reads();
        window.refresh();
        state.counters["update_reads"] = window.reads() - reads;
        state.counters["update_cpu_s"] = process_cpu_seconds() - cpu;
        state.counters["update_peak_rss_MB"] = peak_rss_mb();
        state.counters["update_wall_s"] =
            std::chrono::duration<double>(Clock::now() - wall).count();
        check_lists(window.desktop());
    }
    print_refresh_targets();
}
BENCHMARK(BM_RefreshInWindow)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
