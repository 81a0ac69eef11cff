// Playback with real libmpv on the null audio output: how soon a play shows the position moving
// (local file and loopback stream, and the first play of a fresh process), how soon a seek reads
// back, and what playing costs in CPU and memory over time. Run with QUILLORA_AUDIO_OUTPUT=null.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/player/player.hpp"
#include "quillora/player/testing/audio_files.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using quillora::bench::checked;
using quillora::core::Episode;
using quillora::player::Player;
namespace fs = std::filesystem;

// A library in a fresh temporary directory with one show of the given episodes, each either
// downloaded to a local file or streamed from its address.
class BenchLibrary {
  public:
    struct Item {
        std::string publisher;
        std::string address;
        std::optional<fs::path> file;
    };

    explicit BenchLibrary(const std::vector<Item>& items) {
        dir_ = fs::temp_directory_path() / ("quillora-bench-player-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        auto store = checked(quillora::core::Store::open(path()));
        quillora::feed::FeedDocument document;
        document.title = "Show";
        for (const Item& item : items) {
            quillora::feed::FeedEpisode episode;
            episode.publisher_id = item.publisher;
            episode.title = item.publisher;
            episode.enclosure_url = item.address;
            document.episodes.push_back(episode);
        }
        const std::string show = checked(store.import_feed("https://example.com/feed", document));
        for (Episode& episode : checked(store.show_episodes_in_scope(show, false))) {
            for (const Item& item : items) {
                if (item.publisher != episode.title) continue;
                if (item.file) checked(store.mark_download_ready(episode.id, *item.file));
                episodes_.push_back(episode);
            }
        }
    }
    ~BenchLibrary() { fs::remove_all(dir_); }

    fs::path path() const { return dir_ / "library.sqlite"; }
    fs::path file(const std::string& name) const { return dir_ / name; }
    const Episode& episode(std::size_t i) const { return episodes_.at(i); }

  private:
    fs::path dir_;
    std::vector<Episode> episodes_;
};

fs::path scratch(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / "quillora-bench-audio";
    fs::create_directories(dir);
    return dir / name;
}

// Waits (polling the snapshot every millisecond) until `episode` plays and its position has
// moved past where it started.
void wait_until_moving(const Player& player, const std::string& episode) {
    std::optional<std::uint64_t> start;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto now = player.snapshot();
        if (now.episode_id == episode) {
            if (!start) start = now.position_ms;
            if (!now.loading && now.position_ms > *start) return;
        }
        std::this_thread::sleep_for(1ms);
    }
    std::fprintf(stderr, "playback did not start\n");
    std::abort();
}

