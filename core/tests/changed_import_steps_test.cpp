// A re-import that changes many rows of a show, made by the program's background work, writes
// those rows ahead of the rest of the import in steps that give way to a person's write.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "library_support.hpp"
#include "watched_files.hpp"

namespace quillora::core {
namespace {

using testing::must;
using Clock = std::chrono::steady_clock;
using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kShow = "https://example.com/changed";

// The show's items, their titles and enclosure addresses told apart by `version` (a feed whose
// addresses carry a changing tracking prefix).
std::vector<feed::FeedEpisode> show_items(int count, const std::string& version) {
    std::vector<feed::FeedEpisode> items;
    for (int i = 0; i < count; ++i) {
        auto item = testing::item("c" + std::to_string(i));
        item.title += " " + version;
        item.enclosure_url = "https://track.example.com/" + version + "/c" + std::to_string(i);
        items.push_back(std::move(item));
    }
    return items;
}

// While a refresh's import changes every row of a large show, a person marks episodes played on
// a connection of their own, one after another. Some of the marks are stored while part of the
// rows are written and the rest are not (in one transaction, no reader could ever see that), and
// the import still ends whole: every row as the feed has it, each changed row named once, the
// feed's validators stored, search finding the new titles and none of the old.
TEST(ChangedImportSteps, APersonsWritesGoInWhileTheRowsAreWrittenAndTheImportEndsWhole) {
    constexpr int kRows = 3000;
    testing::Library library;
    // Enough episodes to mark that the marks last until the import has written its rows, even
    // while a busy machine parses its feed slowly.
    must(library.store().upsert_feed("https://example.com/p",
                                     testing::document("P", show_items(1000, "p"))));
    const std::string show =
        must(library.store().upsert_feed(kShow, testing::document("C", show_items(kRows, "v1"))));
    must(library.store().write_search_index());
    // Each changed row costs the import a little more, so that a step of rows lasts long enough
    // for a person's next mark to meet it even on a busy machine (once the steps' commits no
    // longer synced the log inside them, a step could write every row before the marking thread
    // ran again).
    must(library.db().execute_batch(
        "CREATE TRIGGER slow_row AFTER UPDATE OF title ON episodes BEGIN "
        "SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
        "WHERE x < 300) SELECT x FROM c); END;"));
    std::vector<std::string> ids;
    for (const auto& row : library.rows("SELECT e.id FROM episodes e JOIN subscriptions s "
                                        "ON s.id = e.subscription_id WHERE s.title = 'P'"))
        ids.push_back(row[0]);

    std::atomic<bool> started = false;
    std::atomic<bool> done = false;
    std::optional<base::Error> failure;
    FeedImportChanges changes;
    std::thread refresh([&] {
        const BackgroundWork work;
        auto store = must(Store::open_existing(library.path()));
        started = true;
        auto imported =
            store.upsert_refreshed_feed(kShow, testing::document("C", show_items(kRows, "v2")),
                                        show, &changes, FeedValidators{"\"v2\"", std::nullopt});
        if (!imported) failure = imported.error();
        if (auto written = store.write_search_index(); !written) failure = written.error();
        done = true;
    });
    while (!started)
        std::this_thread::yield();
    const auto changed_rows = [&] {
        return std::stoi(*library.value("SELECT count(*) FROM episodes WHERE title LIKE '% v2'"));
    };
    Clock::duration longest{};
    bool part_way = false;
    std::size_t written = 0;
    for (; written < ids.size() && !done; ++written) {
        const auto asked = Clock::now();
        const auto marked = library.store().set_played(ids[written], true);
        longest = std::max(longest, Clock::now() - asked);
        ASSERT_TRUE(marked) << marked.error().to_string();
        const int rows = changed_rows();
        if (rows > 0 && rows < kRows) part_way = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    refresh.join();
    ASSERT_FALSE(failure) << failure->to_string();
    EXPECT_TRUE(part_way) << "no write went in while the rows were written";
    // A bound for slow builds, not a timing figure.
    EXPECT_LT(longest, std::chrono::seconds(1));
    EXPECT_EQ(library.value("SELECT count(*) FROM episodes WHERE played = 1"),
              std::to_string(written));

    EXPECT_EQ(changed_rows(), kRows);
    EXPECT_EQ(library.value("SELECT count(*) FROM episodes WHERE enclosure_url LIKE '%/v2/%'"),
              std::to_string(kRows));
    std::vector<std::string> named = changes.changed_episode_ids;
    std::sort(named.begin(), named.end());
    EXPECT_EQ(std::unique(named.begin(), named.end()), named.end());
    EXPECT_EQ(named.size(), static_cast<std::size_t>(kRows));
    EXPECT_TRUE(changes.added_episode_ids.empty());
    EXPECT_EQ(
        library.value("SELECT etag FROM feed_refresh_state WHERE subscription_id = '" + show + "'"),
        "\"v2\"");
    EXPECT_EQ(must(library.store().search_library("v2", 5000)).size(),
              static_cast<std::size_t>(kRows));
    EXPECT_TRUE(must(library.store().search_library("v1", 5000)).empty());
}

// An import whose own transaction fails after its rows were written ahead keeps those rows (each
// as the feed has it) and the show's old validators and digest, so that the next refresh reads
// the feed again; that import then ends right. On a person's connection nothing is written ahead,
// and the failure leaves nothing of the import.
TEST(ChangedImportSteps, AnImportCutOffPartWayIsImportedAgainWholeByTheNextRefresh) {
    constexpr int kRows = 600;
    struct Case {
        const char* name;
        bool background;
        // Rows of the new version the failed import leaves.
        int kept;
    };
    for (const Case& c : {Case{"background work", true, kRows}, Case{"a person's", false, 0}}) {
        SCOPED_TRACE(c.name);
        testing::Library library;
        const std::string show = must(library.store().upsert_refreshed_feed(
                                          kShow, testing::document("C", show_items(kRows, "v1")),
                                          must(library.store().subscribe(kShow, "C")), nullptr,
                                          FeedValidators{"\"v1\"", std::nullopt, "digest-v1"}))
                                     .subscription_id;
        const auto stamp = [&] {
            return library.rows(
                "SELECT etag, body_digest, error IS NULL FROM feed_refresh_state "
                "WHERE subscription_id = '" +
                show + "'");
        };
        const auto stamp_before = stamp();
        const auto new_rows = [&] {
            return std::stoi(
                *library.value("SELECT count(*) FROM episodes WHERE title LIKE '% v2' "
                               "AND enclosure_url LIKE '%/v2/%'"));
        };
        must(library.db().execute_batch(
            "CREATE TRIGGER refuse_stamp BEFORE UPDATE OF last_success_at ON feed_refresh_state "
            "BEGIN SELECT RAISE(ABORT, 'the stamp was refused'); END;"));

        const auto refresh = [&](Store& store) {
            return store.upsert_refreshed_feed(
                kShow, testing::document("C", show_items(kRows, "v2")), show, nullptr,
                FeedValidators{"\"v2\"", std::nullopt, "digest-v2"});
        };
        const auto import_once = [&] {
            std::optional<Result<RefreshImport>> imported;
            if (!c.background) {
                imported.emplace(refresh(library.store()));
                return std::move(*imported);
            }
            std::thread worker([&] {
                const BackgroundWork work;
                auto store = must(Store::open_existing(library.path()));
                imported.emplace(refresh(store));
            });
            worker.join();
            return std::move(*imported);
        };
        const auto failed = import_once();
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().to_string().find("the stamp was refused"), std::string::npos)
            << failed.error().to_string();
        EXPECT_EQ(new_rows(), c.kept);
        EXPECT_EQ(library.count("episodes"), kRows);
        EXPECT_EQ(stamp(), stamp_before);

        must(library.db().execute_batch("DROP TRIGGER refuse_stamp"));
        const auto imported = import_once();
        ASSERT_TRUE(imported) << imported.error().to_string();
        EXPECT_EQ(new_rows(), kRows);
        EXPECT_EQ(library.count("episodes"), kRows);
        EXPECT_EQ(stamp(), (Rows{{"\"v2\"", "digest-v2", "1"}}));
    }
}

// Sees the statements of every connection opened while it lives, and runs `between` once, on the
// import's thread, at the moment the import's own transaction is about to take the write lock
// after its rows were written ahead: when the connection that wrote them begins its next
// immediate transaction. Also counts the reads of the show's rows made after that moment.
class BetweenStepsAndLastTransaction {
  public:
    explicit BetweenStepsAndLastTransaction(std::function<void()> between)
        : between_(std::move(between)) {
        current() = this;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&watch));
    }
    ~BetweenStepsAndLastTransaction() {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&watch));
        current() = nullptr;
    }
    BetweenStepsAndLastTransaction(const BetweenStepsAndLastTransaction&) = delete;
    BetweenStepsAndLastTransaction& operator=(const BetweenStepsAndLastTransaction&) = delete;

    bool ran() const { return ran_; }
    int rows_read_after() const { return rows_read_after_; }

  private:
    // Connections of other threads (the log's checkpoints) are seen too.
    static std::atomic<BetweenStepsAndLastTransaction*>& current() {
        static std::atomic<BetweenStepsAndLastTransaction*> watching = nullptr;
        return watching;
    }
    static int watch(sqlite3* db, char**, const sqlite3_api_routines*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &seen, nullptr);
        return SQLITE_OK;
    }
    static int seen(unsigned, void*, void* statement, void*) {
        BetweenStepsAndLastTransaction* self = current();
        if (self == nullptr) return 0;
        auto* const prepared = static_cast<sqlite3_stmt*>(statement);
        const std::string_view sql = sqlite3_sql(prepared);
        sqlite3* const db = sqlite3_db_handle(prepared);
        sqlite3* expected = nullptr;
        if (sql.starts_with("UPDATE OR FAIL episodes SET") &&
            self->writer_.compare_exchange_strong(expected, db)) {
            return 0;
        }
        if (db != self->writer_.load()) return 0;
        if (!self->ran_ && sql.starts_with("BEGIN IMMEDIATE")) {
            self->ran_ = true;
            self->between_();
        } else if (self->ran_ && sql.starts_with("SELECT publisher_id, rowid")) {
            ++self->rows_read_after_;
        }
        return 0;
    }

    std::function<void()> between_;
    // The connection that wrote rows ahead.
    std::atomic<sqlite3*> writer_ = nullptr;
    bool ran_ = false;
    int rows_read_after_ = 0;
};

