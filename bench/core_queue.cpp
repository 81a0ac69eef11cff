// The queue and checkpoint writers of the library store, on a library whose merged state holds
// 10,000 or 50,000 episodes (the second argument):
// - save_checkpoint with 1,000 and 10,000 operations waiting in the outbox (every one of them a
//   checkpoint of another session), folding into the session's pending operation at the end of
//   the outbox (Amend) or recording a new one (Record). Target: p95 under 5 ms.
// - reorder_queue on a 500-entry queue, each move recorded. Target: p95 under 10 ms.
// - enqueue and remove_from_queue of one episode, each recorded. Target: p95 under 5 ms.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

#include "library_state.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/sync/op_json.hpp"
#include "support.hpp"

namespace {

using namespace quillora;
using bench::checked;
using bench::kDevice;
using core::Store;
namespace fs = std::filesystem;

class TempLibrary {
  public:
    TempLibrary() {
        std::string pattern = (fs::temp_directory_path() / "quillora-bench-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
    }
    ~TempLibrary() { fs::remove_all(dir_); }
    fs::path path() const { return dir_ / "library.sqlite"; }
    // A connection of the benchmark's own on the library file, for writing what no store method
    // writes.
    core::sqlite::Connection sql() const {
        return checked(core::sqlite::Connection::open(path().native(), SQLITE_OPEN_READWRITE));
    }

  private:
    fs::path dir_;
};

// A library with the first `episodes` episodes of state_of's first shows and the merged state of
// `state_episodes` episodes, enrolled as kDevice.
Store open_library(const TempLibrary& temp, int episodes, int state_episodes) {
    Store store = checked(Store::open(temp.path()));
    for (int show = 0; show * 100 < episodes; ++show) {
        feed::FeedDocument doc;
        doc.title = fmt::format("Show {}", show);
        for (int e = show * 100; e < std::min(episodes, show * 100 + 100); ++e) {
            feed::FeedEpisode& item = doc.episodes.emplace_back();
            item.publisher_id = bench::state_episode(e).publisher_id;
            item.title = fmt::format("Episode {}", e);
            item.enclosure_url = fmt::format("https://cdn.example.com/{}.mp3", e);
        }
        checked(store.import_feed(bench::state_episode(show * 100).show, doc));
    }
    checked(store.set_sync_meta_value("device_id", kDevice));
    checked(store.save_sync_state(bench::state_of(state_episodes)));
    return store;
}

std::string episode_id(core::sqlite::Connection& db, int e) {
    auto query = checked(db.prepare("SELECT id FROM episodes WHERE publisher_id = ?1"));
    checked(query.bind_all(bench::state_episode(e).publisher_id));
    checked(query.step());
    return checked(query.get<std::string>(0));
}

// `rows` checkpoint operations of other sessions, as a long time without a sync pass leaves them.
void fill_outbox(Store& store, core::sqlite::Connection& db, int rows, int state_episodes) {
    const sync::State state = checked(store.load_sync_state());
    auto insert =
        checked(db.prepare("INSERT INTO sync_outbox (seq, op_id, op_json) VALUES (?1, ?2, ?3)"));
    for (int row = 1; row <= rows; ++row) {
        sync::Op op;
        op.id = fmt::format("00000000-0000-4000-8000-{:012}", row);
        op.device = kDevice;
        op.seq = static_cast<std::uint64_t>(row);
        op.context = state.version;
        op.wall_time_ms = 1'700'000'000'000;
        op.kind = sync::OpKind{sync::OpKind::Checkpoint{bench::state_episode(row % state_episodes),
                                                        fmt::format("old-session-{}", row),
                                                        std::nullopt, true, 1000, 1.0}};
        checked(insert.bind_all(static_cast<std::int64_t>(row), op.id, sync::op_to_json(op)));
        checked(insert.run());
    }
}

void BM_SaveCheckpoint(benchmark::State& bench, bool amend) {
    const int rows = static_cast<int>(bench.range(0));
    const int state_episodes = static_cast<int>(bench.range(1));
    TempLibrary temp;
    {
        Store store = open_library(temp, 1, state_episodes);
        auto db = temp.sql();
        fill_outbox(store, db, rows, state_episodes);
        const std::string episode = episode_id(db, 0);
        // The session's operation waits at the end of the outbox.
        checked(store.save_checkpoint(episode, "playing", 0, 1.0));
        // A fresh connection, as the audio thread's would be.
        store = checked(Store::open(temp.path()));
        // Its first save reads the stored state; the figure is the steady cost of each later one.
        checked(store.save_checkpoint(episode, amend ? "playing" : "warm-up", 0, 1.0));
        std::int64_t position = 0;
        bench::WallTimes times;
        for (auto _ : bench) {
            position += 1000;
            const std::string session = amend ? "playing" : fmt::format("new-{}", position);
            times.time([&] { checked(store.save_checkpoint(episode, session, position, 1.0)); });
        }
        bench.counters["p95_ms"] = times.p95();
    }
}
BENCHMARK_CAPTURE(BM_SaveCheckpoint, Amend, true)
    ->Args({1000, 10000})
    ->Args({10000, 10000})
    ->Args({10000, 50000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SaveCheckpoint, Record, false)
    ->Args({1000, 10000})
    ->Args({10000, 10000})
    ->Args({10000, 50000})
    ->Unit(benchmark::kMillisecond);

void BM_ReorderQueue(benchmark::State& bench) {
    const int entries = static_cast<int>(bench.range(0));
    TempLibrary temp;
    {
        Store store = open_library(temp, entries, static_cast<int>(bench.range(1)));
        auto db = temp.sql();
        std::vector<std::string> ids;
        for (int e = 0; e < entries; ++e) {
            ids.push_back(episode_id(db, e));
            checked(store.enqueue(ids.back()));
        }
        store = checked(Store::open(temp.path()));
        // The first move reads the stored state; the figure is the steady cost of each later one.
        checked(store.reorder_queue(ids.back(), ids.size() - 1));
        std::size_t n = 0;
        bench::WallTimes times;
        for (auto _ : bench) {
            // From the middle to the front, and from the end to the middle.
            const std::size_t from = n % 2 ? ids.size() / 2 : ids.size() - 1;
            const std::size_t to = n % 2 ? 0 : ids.size() / 2;
            bench.PauseTiming();
            const auto queue = checked(store.queue_ids());
            bench.ResumeTiming();
            times.time([&] { checked(store.reorder_queue(queue[from], to)); });
            ++n;
        }
        bench.counters["p95_ms"] = times.p95();
    }
}
BENCHMARK(BM_ReorderQueue)->Args({500, 10000})->Args({500, 50000})->Unit(benchmark::kMillisecond);

// Adding an episode at the end of a 500-entry queue and taking it out again, one change each.
void BM_QueueAddRemove(benchmark::State& bench) {
    const int entries = 500;
    TempLibrary temp;
    {
        Store store = open_library(temp, entries + 1, static_cast<int>(bench.range(0)));
        auto db = temp.sql();
        for (int e = 0; e < entries; ++e)
            checked(store.enqueue(episode_id(db, e)));
        const std::string extra = episode_id(db, entries);
        store = checked(Store::open(temp.path()));
        // The first change reads the stored state; the figure is the steady cost of each later one.
        checked(store.enqueue(extra));
        checked(store.remove_from_queue(extra));
        bench::WallTimes times;
        for (auto _ : bench) {
            times.time([&] { checked(store.enqueue(extra)); });
            times.time([&] { checked(store.remove_from_queue(extra)); });
        }
        bench.counters["p95_ms"] = times.p95();
    }
}
BENCHMARK(BM_QueueAddRemove)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