// Alternates between two episodes so that every play loads a file.
void play_until_moving(benchmark::State& state, const BenchLibrary& library) {
    Player player = checked(Player::with_sync_gate(library.path().string(), nullptr));
    std::size_t next = 0;
    for (auto _ : state) {
        const Episode& episode = library.episode(next++ % 2);
        const auto started = std::chrono::steady_clock::now();
        checked(player.play(episode));
        wait_until_moving(player, episode.id);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
}

void BM_PlayLocalUntilMoving(benchmark::State& state) {
    const fs::path wav = scratch("local.wav");
    quillora::player::testing::write_wav(wav, 120.0, 22050);
    const BenchLibrary library(
        {{"a", "https://cdn.invalid/a.wav", wav}, {"b", "https://cdn.invalid/b.wav", wav}});
    play_until_moving(state, library);
}
BENCHMARK(BM_PlayLocalUntilMoving)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_PlayStreamUntilMoving(benchmark::State& state) {
    const fs::path wav = scratch("stream.wav");
    quillora::player::testing::write_wav(wav, 120.0, 22050);
    std::ifstream in(wav, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), {});
    const quillora::base::testing::HttpServer server([&](httplib::Server& http) {
        http.Get("/episode.wav", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(body, "audio/wav");
        });
    });
    const BenchLibrary library({{"a", server.url("/episode.wav?a"), std::nullopt},
                                {"b", server.url("/episode.wav?b"), std::nullopt}});
    play_until_moving(state, library);
}
BENCHMARK(BM_PlayStreamUntilMoving)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SeekAndReadBack(benchmark::State& state) {
    const fs::path wav = scratch("seek.wav");
    quillora::player::testing::write_wav(wav, 600.0, 8000);
    const BenchLibrary library({{"a", "https://cdn.invalid/a.wav", wav}});
    Player player = checked(Player::with_sync_gate(library.path().string(), nullptr));
    checked(player.play(library.episode(0)));
    wait_until_moving(player, library.episode(0).id);
    std::uint64_t target = 0;
    for (auto _ : state) {
        target = (target + 137'000) % 590'000;
        const std::uint64_t seeks = player.snapshot().seek_count;
        const auto started = std::chrono::steady_clock::now();
        checked(player.seek_to(target));
        while (true) {
            const auto now = player.snapshot();
            if (now.seek_count > seeks && now.position_ms >= target &&
                now.position_ms < target + 1000) {
                break;
            }
            std::this_thread::yield();
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
}
BENCHMARK(BM_SeekAndReadBack)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long rss_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Plays a 64 kb/s MP3 at 1x for the benchmark's argument in seconds; reports the process's CPU
// use as a share of one core, and its resident memory at the start and the end.
void BM_PlayMp3(benchmark::State& state) {
    const auto seconds = static_cast<double>(state.range(0));
    const fs::path wav = scratch("long.wav");
    const fs::path mp3 = scratch("long.mp3");
    quillora::player::testing::write_wav(wav, seconds + 30, 22050);
    checked(quillora::player::testing::write_mp3(wav, mp3, 64));
    const BenchLibrary library({{"a", "https://cdn.invalid/a.mp3", mp3}});
    Player player = checked(Player::with_sync_gate(library.path().string(), nullptr));
    checked(player.play(library.episode(0)));
    wait_until_moving(player, library.episode(0).id);
    std::this_thread::sleep_for(2s);  // past the start

    for (auto _ : state) {
        const long rss_start = rss_kib();
        const double cpu_start = cpu_seconds();
        const auto wall_start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        state.counters["cpu_percent"] = 100.0 * (cpu_seconds() - cpu_start) / wall;
        state.counters["rss_start_kib"] = static_cast<double>(rss_start);
        state.counters["rss_end_kib"] = static_cast<double>(rss_kib());
    }
    if (player.snapshot().error) {
        std::fprintf(stderr, "%s\n", player.snapshot().error->c_str());
        std::abort();
    }
}
BENCHMARK(BM_PlayMp3)->Arg(30)->Unit(benchmark::kSecond)->Iterations(1);
// The soak: ten minutes; run it on its own with --benchmark_filter=BM_PlayMp3/600.
BENCHMARK(BM_PlayMp3)->Arg(600)->Unit(benchmark::kSecond)->Iterations(1);

// The first play of a process, which may load what playback needs: each run is a fresh process of
// this program (started with kFirstPlayVariable naming the file its figures go to) that starts a
// player on a library of one downloaded episode, then plays it until the position moves. Its
// figures: start_ms (the player's start), play_ms (the play until moving) and their sum
// first_play_ms. With QUILLORA_BENCH_BASELINE naming another build of this program, each run of
// this build is followed by one of that build: the two side by side as a before and after, as
// medians of the runs.
constexpr const char* kFirstPlayVariable = "QUILLORA_BENCH_FIRST_PLAY_FIGURES";

struct FirstPlay {
    double start_ms = 0;
    double play_ms = 0;
};

void BM_FirstPlayRun(benchmark::State& state) {
    const fs::path wav = scratch("first-" + std::to_string(::getpid()) + ".wav");
    quillora::player::testing::write_wav(wav, 30.0, 22050);
    const BenchLibrary library({{"a", "https://cdn.invalid/a.wav", wav}});
    FirstPlay figures;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        Player player = checked(Player::with_sync_gate(library.path().string(), nullptr));
        const auto started = std::chrono::steady_clock::now();
        checked(player.play(library.episode(0)));
        wait_until_moving(player, library.episode(0).id);
        const auto moving = std::chrono::steady_clock::now();
        figures.start_ms = std::chrono::duration<double, std::milli>(started - began).count();
        figures.play_ms = std::chrono::duration<double, std::milli>(moving - started).count();
    }
    fs::remove(wav);
    std::ofstream(std::getenv(kFirstPlayVariable)) << figures.start_ms << ' ' << figures.play_ms;
}

FirstPlay first_play_of(const std::string& program, const fs::path& dir) {
    const fs::path figures = dir / "figures.txt";
    fs::remove(figures);
    const pid_t pid =
        quillora::bench::spawn({program, "--benchmark_filter=BM_FirstPlayRun"},
                               quillora::bench::environment_with(
                                   {std::string(kFirstPlayVariable) + "=" + figures.string()}, {}),
                               dir / "run.log");
    int status = 0;
    FirstPlay played;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !(std::ifstream(figures) >> played.start_ms >> played.play_ms)) {
        throw std::runtime_error("the first-play run of " + program + " failed: see " +
                                 (dir / "run.log").string());
    }
    return played;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_FirstPlayOfAProcess(benchmark::State& state) {
    const fs::path dir =
        fs::temp_directory_path() / ("quillora-bench-first-play-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<std::pair<std::string, std::string>> builds{
        {"", fs::read_symlink("/proc/self/exe").string()}};
    if (const char* baseline = std::getenv("QUILLORA_BENCH_BASELINE"); baseline && *baseline)
        builds.emplace_back("baseline_", baseline);
    std::vector<std::vector<FirstPlay>> runs(builds.size());
    try {
        for (auto _ : state) {
            for (std::size_t b = 0; b < builds.size(); ++b)
                runs[b].push_back(first_play_of(builds[b].second, dir));
        }
    } catch (const std::runtime_error& error) {
        state.SkipWithError(error.what());
    }
    for (std::size_t b = 0; b < builds.size(); ++b) {
        std::vector<double> start;
        std::vector<double> play;
        std::vector<double> sum;
        for (const FirstPlay& run : runs[b]) {
            start.push_back(run.start_ms);
            play.push_back(run.play_ms);
            sum.push_back(run.start_ms + run.play_ms);
        }
        const std::string& prefix = builds[b].first;
        state.counters[prefix + "start_ms"] = median(start);
        state.counters[prefix + "play_ms"] = median(play);
        state.counters[prefix + "first_play_ms"] = median(sum);
    }
    fs::remove_all(dir);
}

// A process started for one first play registers that run alone.
const bool kRegistered = [] {
    if (std::getenv(kFirstPlayVariable)) {
        benchmark::RegisterBenchmark("BM_FirstPlayRun", BM_FirstPlayRun)->Iterations(1);
    } else {
        benchmark::RegisterBenchmark("BM_FirstPlayOfAProcess", BM_FirstPlayOfAProcess)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(10);
    }
    return true;
}();

}  // namespace
