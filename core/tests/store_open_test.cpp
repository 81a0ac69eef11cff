/*
 * Opens library files of many kinds (absent, current, old, newer, damaged or wrongly named) and
 * checks what the open leaves on disk or which error text it returns. Most tests work in a fresh
 * temporary directory: Store::open acts on a path, then a second, plain connection to the same
 * file reads the schema, version or rows, so results are judged from the file and not from the
 * store's own answers. Inner scopes end one store or connection before the next step looks at the
 * file. The test of reading cost instead compares process counters taken before and after a query.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "library_support.hpp"
#include "quillora/core/store/schema.hpp"
#include "quillora/core/store/store.hpp"

namespace quillora::core {
namespace {

using testing::must;
using testing::TempDir;

// Reads in binary, so that a comparison is exact to the byte. A file that can't be opened gives an
// empty string, not an error.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(StoreOpen, NewFileReachesTheCurrentSchema) {
    TempDir dir;
    auto store = must(Store::open(dir / "library.sqlite"));
    auto db = testing::raw_connection(dir / "library.sqlite");
    EXPECT_EQ(testing::user_version(db), schema::kCurrentVersion);
    // WAL mode is recorded in the database file itself, so a connection that never set it still
    // reports it.
    EXPECT_EQ(testing::value(db, "PRAGMA journal_mode"), "wal");
    // The store's connection enforces foreign keys: a partial download of no episode is refused.
    const auto orphan = store.upsert_download_partial("no-such-episode", dir / "a.part",
                                                      dir / "a.json", dir / "a.lock");
    // Foreign key enforcement is a setting of a single connection and isn't stored in the file, so
    // it has to be seen through a call on the store; db could not show it.
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().to_string(), "FOREIGN KEY constraint failed");

    const auto tables =
        testing::rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    // The query sorts by byte value, and a new table must be entered here in that order. For
    // example, episode_transcripts comes before episodes, because '_' (95) is less than 's' (115).
    const std::vector<std::vector<std::string>> expected_tables = {
        {"artwork_cache"},
        {"artwork_failures"},
        {"download_partials"},
        {"downloads"},
        {"episode_chapter_links"},
        {"episode_chapters"},
        // The text and title indexes of library search, their shadow tables, the
        // changes waiting for them, the highest row they hold and the number of their layout.
        {"episode_search"},
        {"episode_search_config"},
        {"episode_search_data"},
        {"episode_search_fresh"},
        {"episode_search_idx"},
        {"episode_search_layout"},
        {"episode_search_mark"},
        {"episode_search_retired"},
        {"episode_title_search"},
        {"episode_title_search_config"},
        {"episode_title_search_data"},
        {"episode_title_search_idx"},
        {"episode_transcript_links"},
        {"episode_transcripts"},
        {"episodes"},
        {"feed_refresh_state"},
        {"pending_file_deletions"},
        {"playback_checkpoints"},
        {"queue_entries"},
        {"saved_episodes"},
        {"settings"},
        {"subscription_aliases"},
        {"subscription_settings"},
        {"subscriptions"},
        {"sync_meta"},
        {"sync_outbox"},
        {"sync_pending"},
        {"sync_state_tail"},
    };
    EXPECT_EQ(tables, expected_tables);

    // The indexes SQLite makes by itself for UNIQUE and PRIMARY KEY constraints have a NULL sql
    // column, so the filter leaves just those created by a CREATE INDEX statement.
    const auto indexes = testing::rows(
        db,
        "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
    const std::vector<std::vector<std::string>> expected_indexes = {
        {"episodes_artwork_url"},      {"episodes_by_date"},
        {"episodes_state_by_show"},    {"episodes_sync_id_unique"},
        {"episodes_unplayed_by_show"}, {"queue_by_position"},
        {"subscriptions_artwork_url"}, {"subscriptions_sync_id_unique"},
        {"sync_pending_by_awaited"},
    };
    EXPECT_EQ(indexes, expected_indexes);
}

// A column added by ALTER TABLE goes to the end of its table, so these lists grow at their
// right-hand end; a name in another place means that a table was built differently.
TEST(StoreOpen, ColumnsKeepTheOrderOfTheirMigrations) {
    TempDir dir;
    auto store = must(Store::open(dir / "library.sqlite"));
    auto db = testing::side_connection(dir / "library.sqlite");
    const auto columns = [&](const std::string& table) {
        std::string names;
        for (const auto& row :
             testing::rows(db, "SELECT name FROM pragma_table_info('" + table + "')")) {
            names += (names.empty() ? "" : " ") + row[0];
        }
        return names;
    };
    EXPECT_EQ(columns("subscriptions"),
              "id feed_url title created_at artwork_url description author sync_id");
    EXPECT_EQ(columns("episodes"),
              "id subscription_id publisher_id title enclosure_url duration_ms published_at "
              "show_notes played artwork_url summary notes_text sync_id current "
              "measured_duration_ms");
    EXPECT_EQ(columns("queue_entries"), "id episode_id position sync_entry");
    EXPECT_EQ(columns("feed_refresh_state"),
              "subscription_id last_attempt_at last_success_at error etag last_modified "
              "body_digest rows_version");
    EXPECT_EQ(columns("subscription_settings"),
              "subscription_id playback_speed skip_intro_seconds skip_outro_seconds "
              "next_episode_mode follow pinned sort_oldest_first episode_limit level_speech "
              "shorten_pauses");
}

// The bytes this process has read through read(2) and its kin so far.
std::uint64_t bytes_read_by_this_process() {
    // The rchar counter of Linux includes reads served from the system's cache, so a warm cache
    // doesn't lower the figure. Access through a memory map isn't counted, which is why the test
    // also checks that the file isn't mapped.
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        // Extraction splits at white space, so the key keeps its colon: "rchar: 4096" gives
        // "rchar:" and 4096.
        if (key == "rchar:") return value;
    }
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// Whether a file of that path is mapped into this process.
bool is_mapped(const std::filesystem::path& path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        // The path stands last on a line of the map list. Matching the end keeps out the
        // shared-memory file of WAL mode, which SQLite does map: its line ends in
        // "library.sqlite-shm".
        if (line.ends_with(path.string())) return true;
    }
    return false;
}

// A library's connections read the file, never map it; and the show list with its counts reads
// the small index of the episodes' state, not the episode rows with their notes.
TEST(StoreOpen, ReadsWithoutAMemoryMapAndListsShowsFromTheirIndex) {
    TempDir dir;
    const auto path = dir / "library.sqlite";
    {
        Store store = must(Store::open(path));
        for (int s = 0; s < 2; ++s) {
            std::vector<feed::FeedEpisode> episodes;
            for (int e = 0; e < 400; ++e) {
                episodes.push_back(testing::item(fmt::format("s{}e{}", s, e)));
                // Makes the rows costly to read: 2 shows of 400 episodes with 4000 bytes of notes
                // are 3,200,000 bytes, far above the 196,608 allowed for the list below.
                episodes.back().show_notes = std::string(4000, 'n');
            }
            must(store.upsert_feed(fmt::format("https://feeds.example.com/{}", s),
                                   testing::document(fmt::format("Show {}", s), episodes)));
        }
    }
    const auto list_reads = [&] {
        Store store = must(Store::open(path));
        // Taken after the open, so the reads that opening needs don't count. A new store for each
        // measurement also starts without pages cached by an earlier one.
        const std::uint64_t before = bytes_read_by_this_process();
        const auto shows = must(store.list_subscriptions(SubscriptionOrder::NewestEpisode));
        const std::uint64_t read = bytes_read_by_this_process() - before;
        EXPECT_EQ(shows.size(), 2u);
        EXPECT_FALSE(is_mapped(path));
        return read;
    };
    const std::uint64_t from_index = list_reads();
    EXPECT_LT(from_index, 192u * 1024);
    // The same list without the index reads the rows: the check above tells them apart.
    {
        auto db = testing::side_connection(path);
        must(db.execute("DROP INDEX episodes_state_by_show"));
    }
    // Dropping the index leaves user_version as it was, and the test relies on the reopen not
    // building the index again. If the first list read 100 KiB, this one must read more than 400
    // KiB.
    EXPECT_GT(list_reads(), 4 * from_index);
}

TEST(StoreOpen, ReopeningACurrentFileChangesNothing) {
    TempDir dir;
    const auto path = dir / "library.sqlite";
    {
        auto store = must(Store::open(path));
        auto db = testing::side_connection(path);
        must(db.execute("INSERT INTO settings (key, value) VALUES (?1, ?2)", "theme", "dark"));
    }
    auto store = must(Store::open(path));
    auto db = testing::side_connection(path);
    EXPECT_EQ(testing::value(db, "SELECT value FROM settings"), "dark");
    EXPECT_EQ(testing::user_version(db), schema::kCurrentVersion);
}

TEST(StoreOpen, RefusesANewerDatabaseAndLeavesItUntouched) {
    TempDir dir;
    const auto path = dir / "library.sqlite";
    {
        auto store = must(Store::open(path));
        auto db = testing::side_connection(path);
        testing::exec(
            db, "INSERT INTO settings (key, value) VALUES ('k', 'v'); PRAGMA user_version=99;");
        // Copies the write-ahead log into the main file, so that the bytes compared below contain
        // version 99 and no later close has log pages left to write into them.
        testing::exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const std::string before = file_bytes(path);

    auto refused = Store::open(path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "database version 99 is newer than this application supports");
    EXPECT_EQ(file_bytes(path), before);
}

TEST(StoreOpen, RefusesPathsThatNameNoUsableFile) {
    TempDir dir;
    struct Case {
        std::string path;
        std::string message;
    };
    // The path with a NUL byte is built with its length, 15, since a string made from the bare
    // literal would stop at "lib" and test an ordinary name.
    const Case cases[] = {
        // SQLite would open a private temporary database, lost when it closes.
        {"", "open podcast database: database path is empty"},
        {":memory:",
         "open podcast database: database path \":memory:\" names no file, so the library would "
         "be lost"},
        {"file:?mode=rwc",
         "open podcast database: database path \"file:?mode=rwc\" names no file, so the library "
         "would be lost"},
        {std::string("lib\0rary.sqlite", 15),
         "open podcast database: database path contains a NUL byte"},
        {(dir / "missing" / "library.sqlite").string(),
         "open podcast database: unable to open database file"},
    };
    for (const Case& c : cases) {
        auto result = Store::open(c.path);
        ASSERT_FALSE(result.has_value()) << c.path;
        EXPECT_EQ(result.error().to_string(), c.message);
    }
    // The failed open must not have created the absent parent directory either.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(StoreOpen, AFileThatIsNotADatabaseFailsWithoutContext) {
    TempDir dir;
    const auto path = dir / "notes.txt";
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before the open. SQLite looks at the header only when it first reads the
    // file, so this failure comes later than that of a bad path and lacks the "open podcast
    // database" prefix.
    std::ofstream(path) << std::string(4096, 'x');
    auto result = Store::open(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "file is not a database");
}

TEST(StoreOpen, ReadsAFileUriAsOne) {
    TempDir dir;
    const auto path = dir / "library.sqlite";
    // The path goes into the URI unescaped, so the directory's name must hold no '?', '#' or '%'.
    // Were the URI taken as a plain name, no file would exist at path.
    auto store = must(Store::open("file:" + path.string() + "?cache=private"));
    EXPECT_TRUE(std::filesystem::exists(path));
    auto db = testing::side_connection(path);
    EXPECT_EQ(testing::user_version(db), schema::kCurrentVersion);
}

TEST(StoreOpen, NegativeVersionIsAnError) {
    TempDir dir;
    const auto path = dir / "library.sqlite";
    {
        auto db = testing::raw_connection(path);
        // SQLite keeps user_version as a signed 32-bit number, so a file can really hold a
        // negative one.
        testing::exec(db, "PRAGMA user_version=-3");
    }
    auto result = Store::open(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "database version -3 is not a valid count");
}

// Several connections (main thread, audio thread, workers) may open one old file at the same
// moment: each migration is applied once and every open succeeds.
TEST(StoreOpen, ConcurrentOpensOfAnOldFileAllSucceed) {
    TempDir dir;
    for (int round = 0; round < 3; ++round) {
        const auto path = dir / ("library-" + std::to_string(round) + ".sqlite");
        // The rounds start from versions 0, 4 and 8, so the threads race over migration runs of
        // different lengths.
        testing::create_at_version(path, round * 4);
        constexpr int kThreads = 4;
        // Sized before the threads start, so the vector never moves and each thread writes its own
        // element without a lock. The strings are read only after the joins.
        std::vector<std::string> errors(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // The index is captured by value because the loop changes it while threads run; the
            // rest may go by reference, as the joins come before the end of the round.
            threads.emplace_back([&, i] {
                auto store = Store::open(path);
                if (!store) errors[i] = store.error().to_string();
            });
        }
        for (auto& thread : threads)
            thread.join();
        for (const auto& error : errors)
            EXPECT_EQ(error, "");
        auto db = testing::raw_connection(path);
        EXPECT_EQ(testing::user_version(db), schema::kCurrentVersion);
    }
}

}  // namespace
}  // namespace quillora::core
