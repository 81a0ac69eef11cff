// Library search as the search field runs it at every keystroke (limit 25) over 50,000 episodes
// of 500 shows with 2 to 4 KB of notes each: one, two and three terms, a common term, a rare
// term, a term that matches nothing, and terms of one and two letters. Target: p95 under 16 ms.
// The same queries are also run with 400 rows waiting for the indexes (as feed imports leave
// them for the index's next write; search tries up to 400 beside the index), without the indexes
// (the scan of every episode), and the building of the indexes for a library that has none yet is
// timed once. Last, over a library whose indexes were written in many small steps (300 shows of
// 100 episodes, each show written into the indexes on its own, then a refresh that changed every
// episode), which leaves the indexes in more segments than one large write does.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quillora/core/store/store.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using quillora::bench::checked;
using quillora::core::Store;
using quillora::core::sqlite::Connection;
using quillora::core::sqlite::Transaction;
using quillora::core::sqlite::TransactionMode;

constexpr int kShows = 500;
constexpr int kEpisodesPerShow = 100;

// Words of plain English, most common first; text draws from them with falling frequency, so
// "the" is in nearly every episode and the last words in few.
const std::vector<std::string> kWords = [] {
    std::vector<std::string> words = {
        "the",     "and",      "of",       "to",      "with",    "in",       "we",
        "talk",    "about",    "our",      "guest",   "this",    "week",     "news",
        "episode", "show",     "new",      "how",     "why",     "what",     "people",
        "world",   "story",    "music",    "science", "history", "politics", "interview",
        "book",    "film",     "game",     "health",  "money",   "climate",  "city",
        "future",  "research", "travel",   "food",    "sports",  "culture",  "art",
        "design",  "software", "language", "ocean",   "energy",  "family",   "school",
    };
    // Less common words made of syllables, so that every text is different.
    const std::vector<std::string> syllables = {"ka",  "lo",  "mi", "ran", "to",  "ve", "su",
                                                "pen", "dor", "li", "mar", "tes", "bu", "no"};
    std::mt19937 random(1);
    while (words.size() < 3000) {
        std::string word;
        const int count = 2 + static_cast<int>(random() % 3);
        for (int i = 0; i < count; ++i)
            word += syllables[random() % syllables.size()];
        words.push_back(word);
    }
    return words;
}();

class Text {
  public:
    Text() : random_(2) {
        for (std::size_t i = 0; i < kWords.size(); ++i)
            weights_.push_back(1.0 / (i + 1));
        pick_ = std::discrete_distribution<std::size_t>(weights_.begin(), weights_.end());
    }
    std::string words(std::size_t bytes) {
        std::string text;
        while (text.size() < bytes) {
            if (!text.empty()) text += random_() % 12 == 0 ? ". " : " ";
            text += kWords[pick_(random_)];
        }
        return text;
    }
    std::mt19937& random() { return random_; }

  private:
    std::mt19937 random_;
    std::vector<double> weights_;
    std::discrete_distribution<std::size_t> pick_;
};

// The rare word is in the notes of 20 episodes.
constexpr const char* kRareWord = "quokka";

// The notes of episode `n`: 2 to 4 KB, the rare word in one of every 2,500.
std::string notes_of(Text& text, int n) {
    std::string notes = text.words(2048 + text.random()() % 2048);
    if (n % 2500 == 7) notes += std::string(" a ") + kRareWord + " appears";
    return notes;
}

// Writes shows and their episodes on the benchmark's own connection on the file, past the store;
// what it writes waits for the indexes' next write.
class ShowWriter {
  public:
    explicit ShowWriter(const fs::path& path)
        : db_(checked(Connection::open(path.native(), SQLITE_OPEN_READWRITE))) {
        checked(quillora::core::register_search_functions(db_));
        show_ = checked(
            db_.prepare("INSERT INTO subscriptions (id, feed_url, title) VALUES (?1, ?2, ?3)"));
        episode_ = checked(db_.prepare(
            "INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url, "
            "published_at, show_notes, summary, notes_text) VALUES (?1, ?2, ?1, ?3, ?4, ?5, "
            "?6, ?7, ?8)"));
        change_ =
            checked(db_.prepare("UPDATE episodes SET title = ?2, show_notes = ?3, summary = ?4, "
                                "notes_text = ?5 WHERE id = ?1"));
    }
    Connection& db() { return db_; }