// The import's own transaction takes the show's rows as it read them before the lock, with the
// rows written ahead, unless another connection wrote them since. A person's write between the
// rows written ahead and that transaction (a mark played) is kept and the rows are not read
// again; another import of the show landing there (other titles, addresses and chapters files,
// and an episode both feeds add) is written over, so that the import still ends whole: every row
// and link as its feed has it, each row named once, no episode added twice, its validators
// stored.
TEST(ChangedImportSteps, AWriteBetweenTheRowsWrittenAheadAndTheLastTransactionIsKeptOrWrittenOver) {
    constexpr int kRows = 600;
    struct Case {
        const char* name;
        std::function<void(Store& person, const std::string& show, const std::string& episode)>
            between;
        // Whether the import's transaction reads the show's rows again.
        bool reads_rows_again;
    };
    // The first episodes name a chapters file, the same one in every version but v3.
    const auto chapters = [](int episode, const std::string& version) {
        return "https://cdn.example.com/" + std::string(version == "v3" ? "v3/" : "") + "c" +
               std::to_string(episode) + ".json";
    };
    // The feed of a version with `rows` episodes; the refresh finds every row changed and one
    // episode more.
    const auto feed = [&](const std::string& version, int rows) {
        auto items = show_items(rows, version);
        for (int i = 0; i < 5; ++i)
            items[static_cast<std::size_t>(i)].chapters_url = chapters(i, version);
        return testing::document("C", std::move(items));
    };
    const Case cases[] = {
        {"a person marks an episode played",
         [](Store& person, const std::string&, const std::string& episode) {
             must(person.set_played(episode, true));
         },
         false},
        {"another import of the show lands",
         [&](Store& person, const std::string& show, const std::string&) {
             must(person.upsert_refreshed_feed(kShow, feed("v3", kRows + 1), show, nullptr,
                                               FeedValidators{"\"v3\"", std::nullopt}));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::Library library;
        const std::string show =
            must(library.store().upsert_refreshed_feed(
                     kShow, feed("v1", kRows), must(library.store().subscribe(kShow, "C")), nullptr,
                     FeedValidators{"\"v1\"", std::nullopt}))
                .subscription_id;
        const std::string episode =
            *library.value("SELECT id FROM episodes WHERE publisher_id = 'c7'");

        std::optional<Result<RefreshImport>> imported;
        FeedImportChanges changes;
        bool ran = false;
        int rows_read_after = 0;
        std::thread worker([&] {
            const BackgroundWork work;
            BetweenStepsAndLastTransaction between(
                [&] { c.between(library.store(), show, episode); });
            auto store = must(Store::open_existing(library.path()));
            imported.emplace(store.upsert_refreshed_feed(kShow, feed("v2", kRows + 1), show,
                                                         &changes,
                                                         FeedValidators{"\"v2\"", std::nullopt}));
            ran = between.ran();
            rows_read_after = between.rows_read_after();
        });
        worker.join();
        ASSERT_TRUE(ran);
        ASSERT_TRUE(*imported) << imported->error().to_string();
        EXPECT_EQ(rows_read_after > 0, c.reads_rows_again);

        EXPECT_EQ(library.count("episodes"), kRows + 1);
        EXPECT_EQ(library.value("SELECT count(*) FROM episodes WHERE title LIKE '% v2' "
                                "AND enclosure_url LIKE '%/v2/%'"),
                  std::to_string(kRows + 1));
        EXPECT_EQ(library.value("SELECT played FROM episodes WHERE id = '" + episode + "'"),
                  c.reads_rows_again ? "0" : "1");
        Rows links;
        for (int i = 0; i < 5; ++i)
            links.push_back({"c" + std::to_string(i), chapters(i, "v2")});
        EXPECT_EQ(library.rows("SELECT e.publisher_id, l.url FROM episode_chapter_links l "
                               "JOIN episodes e ON e.id = l.episode_id ORDER BY e.publisher_id"),
                  links);
        std::vector<std::string> named = changes.changed_episode_ids;
        named.insert(named.end(), changes.added_episode_ids.begin(),
                     changes.added_episode_ids.end());
        std::sort(named.begin(), named.end());
        EXPECT_EQ(std::unique(named.begin(), named.end()), named.end());
        EXPECT_EQ(named.size(), static_cast<std::size_t>(kRows + 1));
        EXPECT_EQ(library.value("SELECT etag FROM feed_refresh_state WHERE subscription_id = '" +
                                show + "'"),
                  "\"v2\"");
    }
}

// The rows a background import writes ahead and its own last transaction (with the stamp) are
// committed without a sync of the log while the write lock is held: the log is synced once the
// lock is let go, before the import returns. A person's import, one transaction, syncs the log
// once its commit has let the lock go.
TEST(ChangedImportSteps, TheRowsWrittenAheadSyncTheLogAfterTheyLetTheLockGo) {
    constexpr int kRows = 600;
    testing::TempDir first;
    testing::raw_connection(first / "first.sqlite");  // the batched layer, under the watch
    // Of the calling thread's connections: the checkpoint thread's syncs are its own.
    static thread_local bool locked = false;
    static thread_local int syncs = 0;
    static thread_local int syncs_locked = 0;
    testing::WatchedFiles watched(
        [&](sqlite3_file*, int offset, int count, int flags) {
            // The log's write lock is the first of its shared-memory locks.
            if (offset != 0 || count != 1 || (flags & SQLITE_SHM_EXCLUSIVE) == 0) return;
            locked = (flags & SQLITE_SHM_LOCK) != 0;
        },
        nullptr,
        [&](sqlite3_file*, bool main_database) {
            if (main_database) return;
            ++syncs;
            if (locked) ++syncs_locked;
        });
    testing::Library library;
    const std::string show = must(library.store().upsert_refreshed_feed(
                                      kShow, testing::document("C", show_items(kRows, "v1")),
                                      must(library.store().subscribe(kShow, "C")), nullptr,
                                      FeedValidators{"\"v1\"", std::nullopt, "digest-v1"}))
                                 .subscription_id;
    // A reader that holds its snapshot throughout keeps the log from starting over: the first
    // commit into a log that starts over syncs its header under the lock, whatever the setting.
    auto reader = testing::side_connection(library.path());
    must(reader.execute_batch("BEGIN"));
    ASSERT_TRUE(testing::value(reader, "SELECT count(*) FROM episodes").has_value());
    int worker_syncs = 0;
    int worker_syncs_locked = 0;
    std::thread worker([&] {
        const BackgroundWork work;
        auto store = must(Store::open_existing(library.path()));
        syncs = 0;
        syncs_locked = 0;
        must(store.upsert_refreshed_feed(kShow, testing::document("C", show_items(kRows, "v2")),
                                         show, nullptr,
                                         FeedValidators{"\"v2\"", std::nullopt, "digest-v2"}));
        worker_syncs = syncs;
        worker_syncs_locked = syncs_locked;
    });
    worker.join();
    EXPECT_EQ(worker_syncs_locked, 0);
    EXPECT_GE(worker_syncs, 1);
    EXPECT_EQ(library.value("SELECT count(*) FROM episodes WHERE title LIKE '% v2' AND "
                            "enclosure_url LIKE '%/v2/%'"),
              std::to_string(kRows));
    EXPECT_EQ(library.rows("SELECT etag, body_digest FROM feed_refresh_state"),
              (Rows{{"\"v2\"", "digest-v2"}}));

    syncs = 0;
    syncs_locked = 0;
    must(library.store().upsert_refreshed_feed(
        kShow, testing::document("C", show_items(kRows, "v3")), show, nullptr,
        FeedValidators{"\"v3\"", std::nullopt, "digest-v3"}));
    EXPECT_GE(syncs, 1);
    EXPECT_EQ(syncs_locked, 0);
}

}  // namespace
}  // namespace quillora::core
