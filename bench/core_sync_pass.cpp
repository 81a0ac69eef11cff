// The first sync of a library of 50,000 episodes (500 shows of 100, a third of them played, with
// queue entries and listening positions) into an empty account through the loopback sync server,
// and the pull of it onto a second, empty device. Each is timed from sign-in to the pass that
// leaves nothing to send, backfill or pull, and reports the process's peak resident memory.
// Targets: each under 10 s and 300 MB. Run each alone (--benchmark_filter) for its own peak.
// The CPU column is the CPU time of the whole process (the device and the loopback server
// together), which a busy machine does not stretch as it does the wall-clock time.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>

#include "quillora/core/store/store.hpp"
#include "quillora/sync/testing/sync_server.hpp"
#include "support.hpp"

namespace {

using quillora::bench::checked;
namespace fs = std::filesystem;
using namespace quillora;
using core::Store;

constexpr int kShows = 500;
constexpr int kEpisodesPerShow = 100;

class TempLibrary {
  public:
    TempLibrary() {
        std::string pattern = (fs::temp_directory_path() / "quillora-bench-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
    }
    ~TempLibrary() { fs::remove_all(dir_); }
    fs::path path() const { return dir_ / "library.sqlite"; }

  private:
    fs::path dir_;
};

void fill(Store& store) {
    for (int s = 0; s < kShows; ++s) {
        feed::FeedDocument document;
        document.title = fmt::format("Show {}", s);
        for (int e = 0; e < kEpisodesPerShow; ++e) {
            feed::FeedEpisode& item = document.episodes.emplace_back();
            item.publisher_id = fmt::format("show-{}-episode-{}", s, e);
            item.title = fmt::format("Episode {}", e);
            item.enclosure_url = fmt::format("https://cdn.example.com/{}/{}.mp3", s, e);
            item.published_at = fmt::format("2024-01-01T00:{:02}:{:02}Z", e % 60, s % 60);
        }
        (void)checked(store.upsert_feed(
            fmt::format("https://feeds.example.com/show-{}/feed.xml", s), document));
    }
}

// Passes until one succeeds with nothing left; gives how many it took.
int settle(Store& store, core::sync_client::TokenStore& tokens, const fs::path& database) {
    for (int passes = 1;; ++passes) {
        const core::SyncReport report = store.sync_once(std::nullopt, tokens, database);
        if (report.error) {
            std::fprintf(stderr, "sync pass failed: %s\n", report.error->message.c_str());
            std::abort();
        }
        if (!report.played_backfill_pending && report.pulled == 0 &&
            checked(store.pending_operation_count()) == 0) {
            return passes;
        }
    }
}

double peak_megabytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A library filled as above, a third of its episodes played before sync was on.
void fill_played(Store& store, const fs::path& database) {
    fill(store);
    auto db = checked(core::sqlite::Connection::open(database.string(), SQLITE_OPEN_READWRITE));
    checked(db.execute("UPDATE episodes SET played = 1 WHERE rowid % 3 = 0"));
}

void BM_FirstSyncOf50000Episodes(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        sync::testing::SyncServer server;
        TempLibrary library;
        core::sync_client::FileTokenStore tokens;
        Store store = checked(Store::open(library.path()));
        fill_played(store, library.path());
        state.ResumeTiming();

        checked(
            store.sync_sign_in(server.url(), server.issue_code(), tokens, library.path(), "bench"));
        state.counters["passes"] = settle(store, tokens, library.path());
        state.counters["server_ops"] =
            static_cast<double>(server.operations(server.default_library_id()).size());
    }
    state.counters["peak_MB"] = peak_megabytes();
}
BENCHMARK(BM_FirstSyncOf50000Episodes)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_PullOf50000EpisodesOntoASecondDevice(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        sync::testing::SyncServer server;
        core::sync_client::FileTokenStore tokens;
        TempLibrary first;
        {
            Store store = checked(Store::open(first.path()));
            fill_played(store, first.path());
            checked(store.sync_sign_in(server.url(), server.issue_code(), tokens, first.path(),
                                       "bench"));
            settle(store, tokens, first.path());
        }
        TempLibrary second;
        Store store = checked(Store::open(second.path()));
        state.ResumeTiming();

        checked(
            store.sync_sign_in(server.url(), server.issue_code(), tokens, second.path(), "bench"));
        state.counters["passes"] = settle(store, tokens, second.path());
        state.counters["shows_to_fetch"] =
            static_cast<double>(checked(store.shows_to_fetch()).size());
    }
    state.counters["peak_MB"] = peak_megabytes();
}
BENCHMARK(BM_PullOf50000EpisodesOntoASecondDevice)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
