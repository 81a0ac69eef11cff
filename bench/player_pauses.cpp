// Pause analysis of an hour-long 64 kb/s MP3: how much faster than real time it runs, and how
// quickly the player answers a command while an analysis runs beside it. Run with
// QUILLORA_AUDIO_OUTPUT=null.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "quillora/core/settings/settings.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/player/pauses.hpp"
#include "quillora/player/player.hpp"
#include "quillora/player/testing/audio_files.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using quillora::bench::checked;
using quillora::player::PauseStatus;
using quillora::player::Player;
namespace fs = std::filesystem;

constexpr double kHour = 3600;

// An hour of speech-like audio, tone and pauses of varied lengths, as a 64 kb/s MP3. Written
// once and kept in the temporary directory for later runs.
fs::path hour_mp3() {
    const fs::path dir = fs::temp_directory_path() / "quillora-bench-audio";
    fs::create_directories(dir);
    const fs::path mp3 = dir / "hour-with-pauses.mp3";
    if (fs::exists(mp3)) return mp3;
    std::vector<quillora::player::testing::AudioSegment> segments;
    const double talk[] = {4.0, 7.5, 2.5, 11.0, 5.0};
    const double pause[] = {0.4, 1.2, 0.7, 2.5, 0.9, 1.6};
    double total = 0;
    for (std::size_t i = 0; total < kHour; ++i) {
        segments.push_back({talk[i % 5], false});
        segments.push_back({pause[i % 6], true});
        total += talk[i % 5] + pause[i % 6];
    }
    const fs::path wav = dir / "hour-with-pauses.wav";
    quillora::player::testing::write_wav_segments(wav, segments, 22050);
    checked(quillora::player::testing::write_mp3(wav, mp3, 64));
    fs::remove(wav);
    return mp3;
}

// The analysis alone, on the benchmark's thread.
void BM_AnalyseHourMp3(benchmark::State& state) {
    const fs::path mp3 = hour_mp3();
    std::size_t gaps = 0;
    for (auto _ : state) {
        const std::atomic<bool> cancel{false};
        gaps = checked(quillora::player::pauses::analyse_file(mp3, cancel)).size();
    }
    state.counters["gaps"] = static_cast<double>(gaps);
    state.counters["times_real_time"] = benchmark::Counter(
        kHour * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnalyseHourMp3)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

// The player plays the hour's download with shortening on (argument 1), which starts its
// analysis; while it runs, each iteration sends a seek and waits until the published state shows
// it. With argument 0 shortening is off: the same without an analysis, for comparison.
void BM_CommandDuringAnalysis(benchmark::State& state) {
    const bool analysing = state.range(0) != 0;
    const fs::path mp3 = hour_mp3();
    const fs::path dir =
        fs::temp_directory_path() / ("quillora-bench-pauses-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path database = dir / "library.sqlite";
    quillora::core::Episode episode;
    {
        auto store = checked(quillora::core::Store::open(database));
        quillora::feed::FeedDocument document;
        document.title = "Show";
        quillora::feed::FeedEpisode item;
        item.publisher_id = "hour";
        item.title = "hour";
        item.enclosure_url = "https://cdn.invalid/hour.mp3";
        document.episodes.push_back(item);
        const std::string show = checked(store.import_feed("https://example.com/feed", document));
        episode = checked(store.show_episodes_in_scope(show, false)).at(0);
        checked(store.mark_download_ready(episode.id, mp3));
        checked(store.set_setting_flag(quillora::core::setting_keys::shorten_pauses, analysing));
    }
    {
        Player player = checked(Player::with_sync_gate(database.string(), nullptr));
        checked(player.play(episode));
        const auto wanted = analysing ? PauseStatus::Kind::Analysing : PauseStatus::Kind::Off;
        // A player that failed (no audio device without QUILLORA_AUDIO_OUTPUT=null) answers no
        // seek: the line fails with its error instead of waiting for ever.
        const auto failed = [&] {
            const auto error = player.snapshot().error;
            if (error) state.SkipWithError(("the player failed: " + *error).c_str());
            return error.has_value();
        };
        bool gave_up = false;
        while (!(gave_up = failed()) &&
               (player.snapshot().pause_status.kind != wanted || player.snapshot().loading)) {
            std::this_thread::sleep_for(1ms);
        }
        std::uint64_t target = 0;
        std::vector<double> millis;
        for (auto _ : state) {
            if (gave_up) break;
            if (player.snapshot().pause_status.kind != wanted) {
                state.SkipWithError("the analysis ended before the measurement");
                break;
            }
            target = (target + 137'000) % 3'000'000;
            const std::uint64_t seeks = player.snapshot().seek_count;
            const auto started = std::chrono::steady_clock::now();
            checked(player.seek_to(target));
            while (player.snapshot().seek_count == seeks && !(gave_up = failed()))
                std::this_thread::yield();
            if (gave_up) break;
            const double took =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            millis.push_back(took * 1000);
            state.SetIterationTime(took);
            std::this_thread::sleep_for(20ms);
        }
        std::sort(millis.begin(), millis.end());
        if (!millis.empty()) {
            state.counters["p95_ms"] = millis[millis.size() * 95 / 100];
            state.counters["worst_ms"] = millis.back();
        }
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_CommandDuringAnalysis)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100)
    ->Arg(0)
    ->Arg(1);

}  // namespace
