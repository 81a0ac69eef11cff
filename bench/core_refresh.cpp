// A refresh of 300 shows of 200 episodes each, served from a loopback feed server, by the refresh
// worker of the library store: the first fetch of every show, then an update in which nothing is
// new. Each prints the CPU time and the peak resident size of this process against its target
// (first fetch: CPU <= 8 s; update: CPU <= 3 s; both: peak RSS <= 250 MB). The feed server runs
// in a child process, so that neither figure counts it.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "quillora/base/channel.hpp"
#include "quillora/core/downloads/library_refresh.hpp"
#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/store/store.hpp"
#include "served_feeds.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillora;
using namespace bench;

// Runs the refresh worker over the one library of the registry and waits for its event.
void refresh(const fs::path& base_database, const std::vector<core::LibraryEntry>& libraries) {
    auto [events, received] = base::channel<core::RefreshEvent>();
    core::refresh_worker(std::move(events), base_database, libraries);
    const auto event = received.recv();
    if (!event || !event->failures.empty()) {
        std::fprintf(stderr, "refresh failed: %s\n",
                     event && !event->failures.empty() ? event->failures[0].to_string().c_str()
                                                       : "no event");
        std::abort();
    }
}

void BM_RefreshLibrary(benchmark::State& state) {
    const FeedServerProcess server;
    const fs::path dir =
        fs::temp_directory_path() / ("quillora-bench-refresh-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    const fs::path base_database = dir / "quillora.sqlite";
    {
        auto store = checked(core::Store::open(base_database));
        for (int show = 0; show < kServedShows; ++show)
            checked(store.subscribe(server.url(show), "Show " + std::to_string(show)));
    }
    const auto registry = checked(core::LibraryRegistry::load_or_create(base_database));

    for (auto _ : state) {
        reset_peak_rss();
        double started = process_cpu_seconds();
        refresh(base_database, registry.libraries);
        state.counters["first_cpu_s"] = process_cpu_seconds() - started;
        state.counters["first_peak_rss_MB"] = peak_rss_mb();

        reset_peak_rss();
        started = process_cpu_seconds();
        refresh(base_database, registry.libraries);
        state.counters["update_cpu_s"] = process_cpu_seconds() - started;
        state.counters["update_peak_rss_MB"] = peak_rss_mb();
    }
    print_refresh_targets();
    fs::remove_all(dir);
}
BENCHMARK(BM_RefreshLibrary)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
