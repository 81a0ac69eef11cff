// Opening the library store: a current 50,000-episode database (target under 20 ms), and the full
// migration of such a library from schema version 4, with its backfills, and its peak memory:
// SQLite's own high-water mark and the process's peak resident size (which the fixture, itself
// built by one such migration, shares).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>

#include "quillora/core/store/schema.hpp"
#include "quillora/core/store/store.hpp"
#include "support.hpp"

namespace {

using quillora::bench::checked;
namespace fs = std::filesystem;
using quillora::core::Store;
using quillora::core::sqlite::Connection;
using quillora::core::sqlite::Transaction;
using quillora::core::sqlite::TransactionMode;

// With kEpisodesPerShow this gives 100 * 500 = 50,000 episodes, the product both benchmarks report
// as their episodes counter.
constexpr int kShows = 100;
constexpr int kEpisodesPerShow = 500;

// Show notes of a typical size: a few paragraphs with links and a list.
std::string notes_for(int episode) {
    std::string notes = "<p>Episode " + std::to_string(episode) +
                        " of the show, where we talk with our guest about the week's news, "
                        "<a href=\"https://example.com/a\">the article</a> that started it and "
                        "what comes next.</p>";
    notes += "<ul>";
    // Six chapter lines seven minutes apart, from 0:00 to 35:00.
    for (int i = 0; i < 6; ++i) {
        notes += "<li>" + std::to_string(i * 7) + ":00 A chapter heading with a few words</li>";
    }
    notes +=
        "</ul><p>Support the show at <a href=\"https://example.com/support\">example.com</a>."
        " Sponsored by a company that sells things people may want.</p>";
    return notes;
}

// A library at schema version 4 with kShows shows of kEpisodesPerShow episodes each, some of them
// played, queued, in progress or downloaded.
void build_version_4(const fs::path& path) {
    // Opened as a plain connection, since Store::open would bring the file up to the current
    // schema.
    auto db = checked(Connection::open(path.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    // SQLite cannot switch to WAL inside a transaction, so this comes before the begin.
    checked(db.execute_batch("PRAGMA journal_mode = WAL"));
    auto transaction = checked(Transaction::begin(db, TransactionMode::Immediate));
    for (int number = 1; number <= 4; ++number) {
        checked(db.execute_batch(std::string(quillora::core::schema::migration_sql(number))));
    }
    auto show =
        checked(db.prepare("INSERT INTO subscriptions (id, feed_url, title) VALUES (?1, ?2, ?3)"));
    auto episode = checked(
        db.prepare("INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url, "
                   "duration_ms, published_at, show_notes, played) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                   "?7, ?8, ?9)"));
    // Counts across all shows, so queue positions never repeat: ten entries per show give 0 to
    // 999.
    int queued = 0;
    for (int s = 0; s < kShows; ++s) {
        const std::string show_id = "show-" + std::to_string(s);
        checked(show.bind_all(show_id, "https://feeds.example.com/show/" + std::to_string(s) + "/",
                              "Show " + std::to_string(s)));
        checked(show.run());
        for (int e = 0; e < kEpisodesPerShow; ++e) {
            // Numbers the episode across the library, which keeps ids unique: show 2, episode 3
            // becomes 1003. The publisher id uses e instead and so repeats from show to show.
            const int n = s * kEpisodesPerShow + e;
            const std::string id = "episode-" + std::to_string(n);
            char published[32];
            // Four episodes share a month and 48 a year, and the day stays within 1 to 28, so
            // every date is valid. Episode 100 gets 2012-02-17T06:00:00Z, and the last, 499, falls
            // in 2020.
            snprintf(published, sizeof published, "20%02d-%02d-%02dT06:00:00Z", 10 + e / 48,
                     1 + (e / 4) % 12, 1 + e % 28);
            checked(episode.bind_all(id, show_id, "guid-" + std::to_string(e), "Episode " + id,
                                     "https://media.example.com/" + id + ".mp3",
                                     int64_t{1800000 + e}, std::string(published), notes_for(n),
                                     e % 3 == 0));
            checked(episode.run());
            if (e % 50 == 1) {
                checked(db.execute(
                    "INSERT INTO queue_entries (id, episode_id, position) VALUES (?1, ?2, ?3)",
                    "q-" + id, id, queued++));
            }
            // Episodes 2, 42 and so on to 482, at e seconds in; the largest position, 482,000 ms,
            // stays below the duration of about 1,800,000 ms.
            if (e % 40 == 2) {
                checked(
                    db.execute("INSERT INTO playback_checkpoints (episode_id, session_id, "
                               "position_ms) VALUES (?1, 'session', ?2)",
                               id, e * 1000));
            }
            if (e % 60 == 5) {
                checked(
                    db.execute("INSERT INTO downloads (episode_id, status, local_path) "
                               "VALUES (?1, 'ready', ?2)",
                               id, "/media/" + id + ".mp3"));
            }
        }
    }
    // Set inside the transaction, so the version number and the schema it describes are committed
    // together.
    checked(db.execute_batch("PRAGMA user_version=4"));
    checked(transaction.commit());
}

// Owns a temporary folder holding the version 4 file, its migrated copy and the path for throwaway
// copies; the destructor deletes the folder with everything in it.
class Library {
  public:
    Library() {
        std::string pattern = (fs::temp_directory_path() / "quillora-bench-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        build_version_4(version_4());
        // Copies the main database file alone, so it relies on the writing connection having
        // closed and folded its WAL into that file.
        fs::copy_file(version_4(), current());
        // Opening migrates the copy in place, while the version 4 file stays as built for later
        // copies.
        checked(Store::open(current()));
    }
    ~Library() { fs::remove_all(dir_); }

    fs::path version_4() const { return dir_ / "v4.sqlite"; }
    fs::path current() const { return dir_ / "current.sqlite"; }
    fs::path scratch() const { return dir_ / "scratch.sqlite"; }

  private:
    fs::path dir_;
};

// Built on the first call and then shared, so whichever benchmark runs first pays for it.
Library& library() {
    static Library instance;
    return instance;
}

// Linux reports ru_maxrss in KiB, as a lifetime peak that never falls.
long max_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_OpenCurrentStore(benchmark::State& state) {
    // Fetched before the loop, so building the fixture is not timed.
    const fs::path path = library().current();
    for (auto _ : state) {
        // The store is destroyed at the end of each pass, so the time includes closing it.
        auto store = checked(Store::open(path));
        benchmark::DoNotOptimize(store);
    }
    state.counters["episodes"] = kShows * kEpisodesPerShow;
}
BENCHMARK(BM_OpenCurrentStore)->Unit(benchmark::kMillisecond);

void BM_MigrateFromVersion4(benchmark::State& state) {
    Library& lib = library();
    // Resets SQLite's mark to current usage, after library() so that the fixture's own migration
    // is not counted.
    sqlite3_memory_highwater(1);
    for (auto _ : state) {
        state.PauseTiming();
        // copy_file fails if its target exists, so the previous pass's migrated file goes first;
        // on the first pass there is nothing to remove, which is no error.
        fs::remove(lib.scratch());
        fs::copy_file(lib.version_4(), lib.scratch());
        state.ResumeTiming();
        auto store = checked(Store::open(lib.scratch()));
        benchmark::DoNotOptimize(store);
    }
    state.counters["episodes"] = kShows * kEpisodesPerShow;
    // Passing 0 reads the mark without resetting it, giving the highest use over all iterations,
    // in bytes before the division.
    state.counters["sqlite_peak_MiB"] =
        static_cast<double>(sqlite3_memory_highwater(0)) / (1 << 20);
    state.counters["peak_rss_MiB"] = static_cast<double>(max_rss_kib()) / 1024;
}
BENCHMARK(BM_MigrateFromVersion4)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