    // Show `s` and its episodes, in the caller's transaction.
    void add_show(int s) {
        const std::string show_id = "show-" + std::to_string(s);
        checked(show_->bind_all(show_id, "https://feeds.example.com/" + show_id,
                                text_.words(16) + " " + std::to_string(s)));
        checked(show_->run());
        for (int e = 0; e < kEpisodesPerShow; ++e) {
            const int n = s * kEpisodesPerShow + e;
            const std::string notes = notes_of(text_, n);
            char published[32];
            snprintf(published, sizeof published, "20%02d-%02d-%02dT06:00:00Z", 10 + e / 12,
                     1 + e % 12, 1 + n % 28);
            const std::string id = "episode-" + std::to_string(n);
            checked(episode_->bind_all(
                id, show_id, text_.words(40), "https://media.example.com/" + id + ".mp3",
                std::string(published), "<p>" + notes + "</p>", notes.substr(0, 240), notes));
            checked(episode_->run());
        }
    }
    // New titles and notes for every episode of show `s`, as a refresh that found them all
    // changed writes them.
    void change_show(int s) {
        auto transaction = checked(Transaction::begin(db_, TransactionMode::Immediate));
        for (int e = 0; e < kEpisodesPerShow; ++e) {
            const int n = s * kEpisodesPerShow + e;
            const std::string notes = notes_of(text_, n);
            checked(change_->bind_all("episode-" + std::to_string(n), text_.words(40),
                                      "<p>" + notes + "</p>", notes.substr(0, 240), notes));
            checked(change_->run());
        }
        checked(transaction.commit());
    }

  private:
    Connection db_;
    Text text_;
    std::optional<quillora::core::sqlite::Statement> show_, episode_, change_;
};

void fill_library(const fs::path& path) {
    auto store = checked(Store::open(path));
    ShowWriter writer(path);
    auto transaction = checked(Transaction::begin(writer.db(), TransactionMode::Immediate));
    for (int s = 0; s < kShows; ++s)
        writer.add_show(s);
    checked(transaction.commit());
    // The rows were written past the store's episode writers: one write indexes them all.
    checked(store.write_search_index());
}

constexpr int kSteppedShows = 300;

// The library of kSteppedShows shows, each imported on its own and written into the indexes
// with it, as when shows are subscribed one at a time; then a refresh found every episode
// changed, and wrote the indexes as it goes (whenever enough rows wait) and at its end. The
// store is background work's, as a refresh's worker opens it: its writes of the indexes leave
// their merges to steps of their own.
void fill_library_in_steps(const fs::path& path) {
    const quillora::core::BackgroundWork work;
    auto store = checked(Store::open(path));
    ShowWriter writer(path);
    for (int s = 0; s < kSteppedShows; ++s) {
        auto transaction = checked(Transaction::begin(writer.db(), TransactionMode::Immediate));
        writer.add_show(s);
        checked(transaction.commit());
        checked(store.write_search_index());
    }
    for (int s = 0; s < kSteppedShows; ++s) {
        writer.change_show(s);
        checked(store.write_search_index_when_due());
    }
    checked(store.write_search_index());
}

// How many segments the two indexes are kept in.
double index_segments(const fs::path& path) {
    auto db = checked(Connection::open(path.native(), SQLITE_OPEN_READONLY));
    auto count =
        checked(db.prepare("SELECT (SELECT count(DISTINCT segid) FROM episode_search_idx) + "
                           "(SELECT count(DISTINCT segid) FROM episode_title_search_idx)"));
    checked(count.step());
    return static_cast<double>(checked(count.get<std::int64_t>(0)));
}

// Adds copies of the last 400 episodes past the store, which leaves them waiting for the
// indexes: fewer than search writes in before it reads.
void leave_rows_waiting(const fs::path& path) {
    auto db = checked(Connection::open(path.native(), SQLITE_OPEN_READWRITE));
    checked(quillora::core::register_search_functions(db));
    checked(db.execute_batch(
        "INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url, "
        "published_at, show_notes, summary, notes_text) "
        "SELECT id || '-again', subscription_id, publisher_id || '-again', title, enclosure_url, "
        "published_at, show_notes, summary, notes_text FROM episodes "
        "WHERE rowid > (SELECT max(rowid) - 400 FROM episodes)"));
}

