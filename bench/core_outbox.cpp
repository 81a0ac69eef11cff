// Recording one operation (marking an episode played, with its transaction and commit) against
// the size of the stored merged state: 1,000, 10,000 and 50,000 episodes. Target: p95 under 5 ms
// at 50,000 episodes. The stored state is written again only every few hundred operations, which
// the mean shows and the 95th percentile does not.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>

#include "library_state.hpp"
#include "quillora/core/store/store.hpp"
#include "support.hpp"

namespace {

using quillora::bench::checked;
using quillora::bench::kDevice;
using quillora::bench::state_of;

namespace fs = std::filesystem;
using namespace quillora;
using core::Store;

void BM_MarkPlayed(benchmark::State& bench) {
    const int episodes = static_cast<int>(bench.range(0));
    std::string pattern = (fs::temp_directory_path() / "quillora-bench-XXXXXX").string();
    const fs::path dir = ::mkdtemp(pattern.data());
    {
        Store store = checked(Store::open(dir / "library.sqlite"));
        checked(store.set_sync_meta_value("device_id", kDevice));
        checked(store.save_sync_state(state_of(episodes)));
        // A fresh connection, as the main thread's would be.
        store = checked(Store::open(dir / "library.sqlite"));
        int n = 0;
        const auto mark_played = [&] {
            auto transaction = checked(store.transaction(core::sqlite::TransactionMode::Immediate));
            const sync::EpisodeKey episode{
                "https://feeds.example.com/show-0/feed.xml",
                fmt::format("https://example.com/show-0/episode/{}", n % 100)};
            benchmark::DoNotOptimize(checked(store.record_operation(
                sync::OpKind{sync::OpKind::SetPlayed{episode, (n++ / 100) % 2 == 0}})));
            checked(transaction.commit());
        };
        // The first change after opening reads and parses the stored state; the figure is the
        // steady cost of each later one.
        mark_played();
        quillora::bench::WallTimes times;
        for (auto _ : bench)
            times.time(mark_played);
        bench.counters["p95_ms"] = times.p95();
        bench.counters["state_MiB"] =
            static_cast<double>(checked(store.sync_meta_value("state"))->size()) / (1 << 20);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_MarkPlayed)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
