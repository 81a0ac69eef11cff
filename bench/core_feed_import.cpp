// Importing a 5,000-item feed into a library with sync on: the first import of the show and a
// re-import of the same feed with one new item (target under 100 ms). The first import's target
// is 250 ms of CPU and at most twice its floor: one expat pass over the feed's XML and the same
// episode rows written by one prepared insert in one transaction, their texts made beforehand
// (BM_FirstImportFloor, run first; BM_FirstImport gives the ratio). For counts of instructions,
// run it under callgrind with --toggle-collect='*first_*_pass*', one case at a time.
//
// A re-import in which every one of the 5,000 items changed (its title and its enclosure address,
// as a feed whose addresses carry a changing tracking prefix), alone and inside an import group
// that an import of another show of 5,000 changed episodes opened before it. Target: inside the
// group no dearer than alone, and each at most twice the floor: the same rows given the same
// values by one prepared update in one transaction (BM_ChangedImportFloor, run first), with the
// library's search trigger noting them as the import's updates do. The search index's write of
// the changed texts follows the import's commit in transactions of its own and is timed apart.
// The changed import's line says, in its label, each case's multiple of the floor and the grouped
// one's of the import alone, and which is over its target. For counts of instructions, which the
// CPU times of a loaded machine blur, run it under callgrind with
// --toggle-collect='*changed_*_pass*' and one case at a time (--benchmark_filter).

#include <benchmark/benchmark.h>
#include <expat.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "quillora/base/uuid.hpp"
#include "quillora/core/sqlite/sqlite.hpp"
#include "quillora/core/store/import_group.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/feed/summary.hpp"
#include "support.hpp"

namespace {

using quillora::bench::checked;

namespace fs = std::filesystem;
using quillora::core::Store;

constexpr int kItems = 5000;
constexpr const char* kFeed = "https://feeds.example.com/show/feed.xml";

quillora::feed::FeedEpisode feed_item(int n) {
    quillora::feed::FeedEpisode item;
    const std::string id = std::to_string(n);
    item.publisher_id = "https://feeds.example.com/show/episodes/" + id;
    item.title = "Episode " + id + ": a conversation about the week";
    item.enclosure_url = "https://media.example.com/show/" + id + ".mp3?source=feed";
    item.enclosure_type = "audio/mpeg";
    item.duration_ms = 1800000 + n;
    char published[32];
    snprintf(published, sizeof published, "20%02d-%02d-%02dT06:00:00Z", 10 + n / 336,
             1 + (n / 28) % 12, 1 + n % 28);
    item.published_at = published;
    item.show_notes = "<p>Episode " + id +
                      " of the show, where we talk with our guest about the week's news, "
                      "<a href=\"https://example.com/a\">the article</a> that started it and what "
                      "comes next.</p><ul><li>00:00 Introduction</li><li>12:30 The news</li>"
                      "<li>41:10 Listener questions</li></ul><p>Support the show at "
                      "<a href=\"https://example.com/support\">example.com</a>.</p>";
    item.image_url = "https://images.example.com/show/" + id + ".jpg";
    item.transcripts = {{"https://media.example.com/show/" + id + ".vtt", "text/vtt", "en", {}}};
    item.chapters_url = "https://media.example.com/show/" + id + ".chapters.json";
    item.show_language = "en";
    return item;
}

quillora::feed::FeedDocument feed_document(int items, const std::string& version = {}) {
    quillora::feed::FeedDocument doc;
    doc.title = "The Show";
    doc.description = "A show about the week.";
    doc.author = "The Host";
    doc.image_url = "https://images.example.com/show/cover.jpg";
    for (int n = items; n > 0; --n) {
        doc.episodes.push_back(feed_item(n));
        if (version.empty()) continue;
        // Every item changed: a new title and a new tracking prefix on its address.
        auto& item = doc.episodes.back();
        item.title += " (" + version + ")";
        item.enclosure_url = "https://track.example.com/" + version + "/" + item.enclosure_url;
    }
    return doc;
}

class Scratch {
  public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "quillora-bench-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
    }
    ~Scratch() { fs::remove_all(dir_); }

    // A new library with sync on.
    Store fresh_library() {
        remove_library();
        Store store = checked(Store::open(path()));
        checked(store.set_sync_meta_value("device_id", "bench-device"));
        return store;
    }

    fs::path path() const { return dir_ / "library.sqlite"; }

