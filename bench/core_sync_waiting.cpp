// Pulled pages merged while operations of many devices wait for operations that have not come
// (each waiting device's next operation depends on one of its own that the server has not sent):
// a page of 100 operations of another device with 16,000 devices waiting, and whole pulls that
// leave 50 more devices waiting with each page of 100, 25 to 200 pages long. A page costs what it
// brings, however much waits: target under 20 ms a page in both, so that a pull grows linearly
// with its pages.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "library_state.hpp"
#include "quillora/core/outbox/outbox.hpp"
#include "quillora/core/store/store.hpp"
#include "state_library.hpp"
#include "support.hpp"

namespace {

using quillora::bench::checked;
using quillora::bench::kOtherDevice;
using quillora::bench::state_episode;

using namespace quillora;
using core::Store;

constexpr int kEpisodes = 1000;

// The second operation of device `n` of the waiting ones, whose first has not come.
sync::Op waiting_op(int n) {
    sync::State state;
    const std::string device = fmt::format("waiting-{:05}", n);
    const sync::EpisodeKey episode = state_episode(n % kEpisodes);
    sync::Op first = core::new_operation(state, device, {sync::OpKind::SetPlayed{episode, true}});
    if (!state.apply(first)) std::abort();
    return core::new_operation(state, device, {sync::OpKind::SetPlayed{episode, false}});
}

// Operations of the other device that merge at once, made on its own copy of the state.
class Other {
  public:
    explicit Other(Store& store) : state_(checked(store.load_sync_state())) {}
    std::vector<sync::Op> page(int count) {
        std::vector<sync::Op> ops;
        for (int n = 0; n < count; ++n) {
            const sync::EpisodeKey episode = state_episode(next_++ % kEpisodes);
            sync::Op op = core::new_operation(state_, kOtherDevice,
                                              {sync::OpKind::SetPlayed{episode, next_ % 2 == 0}});
            if (!state_.apply(op)) std::abort();
            ops.push_back(std::move(op));
        }
        return ops;
    }

  private:
    sync::State state_;
    int next_ = 0;
};

void BM_PageWithManyWaiting(benchmark::State& bench) {
    quillora::bench::StateLibrary library(kEpisodes);
    Store store = checked(Store::open(library.path()));
    std::uint64_t cursor = 0;
    for (int n = 0; n < 16000; n += 2000) {
        std::vector<sync::Op> ops;
        for (int d = n; d < n + 2000; ++d)
            ops.push_back(waiting_op(d));
        checked(store.apply_remote_operations(ops, ++cursor));
    }
    Other other(store);
    quillora::bench::WallTimes times;
    for (auto _ : bench) {
        bench.PauseTiming();
        const std::vector<sync::Op> ops = other.page(100);
        bench.ResumeTiming();
        times.time([&] {
            const auto counts = checked(store.apply_remote_operations(ops, ++cursor));
            if (counts.applied != ops.size() || counts.pending != 16000) std::abort();
        });
    }
    bench.counters["p95_ms"] = times.p95();
}
BENCHMARK(BM_PageWithManyWaiting)->Unit(benchmark::kMillisecond)->Iterations(30);

// One pull of range(0) pages, each of 50 operations that merge and 50 that stay waiting.
void BM_PullLeavingDevicesWaiting(benchmark::State& bench) {
    const auto pages = static_cast<int>(bench.range(0));
    quillora::bench::WallTimes times;
    for (auto _ : bench) {
        bench.PauseTiming();
        {
            quillora::bench::StateLibrary library(kEpisodes);
            Store store = checked(Store::open(library.path()));
            Other other(store);
            std::vector<std::vector<sync::Op>> pull;
            for (int p = 0; p < pages; ++p) {
                std::vector<sync::Op> ops = other.page(50);
                for (int d = 0; d < 50; ++d)
                    ops.push_back(waiting_op(p * 50 + d));
                pull.push_back(std::move(ops));
            }
            checked(store.load_sync_state());
            bench.ResumeTiming();
            times.time([&] {
                std::uint64_t cursor = 0;
                for (const std::vector<sync::Op>& ops : pull)
                    checked(store.apply_remote_operations(ops, ++cursor));
            });
            bench.PauseTiming();
        }
        bench.ResumeTiming();
    }
    bench.counters["pull_ms"] = times.p95();
    bench.counters["per_page_ms"] = times.p95() / pages;
}
BENCHMARK(BM_PullLeavingDevicesWaiting)
    ->Unit(benchmark::kMillisecond)
    ->Arg(25)
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Iterations(1);

}  // namespace
