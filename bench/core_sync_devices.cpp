// Merging a pulled page whose operations name many devices in their contexts, at 1,000, 10,000
// and 20,000 devices, into a library enrolled with an empty merged state. Each figure is one call
// of the merge with its write transaction; the time should grow linearly with the devices (twice
// the devices, about twice the time). write_lock_ms is the longest time a call held the write
// lock (from BEGIN IMMEDIATE to the end of its COMMIT): what a write of the window or the player
// on another connection would wait behind it at most.
//
// - Fan-in: one device's operation names every other device in its context and comes first in
//   the page, before the one operation of each of those devices (in the order of a shuffle), so it
//   waits for every one of them in turn.
// - Chain: each device's operation names the previous device's, and the page holds them last to
//   first: every operation waits for the one after it in the page.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <utility>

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

// Times the write transactions of every connection opened while it lives (the connections of a
// store are opened with it): the longest span from a BEGIN IMMEDIATE to the end of the COMMIT or
// ROLLBACK after it. Connections are used on one thread at a time here.
class WriteLockTimes {
  public:
    WriteLockTimes() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&watch)); }
    ~WriteLockTimes() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&watch)); }
    WriteLockTimes(const WriteLockTimes&) = delete;
    WriteLockTimes& operator=(const WriteLockTimes&) = delete;

    // The longest span since the last call, in milliseconds.
    static double take_longest() { return std::exchange(longest(), 0.0); }

  private:
    using Clock = std::chrono::steady_clock;
    static double& longest() {
        static double value = 0;
        return value;
    }
    static std::optional<Clock::time_point>& begun() {
        static std::optional<Clock::time_point> value;
        return value;
    }
    static int watch(sqlite3* db, char**, const sqlite3_api_routines*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &on_statement, nullptr);
        return SQLITE_OK;
    }
    static int on_statement(unsigned event, void*, void* statement, void*) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        if (sql == nullptr) return 0;
        if (event == SQLITE_TRACE_STMT && std::strcmp(sql, "BEGIN IMMEDIATE") == 0) {
            begun() = Clock::now();
        } else if (event == SQLITE_TRACE_PROFILE && begun() &&
                   (std::strcmp(sql, "COMMIT") == 0 || std::strcmp(sql, "ROLLBACK") == 0)) {
            const double held =
                std::chrono::duration<double, std::milli>(Clock::now() - *begun()).count();
            longest() = std::max(longest(), held);
            begun().reset();
        }
        return 0;
    }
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
    const WriteLockTimes locks;
    double write_lock_ms = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        auto library = std::make_unique<EnrolledLibrary>();
        core::Store store = checked(core::Store::open(library->path()));
        const std::vector<sync::Op> page = Page(devices, random);
        WriteLockTimes::take_longest();
        bench.ResumeTiming();
        times.time([&] {
            const auto counts = checked(store.apply_remote_operations(page, 1));
            if (counts.applied != page.size() || counts.pending != 0) std::abort();
        });
        bench.PauseTiming();
        write_lock_ms = std::max(write_lock_ms, WriteLockTimes::take_longest());
        library.reset();
        bench.ResumeTiming();
    }
    bench.counters["p95_ms"] = times.p95();
    bench.counters["write_lock_ms"] = write_lock_ms;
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
