// Merging long chains of one device's operations, each depending on the one before (the usual
// shape of what a device pushes), into a library of 1,000 episodes (10 shows of 100) whose merged
// state holds them all. One page of 10,000, 20,000 and 40,000 operations (40,000 is about 4 MB,
// under the reply cap), and 20,000 operations in pages of 100 that arrive last page first, so that
// every operation waits until the first page comes. Targets: one page of 40,000 under 1 s, and
// at most five times the time of 10,000 (growth_from_10k, printed with the 40,000 run).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <random>

#include "library_state.hpp"
#include "quillora/core/outbox/outbox.hpp"
#include "quillora/core/store/store.hpp"
#include "state_library.hpp"
#include "support.hpp"

namespace {

using quillora::bench::checked;
using quillora::bench::kOtherDevice;
using quillora::bench::state_episode;
using quillora::bench::state_of;

using namespace quillora;
using core::Store;

constexpr int kEpisodes = 1000;

// `count` operations of the other device, each made on the state the one before left: played
// and current flags and listening positions of random episodes.
std::vector<sync::Op> chain(int count) {
    sync::State remote = state_of(kEpisodes);
    std::mt19937 random(7);
    const auto pick = [&](int bound) {
        return std::uniform_int_distribution<int>(0, bound - 1)(random);
    };
    std::vector<sync::Op> ops;
    ops.reserve(static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) {
        const sync::EpisodeKey episode = state_episode(pick(kEpisodes));
        sync::OpKind kind;
        switch (n % 3) {
            case 0:
                kind = {sync::OpKind::SetPlayed{episode, pick(2) == 0}};
                break;
            case 1:
                kind = {sync::OpKind::SetCurrent{episode, pick(2) == 0}};
                break;
            default:
                kind = {sync::OpKind::Checkpoint{episode, "session", remote.generation(episode),
                                                 false, 1000ull * pick(3600), 1.5}};
        }
        sync::Op op = core::new_operation(remote, kOtherDevice, std::move(kind));
        if (!remote.apply(op)) std::abort();
        ops.push_back(std::move(op));
    }
    return ops;
}

// Times `merge` (given a store on a fresh library whose state is read already) once per
// iteration; gives the 95th percentile in milliseconds.
template <typename Merge>
double time_merges(benchmark::State& bench, Merge&& merge) {
    quillora::bench::WallTimes times;
    for (auto _ : bench) {
        bench.PauseTiming();
        {
            quillora::bench::StateLibrary library(kEpisodes);
            Store store = checked(Store::open(library.path()));
            // The first call reads and parses the stored state; it is not the figure.
            checked(store.apply_remote_operations({}, 1));
            bench.ResumeTiming();
            times.time([&] { merge(store); });
            bench.PauseTiming();
        }
        bench.ResumeTiming();
    }
    const double p95 = times.p95();
    bench.counters["p95_ms"] = p95;
    return p95;
}

std::map<int, double> page_millis;  // the p95 of each page size, for the growth figure

void BM_ChainInOnePage(benchmark::State& bench) {
    const int count = static_cast<int>(bench.range(0));
    const std::vector<sync::Op> ops = chain(count);
    const double p95 = time_merges(bench, [&](Store& store) {
        const auto counts = checked(store.apply_remote_operations(ops, 2));
        if (counts.applied != ops.size() || counts.pending != 0) std::abort();
    });
    page_millis[count] = p95;
    if (page_millis.contains(10000) && count != 10000) {
        bench.counters["growth_from_10k"] = p95 / page_millis[10000];
    }
}
BENCHMARK(BM_ChainInOnePage)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_ChainInPagesLastFirst(benchmark::State& bench) {
    const int count = static_cast<int>(bench.range(0));
    const std::vector<sync::Op> ops = chain(count);
    std::vector<std::vector<sync::Op>> pages;
    for (int end = count; end > 0; end -= 100) {
        pages.emplace_back(ops.begin() + std::max(0, end - 100), ops.begin() + end);
    }
    time_merges(bench, [&](Store& store) {
        std::uint64_t cursor = 1;
        std::uint64_t applied = 0;
        for (const auto& page : pages) {
            applied += checked(store.apply_remote_operations(page, ++cursor)).applied;
        }
        if (applied != ops.size()) std::abort();
    });
}
BENCHMARK(BM_ChainInPagesLastFirst)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
