// Downloading a 1 GiB episode from a loopback server, with progress reported as the download
// worker reports it: throughput (target at least 500 MB/s) and the downloading thread's CPU time
// per GiB (target at most 0.5 s), so that the copy loop is never the bottleneck. The media file is
// flushed to disk once at the end, as in real use. CPU time is the figure to compare: pin the
// program (taskset) and alternate runs on a loaded machine.
//
// The floor (BM_WriteOneGiBFloor, run first) is what no download can spare: the same bytes
// written to a file from one 1 MiB buffer and flushed once, with nothing received. Most of a
// download's CPU time is the kernel copying into the page cache, which varies with the machine's
// memory state; the download's ratio to the floor is the steadier figure.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "quillora/base/testing/scripted_server.hpp"
#include "quillora/core/downloads/downloads.hpp"
#include "support.hpp"

namespace {

using quillora::bench::checked;
namespace fs = std::filesystem;
using quillora::base::testing::Connection;
using quillora::base::testing::RawRequest;
using quillora::base::testing::ScriptedServer;
using quillora::core::Store;

constexpr std::size_t kEpisodeBytes = std::size_t{1} << 30;
constexpr std::size_t kSendChunk = std::size_t{1} << 20;
constexpr double kTargetMegabytesPerSecond = 500;
constexpr double kTargetCpuSecondsPerGiB = 0.5;

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The floor's CPU seconds per GiB; 0 until BM_WriteOneGiBFloor has run.
double floor_cpu_s_per_gib = 0;

void BM_WriteOneGiBFloor(benchmark::State& state) {
    const std::string chunk(kSendChunk, 'a');
    const fs::path dir = fs::temp_directory_path() / "quillora-bench-downloads-floor";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path path = dir / "episode.mp3";
    double cpu = 0;
    for (auto _ : state) {
        const double cpu_start = thread_cpu_seconds();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) std::abort();
        for (std::size_t written = 0; written < kEpisodeBytes; written += kSendChunk) {
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
                std::abort();
        }
        if (::fsync(fd) != 0 || ::close(fd) != 0) std::abort();
        cpu += thread_cpu_seconds() - cpu_start;

        state.PauseTiming();
        fs::remove(path);
        state.ResumeTiming();
    }
    floor_cpu_s_per_gib = cpu / static_cast<double>(state.iterations());
    state.counters["floor_cpu_s_per_GiB"] = floor_cpu_s_per_gib;
    fs::remove_all(dir);
}
BENCHMARK(BM_WriteOneGiBFloor)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadOneGiB(benchmark::State& state) {
    const std::string chunk(kSendChunk, 'a');
    ScriptedServer server([&chunk](const RawRequest&, Connection& c) {
        c.send(
            fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nETag: \"v1\"\r\n"
                        "Connection: close\r\n\r\n",
                        kEpisodeBytes));
        for (std::size_t sent = 0; sent < kEpisodeBytes; sent += kSendChunk) {
            if (!c.send(chunk)) return;
        }
    });
    const fs::path dir = fs::temp_directory_path() / "quillora-bench-downloads";
    fs::remove_all(dir);
    fs::create_directories(dir);
    Store store = checked(Store::open(dir / "library.sqlite"));
    // The benchmark's own connection on the library file, for the rows no store method writes.
    auto db = checked(quillora::core::sqlite::Connection::open((dir / "library.sqlite").native(),
                                                               SQLITE_OPEN_READWRITE));
    checked(
        db.execute_batch("INSERT INTO subscriptions (id, feed_url, title) VALUES ('s', "
                         "'https://x.example/f', 'S')"));
    checked(
        db.execute("INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url) "
                   "VALUES ('e', 's', 'e', 'E', ?1)",
                   server.url("/episode.mp3")));

    quillora::core::DownloadProgress progress;
    const auto report = [&progress](std::optional<std::uint64_t> total, std::uint64_t done) {
        progress.update("e", quillora::core::TransferProgress{total, done});
    };
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double cpu_start = thread_cpu_seconds();
        const auto wall_start = std::chrono::steady_clock::now();
        const fs::path media_path =
            checked(quillora::core::run_download(store, dir / "media", "e", report));
        wall +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        cpu += thread_cpu_seconds() - cpu_start;

        state.PauseTiming();
        fs::remove(media_path);
        checked(db.execute_batch("DELETE FROM downloads"));
        state.ResumeTiming();
    }
    const double gib = static_cast<double>(state.iterations());
    state.counters["MB/s"] = gib * static_cast<double>(kEpisodeBytes) / 1e6 / wall;
    state.counters["target_MB/s"] = kTargetMegabytesPerSecond;
    state.counters["cpu_s_per_GiB"] = cpu / gib;
    state.counters["target_cpu_s_per_GiB"] = kTargetCpuSecondsPerGiB;
    if (floor_cpu_s_per_gib > 0) state.counters["x_floor"] = cpu / gib / floor_cpu_s_per_gib;
    fs::remove_all(dir);
}

BENCHMARK(BM_DownloadOneGiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