  private:
    void remove_library() {
        fs::remove(path());
        fs::remove(path().string() + "-wal");
        fs::remove(path().string() + "-shm");
    }

    fs::path dir_;
};

// The feed as a publisher would serve it.
std::string feed_xml(const quillora::feed::FeedDocument& doc) {
    std::string xml =
        "<?xml version='1.0' encoding='UTF-8'?><rss version='2.0' "
        "xmlns:itunes='http://www.itunes.com/dtds/podcast-1.0.dtd' "
        "xmlns:podcast='https://podcastindex.org/namespace/1.0'><channel><title>" +
        doc.title + "</title><description>" + doc.description + "</description><itunes:author>" +
        doc.author + "</itunes:author><itunes:image href='" + *doc.image_url + "'/>";
    for (const auto& item : doc.episodes) {
        xml += "<item><guid>" + item.publisher_id + "</guid><title>" + item.title +
               "</title><pubDate>" + *item.published_at + "</pubDate><description><![CDATA[" +
               item.show_notes + "]]></description><enclosure url='" + item.enclosure_url +
               "' type='audio/mpeg'/><itunes:duration>" + std::to_string(*item.duration_ms / 1000) +
               "</itunes:duration><itunes:image href='" + *item.image_url +
               "'/><podcast:transcript url='" + item.transcripts[0].url +
               "' type='text/vtt'/><podcast:chapters url='" + *item.chapters_url +
               "' type='application/json+chapters'/></item>";
    }
    return xml + "</channel></rss>";
}

// Counts the elements, so that the pass has something to do with each.
void XMLCALL count_element(void* count, const XML_Char*, const XML_Char**) {
    ++*static_cast<std::size_t*>(count);
}

void expat_pass(const std::string& xml) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    std::size_t elements = 0;
    XML_SetUserData(parser, &elements);
    XML_SetStartElementHandler(parser, count_element);
    if (XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) != XML_STATUS_OK)
        std::abort();
    XML_ParserFree(parser);
    benchmark::DoNotOptimize(elements);
}

// An episode row as the import writes it, its texts made.
struct EpisodeRow {
    std::string id;
    std::string summary;
    std::string notes_text;
};

double thread_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The floor's CPU time, for the first import's ratio; 0 until BM_FirstImportFloor has run.
double floor_ms = 0;

// The timed parts of the first-import cases, apart so that a profiler can count them alone
// (valgrind --tool=callgrind --toggle-collect='*first_*_pass*').
[[gnu::noinline]] void first_floor_pass(quillora::core::sqlite::Connection& db,
                                        const std::string& xml,
                                        const quillora::feed::FeedDocument& doc,
                                        const std::vector<EpisodeRow>& rows) {
    namespace sqlite = quillora::core::sqlite;
    expat_pass(xml);
    auto transaction = checked(sqlite::Transaction::begin(db, sqlite::TransactionMode::Immediate));
    auto insert = checked(db.prepare(
        "INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url, "
        "duration_ms, published_at, show_notes, artwork_url, summary, notes_text, sync_id, "
        "current) VALUES (?1, (SELECT id FROM subscriptions), ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10, ?11, 0)"));
    for (std::size_t i = 0; i < doc.episodes.size(); ++i) {
        const auto& item = doc.episodes[i];
        checked(insert.bind_all(rows[i].id, item.publisher_id, item.title, item.enclosure_url,
                                item.duration_ms, item.published_at, item.show_notes,
                                item.image_url, rows[i].summary, rows[i].notes_text,
                                item.publisher_id));
        checked(insert.run());
    }
    checked(transaction.commit());
}

[[gnu::noinline]] void first_import_pass(Store& store, const quillora::feed::FeedDocument& doc) {
    benchmark::DoNotOptimize(checked(store.import_feed(kFeed, doc)));
}

