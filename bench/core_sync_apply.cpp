// Merging what the sync server sends into a library of 50,000 episodes (500 shows of 100) whose
// merged state holds all of them: a pulled page of 100 operations of another device (played and
// current flags, listening positions, queue changes), and a whole snapshot of the state. Each is
// one call with its transaction and its projection into the library tables. Targets: a page under
// 20 ms, a snapshot under 1 s.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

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

constexpr int kEpisodes = 50000;

quillora::bench::StateLibrary& library() {
    static quillora::bench::StateLibrary big(kEpisodes);
    return big;
}

void BM_ApplyPulledPage(benchmark::State& bench) {
    Store store = checked(Store::open(library().path()));
    // The other device makes its operations on its own copy of the merged state.
    sync::State remote = checked(store.load_sync_state());
    std::mt19937 random(5);
    const auto pick = [&](int bound) {
        return std::uniform_int_distribution<int>(0, bound - 1)(random);
    };
    std::uint64_t cursor = 0;
    const auto page = [&] {
        std::vector<sync::Op> ops;
        for (int n = 0; n < 100; ++n) {
            const sync::EpisodeKey episode = state_episode(pick(kEpisodes));
            sync::OpKind kind;
            if (n % 10 == 9) {
                const auto entries = remote.queue_entries();
                if (n % 20 == 9 && !entries.empty()) {
                    kind = {sync::OpKind::QueueRemove{entries[pick(entries.size())].entry}};
                } else {
                    kind = {sync::OpKind::QueueAdd{
                        episode,
                        checked(core::sync_queue_position(
                            remote,
                            entries.empty() ? std::nullopt : std::optional(entries.back().entry),
                            std::nullopt, kOtherDevice))}};
                }
            } else if (n % 10 < 4) {
                kind = {sync::OpKind::SetPlayed{episode, pick(2) == 0}};
            } else if (n % 10 < 7) {
                kind = {sync::OpKind::Checkpoint{episode, "session", remote.generation(episode),
                                                 false, 1000ull * pick(3600), 1.5}};
            } else {
                kind = {sync::OpKind::SetCurrent{episode, pick(2) == 0}};
            }
            sync::Op op = core::new_operation(remote, kOtherDevice, std::move(kind));
            if (!remote.apply(op)) std::abort();
            ops.push_back(std::move(op));
        }
        return ops;
    };
    // The first call reads and parses the stored state; the figure is the cost of later pages.
    checked(store.apply_remote_operations(page(), ++cursor));
    quillora::bench::WallTimes times;
    for (auto _ : bench) {
        bench.PauseTiming();
        const std::vector<sync::Op> ops = page();
        bench.ResumeTiming();
        times.time([&] {
            const auto counts = checked(store.apply_remote_operations(ops, ++cursor));
            if (counts.applied != ops.size()) std::abort();
        });
    }
    bench.counters["p95_ms"] = times.p95();
}
BENCHMARK(BM_ApplyPulledPage)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_LoadSnapshot(benchmark::State& bench) {
    Store store = checked(Store::open(library().path()));
    // Two snapshots that differ in every played flag (a third of the episodes played in one, the
    // other two thirds in the other), loaded in turn, so that every load rewrites 50,000 rows.
    sync::State states[2] = {checked(store.load_sync_state()), {}};
    states[1] = states[0];
    for (auto& [key, episode] : states[1].episodes) {
        if (episode.played) episode.played->value = !episode.played->value;
    }
    std::uint64_t cursor = 0;
    quillora::bench::WallTimes times;
    for (auto _ : bench) {
        bench.PauseTiming();
        sync::Snapshot snapshot{1, ++cursor, states[cursor % 2]};
        bench.ResumeTiming();
        times.time([&] { checked(store.load_sync_snapshot(std::move(snapshot))); });
    }
    bench.counters["p95_ms"] = times.p95();
}
BENCHMARK(BM_LoadSnapshot)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
