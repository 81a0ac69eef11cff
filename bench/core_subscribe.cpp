// Subscribing to a large feed (large_feed.hpp: 6,000 items, about 10 MB) served from a loopback
// feed server in a child process: the show added, its feed fetched, parsed and imported into a
// new library, and its synced state applied, as adding a show by its address does. It prints
// the CPU time of this process (user and system, so that the library's own threads count too)
// against the target: 0.44 s, a third of what gPodder 3.11 spends subscribing to the same feed
// (1.31 s).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "large_feed.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/feed/fetch.hpp"
#include "served_feeds.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillora;
using namespace bench;

constexpr double kSubscribeCpuTargetSeconds = 1.31 / 3;

std::vector<std::string> large_feed_only() {
    return {large_feed()};
}

void BM_SubscribeLargeFeed(benchmark::State& state) {
    const FeedServerProcess server(large_feed_only);
    const std::string url = server.url(0);
    const fs::path dir =
        fs::temp_directory_path() / ("quillora-bench-subscribe-" + std::to_string(::getpid()));
    std::vector<double> seconds;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir);
        fs::create_directories(dir);
        state.ResumeTiming();
        const double started = process_cpu_seconds();
        {
            auto store = checked(core::Store::open(dir / "library.sqlite"));
            const std::string id = checked(store.subscribe(url, url));
            const auto document = checked(feed::fetch(url));
            checked(store.upsert_refreshed_feed(url, document, id));
            checked(store.apply_synced_show_state(id));
        }
        seconds.push_back(process_cpu_seconds() - started);
    }
    fs::remove_all(dir);
    std::sort(seconds.begin(), seconds.end());
    state.counters["cpu_s"] = seconds[seconds.size() / 2];
    state.counters["target_cpu_s"] = kSubscribeCpuTargetSeconds;
    state.counters["items"] = kLargeFeedItems;
}
BENCHMARK(BM_SubscribeLargeFeed)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