class Library {
  public:
    Library() {
        std::string pattern = (fs::temp_directory_path() / "quillora-search-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        fill_library(indexed());
        fs::copy_file(indexed(), unindexed());
        fs::copy_file(indexed(), waiting());
        leave_rows_waiting(waiting());
        // Opening the copy finds the index; the search then runs on this connection without it.
        scan_store_.emplace(checked(Store::open(unindexed())));
        auto scan_db = checked(Connection::open(unindexed().native(), SQLITE_OPEN_READWRITE));
        checked(quillora::core::register_search_functions(scan_db));
        checked(scan_db.execute_batch(
            "DROP TRIGGER episode_search_update; DROP TRIGGER episode_search_delete;"
            "DROP TABLE episode_search; DROP TABLE episode_title_search;"
            "DROP TABLE episode_search_fresh; DROP TABLE episode_search_retired;"
            "DROP TABLE episode_search_mark; DROP TABLE episode_search_layout; VACUUM; "
            "PRAGMA wal_checkpoint(TRUNCATE);"));
    }
    ~Library() {
        scan_store_.reset();
        fs::remove_all(dir_);
    }

    fs::path indexed() const { return dir_ / "indexed.sqlite"; }
    // The same library without the index, as a library of an older build would be.
    fs::path unindexed() const { return dir_ / "unindexed.sqlite"; }
    fs::path scratch() const { return dir_ / "scratch.sqlite"; }
    // The same library with 400 episodes more that wait for the indexes.
    fs::path waiting() const { return dir_ / "waiting.sqlite"; }
    Store& scan_store() { return *scan_store_; }

  private:
    fs::path dir_;
    std::optional<Store> scan_store_;
};

Library& library() {
    static Library instance;
    return instance;
}

const std::vector<std::pair<const char*, const char*>> kQueries = {
    {"common", "the"},
    {"rare", kRareWord},
    {"no_match", "zyzzogeton"},
    {"two_terms", "science interview"},
    {"three_terms", "science interview climate"},
    // Words under three letters are looked up in the short-term index: common ones, one found
    // only inside the rare word, one found nowhere, and one beside a longer word.
    {"two_letters", "of"},
    {"one_letter", "a"},
    {"two_letters_rare", "qu"},
    {"two_letters_no_match", "zq"},
    {"short_and_long", "of climate"},
};

// Runs the query over the store, timing each search; reports the 95th percentile.
void run_search(benchmark::State& state, Store& store, const char* query) {
    std::vector<double> millis;
    std::size_t hits = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        hits = checked(store.search_library(query, 25)).size();
        millis.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(millis.begin(), millis.end());
    state.counters["p95_ms"] = millis[std::min(millis.size() - 1, millis.size() * 95 / 100)];
    state.counters["hits"] = static_cast<double>(hits);
}

void BM_SearchIndexed(benchmark::State& state) {
    auto store = checked(Store::open(library().indexed()));
    run_search(state, store, kQueries[static_cast<std::size_t>(state.range(0))].second);
    state.SetLabel(kQueries[static_cast<std::size_t>(state.range(0))].first);
}
BENCHMARK(BM_SearchIndexed)
    ->DenseRange(0, static_cast<int>(kQueries.size()) - 1)
    ->Unit(benchmark::kMillisecond);

// The rows that wait for the indexes are tried beside what the indexes give.
void BM_SearchWaiting(benchmark::State& state) {
    auto store = checked(Store::open(library().waiting()));
    run_search(state, store, kQueries[static_cast<std::size_t>(state.range(0))].second);
    state.SetLabel(kQueries[static_cast<std::size_t>(state.range(0))].first);
}
BENCHMARK(BM_SearchWaiting)
    ->DenseRange(0, static_cast<int>(kQueries.size()) - 1)
    ->Unit(benchmark::kMillisecond);

// Without the index every query scans all episodes.
void BM_SearchScan(benchmark::State& state) {
    run_search(state, library().scan_store(),
               kQueries[static_cast<std::size_t>(state.range(0))].second);
    state.SetLabel(kQueries[static_cast<std::size_t>(state.range(0))].first);
}
BENCHMARK(BM_SearchScan)
    ->DenseRange(0, static_cast<int>(kQueries.size()) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// The library whose indexes were written in many small steps, made once when first asked for.
class SteppedLibrary {
  public:
    SteppedLibrary() {
        std::string pattern = (fs::temp_directory_path() / "quillora-search-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        fill_library_in_steps(path());
    }
    ~SteppedLibrary() { fs::remove_all(dir_); }
    fs::path path() const { return dir_ / "stepped.sqlite"; }

  private:
    fs::path dir_;
};

SteppedLibrary& stepped_library() {
    static SteppedLibrary instance;
    return instance;
}

// The same queries over the indexes written in steps; `segments` says how many segments the
// two indexes were left in.
void BM_SearchSteppedIndex(benchmark::State& state) {
    const fs::path path = stepped_library().path();
    auto store = checked(Store::open(path));
    run_search(state, store, kQueries[static_cast<std::size_t>(state.range(0))].second);
    state.SetLabel(kQueries[static_cast<std::size_t>(state.range(0))].first);
    state.counters["segments"] = index_segments(path);
}
BENCHMARK(BM_SearchSteppedIndex)
    ->DenseRange(0, static_cast<int>(kQueries.size()) - 1)
    ->Unit(benchmark::kMillisecond);

// Opening a library of 50,000 episodes that has no index yet builds it.
void BM_BuildIndexOnOpen(benchmark::State& state) {
    Library& lib = library();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(lib.scratch());
        fs::copy_file(lib.unindexed(), lib.scratch());
        state.ResumeTiming();
        auto store = checked(Store::open(lib.scratch()));
        benchmark::DoNotOptimize(store);
    }
    state.counters["with_index_MiB"] =
        static_cast<double>(fs::file_size(lib.indexed())) / (1 << 20);
    state.counters["without_index_MiB"] =
        static_cast<double>(fs::file_size(lib.unindexed())) / (1 << 20);
}
BENCHMARK(BM_BuildIndexOnOpen)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
