// Merging a pulled page whose operations name many devices in their contexts, at 1,000, 10,000
// and 20,000 devices, into a library enrolled with an empty merged state. Each figure is one call
// of the merge with its write transaction; the time should grow linearly with the devices (twice
// the devices, about twice the time).
//
// - Fan-in: one device's operation names every other device in its context and comes first in
//   the page, before the one operation of each of those devices (in the order of a shuffle), so it
//   waits for every one of them in turn.
// - Chain: each device's operation names the previous device's, and the page holds them last to
//   first: every operation waits for the one after it in the page.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "library_state.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/sync/op.hpp"
#include "support.hpp"

namespace {

using quillora::bench::checked;
using namespace quillora;

// A library file enrolled as kDevice with an empty merged state; removed with its folder.
class EnrolledLibrary {
  public:
    EnrolledLibrary() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quillora-bench-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        core::Store store = checked(core::Store::open(path()));
        checked(store.set_sync_meta_value("device_id", quillora::bench::kDevice));
        checked(store.save_sync_state(sync::State{}));
    }
    ~EnrolledLibrary() { std::filesystem::remove_all(dir_); }
    EnrolledLibrary(const EnrolledLibrary&) = delete;
    EnrolledLibrary& operator=(const EnrolledLibrary&) = delete;

    std::filesystem::path path() const { return dir_ / "library.sqlite"; }

  private:
    std::filesystem::path dir_;
};

// Device names in the shape of UUIDs, in random order.
std::vector<std::string> device_names(int count, std::mt19937_64& random) {
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::uint64_t a = random(), b = random();
        names.push_back(fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", a >> 32,
                                    (a >> 16) & 0xFFFF, a & 0xFFF, b >> 52, b & 0xFFFFFFFFFFFF));
    }
    return names;
}

sync::Op operation(std::string device, sync::VersionVector context, int episode) {
    sync::Op op;
    op.id = fmt::format("op-{}", device);
    op.device = std::move(device);
    op.seq = 1;
    op.context = std::move(context);
    op.wall_time_ms = 1'700'000'000'000;
    op.kind = {sync::OpKind::SetPlayed{quillora::bench::state_episode(episode % 100), true}};
    return op;
}

std::vector<sync::Op> fan_in_page(int devices, std::mt19937_64& random) {
    std::vector<std::string> names = device_names(devices, random);
    std::vector<sync::VersionVector::Entry> everyone;
    for (const std::string& name : names)
        everyone.emplace_back(name, 1);
    std::vector<sync::Op> page;
    page.push_back(operation(quillora::bench::kOtherDevice,
                             sync::VersionVector::from_entries(std::move(everyone)), 0));
    std::shuffle(names.begin(), names.end(), random);
    for (int i = 0; i < devices; ++i)
        page.push_back(operation(names[static_cast<std::size_t>(i)], {}, i));
    return page;
}

std::vector<sync::Op> chain_page(int devices, std::mt19937_64& random) {
    const std::vector<std::string> names = device_names(devices, random);
    std::vector<sync::Op> page;
    for (int i = devices - 1; i >= 0; --i) {
        sync::VersionVector context;
        if (i > 0) context.set(names[static_cast<std::size_t>(i - 1)], 1);
        page.push_back(operation(names[static_cast<std::size_t>(i)], std::move(context), i));
    }
    return page;
}

template <std::vector<sync::Op> (*Page)(int, std::mt19937_64&)>
void BM_MergePageNamingDevices(benchmark::State& bench) {
    const int devices = static_cast<int>(bench.range(0));
    std::mt19937_64 random(7);
    quillora::bench::WallTimes times;
    for (auto _ : bench) {
        bench.PauseTiming();
        auto library = std::make_unique<EnrolledLibrary>();
        core::Store store = checked(core::Store::open(library->path()));
        const std::vector<sync::Op> page = Page(devices, random);
        bench.ResumeTiming();
        times.time([&] {
            const auto counts = checked(store.apply_remote_operations(page, 1));
            if (counts.applied != page.size() || counts.pending != 0) std::abort();
        });
        bench.PauseTiming();
        library.reset();
        bench.ResumeTiming();
    }
    bench.counters["p95_ms"] = times.p95();
    bench.counters["us_per_device"] = benchmark::Counter(
        static_cast<double>(devices),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK_TEMPLATE(BM_MergePageNamingDevices, fan_in_page)
    ->Name("BM_MergeFanIn")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_TEMPLATE(BM_MergePageNamingDevices, chain_page)
    ->Name("BM_MergeChain")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