void BM_FirstImportFloor(benchmark::State& state) {
    namespace sqlite = quillora::core::sqlite;
    Scratch scratch;
    const auto doc = feed_document(kItems);
    const std::string xml = feed_xml(doc);
    const auto ids = quillora::base::new_uuids_v4(doc.episodes.size());
    std::vector<EpisodeRow> rows;
    for (std::size_t i = 0; i < doc.episodes.size(); ++i) {
        const auto& item = doc.episodes[i];
        std::string text = quillora::feed::summary::plain_text(item.show_notes);
        std::string summary = quillora::feed::summary::from_plain_text(text);
        rows.push_back({ids[i], std::move(summary), std::move(text)});
    }
    std::vector<double> millis;
    for (auto _ : state) {
        state.PauseTiming();
        checked(scratch.fresh_library().subscribe(kFeed, doc.title));
        auto db = checked(sqlite::Connection::open(scratch.path().native(), SQLITE_OPEN_READWRITE));
        checked(db.execute_batch("PRAGMA foreign_keys = ON; PRAGMA cache_size = -16384;"));
        const double started = thread_cpu_ms();
        state.ResumeTiming();

        first_floor_pass(db, xml, doc, rows);

        state.PauseTiming();
        millis.push_back(thread_cpu_ms() - started);
        state.ResumeTiming();
    }
    std::sort(millis.begin(), millis.end());
    floor_ms = millis[millis.size() / 2];
    state.counters["floor_cpu_ms"] = floor_ms;
}
BENCHMARK(BM_FirstImportFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FirstImport(benchmark::State& state) {
    Scratch scratch;
    const auto doc = feed_document(kItems);
    std::vector<double> millis;
    for (auto _ : state) {
        state.PauseTiming();
        {
            Store store = scratch.fresh_library();
            const double started = thread_cpu_ms();
            state.ResumeTiming();
            first_import_pass(store, doc);
            state.PauseTiming();
            millis.push_back(thread_cpu_ms() - started);
        }
        state.ResumeTiming();
    }
    std::sort(millis.begin(), millis.end());
    const double median = millis[millis.size() / 2];
    state.counters["items"] = kItems;
    state.counters["cpu_ms"] = median;
    state.counters["target_ms"] = 250;
    if (floor_ms > 0) {
        state.counters["x_floor"] = median / floor_ms;
        state.counters["target_x_floor"] = 2;
    }
}
BENCHMARK(BM_FirstImport)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Reimport(benchmark::State& state) {
    Scratch scratch;
    Store store = scratch.fresh_library();
    checked(store.import_feed(kFeed, feed_document(kItems - 1)));
    // The feed as it comes back later: one new item on top.
    const auto doc = feed_document(kItems);
    for (auto _ : state) {
        benchmark::DoNotOptimize(checked(store.import_feed(kFeed, doc)));
    }
    state.counters["items"] = kItems;
}
BENCHMARK(BM_Reimport)->Unit(benchmark::kMillisecond)->Iterations(5);

// The other show of the group, imported in it before the changed one.
constexpr const char* kOtherFeed = "https://feeds.example.com/other/feed.xml";

quillora::feed::FeedDocument other_document(const std::string& version) {
    auto doc = feed_document(kItems, version);
    doc.title = "The Other Show";
    for (auto& item : doc.episodes)
        item.publisher_id += "/other";
    return doc;
}

// A library with both shows imported once, each changed import below bringing new values.
struct ChangedLibrary {
    ChangedLibrary() : store(scratch.fresh_library()) {
        checked(store.import_feed(kFeed, feed_document(kItems)));
        checked(store.import_feed(kOtherFeed, other_document({})));
        checked(store.write_search_index());
    }
    std::string next_version() { return "v" + std::to_string(++versions); }

    Scratch scratch;
    Store store;
    int versions = 0;
};

double changed_floor_ms = 0;
// The changed show's import alone, for the grouped one's ratio; 0 until it has run.
double changed_alone_ms = 0;

// The timed parts of the changed-rows cases, apart so that a profiler can count them alone
// (valgrind --tool=callgrind --toggle-collect='*changed_*_pass*').
[[gnu::noinline]] void changed_floor_pass(quillora::core::sqlite::Connection& db,
                                          const std::string& show,
                                          const quillora::feed::FeedDocument& doc) {
    namespace sqlite = quillora::core::sqlite;
    auto transaction = checked(sqlite::Transaction::begin(db, sqlite::TransactionMode::Immediate));
    auto update = checked(db.prepare(
        "UPDATE episodes SET title = ?3, enclosure_url = ?4 WHERE subscription_id = ?1 AND "
        "publisher_id = ?2"));
    for (const auto& item : doc.episodes) {
        checked(update.bind_all(show, item.publisher_id, item.title, item.enclosure_url));
        checked(update.run());
    }
    checked(transaction.commit());
}

[[gnu::noinline]] void changed_import_pass(Store& store, const quillora::feed::FeedDocument& doc) {
    const auto id = checked(store.upsert_feed(kFeed, doc));
    checked(store.apply_synced_show_state(id));
}

void BM_ChangedImportFloor(benchmark::State& state) {
    namespace sqlite = quillora::core::sqlite;
    ChangedLibrary library;
    std::vector<double> millis;
    for (auto _ : state) {
        state.PauseTiming();
        const auto doc = feed_document(kItems, library.next_version());
        auto db = checked(
            sqlite::Connection::open(library.scratch.path().native(), SQLITE_OPEN_READWRITE));
        checked(
            db.execute_batch("PRAGMA foreign_keys = ON; PRAGMA cache_size = -16384; "
                             "PRAGMA temp_store = MEMORY;"));
        const std::string show =
            *checked([&]() -> quillora::base::Result<std::optional<std::string>> {
                QUILLORA_TRY(auto query, db.prepare("SELECT id FROM subscriptions WHERE "
                                                    "feed_url = ?1"));
                QUILLORA_CHECK(query.bind(1, kFeed));
                QUILLORA_TRY(bool row, query.step());
                if (!row) return std::optional<std::string>();
                return query.get<std::optional<std::string>>(0);
            }());
        const double started = thread_cpu_ms();
        state.ResumeTiming();
        changed_floor_pass(db, show, doc);
        state.PauseTiming();
        millis.push_back(thread_cpu_ms() - started);
        state.ResumeTiming();
    }
    std::sort(millis.begin(), millis.end());
    changed_floor_ms = millis[millis.size() / 2];
    state.counters["floor_cpu_ms"] = changed_floor_ms;
}
BENCHMARK(BM_ChangedImportFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

// Every item of the show changed, imported alone (`grouped` 0) or inside an import group after
// an import of the other show (1), as the refresh imports: Store::upsert_feed, then the synced
// show state. The time is that of the changed show's import alone; the search index's write of
// what the import left (the rows' old and new texts), which follows it in transactions of its own
// (alone at once, in a group once the group committed), is given as index_cpu_ms.
void BM_ChangedImport(benchmark::State& state) {
    const bool grouped = state.range(0) != 0;
    ChangedLibrary library;
    Store& store = library.store;
    std::vector<double> millis;
    std::vector<double> index_millis;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string version = library.next_version();
        const auto doc = feed_document(kItems, version);
        std::optional<quillora::core::ImportGroup> group;
        if (grouped) {
            group.emplace(store, std::chrono::hours(1));
            checked(group->open());
            const auto other = checked(store.upsert_feed(kOtherFeed, other_document(version)));
            checked(store.apply_synced_show_state(other));
        }
        const double started = thread_cpu_ms();
        state.ResumeTiming();
        changed_import_pass(store, doc);
        state.PauseTiming();
        millis.push_back(thread_cpu_ms() - started);
        if (group) checked(group->commit());
        // Both shows' rows wait in a group, the changed show's alone: the time is that of the
        // changed show's share.
        const double index_started = thread_cpu_ms();
        checked(store.write_search_index_when_due());
        index_millis.push_back((thread_cpu_ms() - index_started) / (grouped ? 2 : 1));
        state.ResumeTiming();
    }
    const auto median = [](std::vector<double>& values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const double import_ms = median(millis);
    state.counters["items"] = kItems;
    state.counters["cpu_ms"] = import_ms;
    state.counters["index_cpu_ms"] = median(index_millis);
    if (!grouped) changed_alone_ms = import_ms;
    // The verdict on the targets, in words: where either case is over twice the floor, and where
    // the grouped one costs more than the import alone (by more than the 5% the CPU times of the
    // same work differ by from run to run).
    std::string verdict;
    const auto note = [&](const std::string& text) {
        verdict += (verdict.empty() ? "" : "; ") + text;
    };
    if (changed_floor_ms > 0) {
        const double x_floor = import_ms / changed_floor_ms;
        state.counters["x_floor"] = x_floor;
        state.counters["target_x_floor"] = 2;
        note(fmt::format("{} {:.2f}x floor{}", grouped ? "grouped" : "alone", x_floor,
                         x_floor > 2 ? " OVER 2x" : ""));
    }
    if (grouped && changed_alone_ms > 0) {
        const double x_alone = import_ms / changed_alone_ms;
        state.counters["x_alone"] = x_alone;
        note(fmt::format("{:.2f}x alone{}", x_alone, x_alone > 1.05 ? " OVER alone" : ""));
    }
    state.SetLabel(verdict);
}
BENCHMARK(BM_ChangedImport)
    ->ArgName("grouped")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
