// Recording one operation (marking an episode played, with its transaction and commit) against
// the size of the stored merged state: 1,000, 10,000 and 50,000 episodes. Target: under 30 ms at
// 50,000 episodes.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>

#include "quillora/core/store.hpp"
#include "support.hpp"

namespace {

using quillora::bench::checked;

namespace fs = std::filesystem;
using namespace quillora;
using core::Store;

constexpr const char* kDevice = "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
constexpr const char* kOtherDevice = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";

// Shows of 100 episodes, every episode with played and current registers, one in five with a
// listening session, and a queue of up to 500 entries, as two devices would have made them.
sync::State state_of(int episodes) {
    sync::State state;
    state.version.set(kDevice, 3 * static_cast<std::uint64_t>(episodes));
    state.version.set(kOtherDevice, 3 * static_cast<std::uint64_t>(episodes));
    std::uint64_t seq = 0;
    const auto stamp = [&] {
        ++seq;
        return sync::Stamp{seq, seq % 2 ? kDevice : kOtherDevice, seq};
    };
    sync::Position place;
    for (int e = 0; e < episodes; ++e) {
        const int s = e / 100;
        const sync::ShowKey show = fmt::format("https://feeds.example.com/show-{}/feed.xml", s);
        if (e % 100 == 0) {
            state.shows[show].subscribes.push_back(
                {stamp(), sync::VersionVector{}, fmt::format("Show {}", s)});
        }
        auto& episode =
            state.episodes[{show, fmt::format("https://example.com/show-{}/episode/{}", s, e)}];
        episode.played = sync::Lww<bool>{stamp(), e % 3 == 0};
        episode.current = sync::Lww<bool>{stamp(), e % 100 > 90};
        if (e % 5 == 0) {
            episode.sessions[{kOtherDevice, fmt::format("session-{}", e)}] =
                sync::SessionState{stamp(), 1000ull * e, 1.25, 1'700'000'000'000};
        }
        if (e % 100 == 99 && state.queue_state.entries.size() < 500) {
            place = sync::Position::between(&place, nullptr, kDevice);
            const sync::Stamp added = stamp();
            state.queue_state.entries[added.dot()] = {
                {show, fmt::format("https://example.com/show-{}/episode/{}", s, e)},
                {added, place}};
        }
    }
    return state;
}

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
            auto transaction = checked(core::sqlite::Transaction::begin(
                store.connection(), core::sqlite::TransactionMode::Immediate));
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
        for (auto _ : bench) mark_played();
        bench.counters["state_MiB"] =
            static_cast<double>(checked(store.sync_meta_value("state"))->size()) / (1 << 20);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_MarkPlayed)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
