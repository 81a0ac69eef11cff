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

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop_library.hpp"
#include "desktop_start_state.hpp"
#include "quillora/base/thread.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/status_record.hpp"
#include "served_feeds.hpp"
#include "support.hpp"
#include "ticked_window.hpp"

namespace fs = std::filesystem;
using namespace quillora;
using namespace quillora::bench;
using Clock = std::chrono::steady_clock;

namespace {

// A fresh library subscribed to every served show, and the main window on it.
class RefreshWindow : public TickedWindow {
  public:
    explicit RefreshWindow(const FeedServerProcess& server)
        : RefreshWindow(bench::subscribed_library_dir("window-refresh-", server)) {}
    ~RefreshWindow() {
        close();
        fs::remove_all(dir_);
    }
    RefreshWindow(const RefreshWindow&) = delete;
    RefreshWindow& operator=(const RefreshWindow&) = delete;

  private:
    explicit RefreshWindow(fs::path dir)
        : TickedWindow(start_state(dir), named_threads), dir_(std::move(dir)) {
        settle();
    }

    static desktop::StartState start_state(const fs::path& dir) {
        ui::ensure_application();
        return desktop_start_state(dir / "quillora.sqlite");
    }
    static void named_threads(std::string name, std::function<void()> body) {
        base::named_thread(std::move(name), std::move(body)).detach();
    }

    fs::path dir_;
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
