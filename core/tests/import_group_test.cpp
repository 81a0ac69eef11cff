#include "quillora/core/store/import_group.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "library_support.hpp"
#include "watched_files.hpp"

namespace quillora::core {
namespace {

using testing::must;

std::vector<feed::FeedEpisode> episodes(const std::string& show, int count) {
    std::vector<feed::FeedEpisode> items;
    for (int i = 0; i < count; ++i)
        items.push_back(testing::item(show + std::to_string(i)));
    return items;
}

// The imports of a group reach the library together, when the group commits.
TEST(ImportGroup, ItsImportsReachTheLibraryTogetherWhenItCommits) {
    testing::Library library;
    ImportGroup group(library.store());
    must(group.open());
    must(library.store().upsert_feed("https://example.com/a",
                                     testing::document("A", episodes("a", 3))));
    must(library.store().upsert_feed("https://example.com/b",
                                     testing::document("B", episodes("b", 2))));
    EXPECT_EQ(library.count("episodes"), 0);
    must(group.commit());
    EXPECT_FALSE(library.store().in_transaction());
    EXPECT_EQ(library.count("subscriptions"), 2);
    EXPECT_EQ(library.count("episodes"), 5);
    // Committing a group that is not open does nothing.
    must(group.commit());
}

// A group is due once it holds its share of episodes, once it has been open its longest, and as
// soon as another writer of the process waits for the lock it holds, which then gets it once the
// group commits.
TEST(ImportGroup, IsDueAtItsEpisodesItsLongestOrOnceAnotherWriterWaits) {
    testing::Library library;
    ImportGroup group(library.store(), std::chrono::hours(1));
    EXPECT_TRUE(group.due());
    must(group.open());
    group.add(ImportGroup::kEpisodes - 1);
    EXPECT_FALSE(group.due());
    group.add(1);
    EXPECT_TRUE(group.due());
    must(group.commit());

    ImportGroup brief(library.store(), std::chrono::milliseconds(0));
    must(brief.open());
    EXPECT_TRUE(brief.due());
    must(brief.commit());

    must(group.open());
    EXPECT_FALSE(group.due());
    auto other = must(Store::open(library.path()));
    std::thread writer([&] { must(other.subscribe("https://example.com/b", "Waited")); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (!group.due() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(group.due()) << "the waiting writer was not seen";
    must(group.commit());
    writer.join();
    EXPECT_EQ(library.value("SELECT title FROM subscriptions"), "Waited");
}

// Waits, at most a few seconds, for `done`.
template <typename Done>
bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

// A person's write that waits for the lock a refresh's group holds gets it before the group takes
// it again: the group commits at its next boundary, and the background work that opens the next
// one waits for the person's write, which is then in the library.
TEST(ImportGroup, APersonsWaitingWriteGetsTheLockBeforeTheGroupTakesItAgain) {
    testing::Library library;
    must(library.store().upsert_feed("https://example.com/p",
                                     testing::document("P", episodes("p", 1))));
    const std::string episode = *library.value("SELECT id FROM episodes");
    std::atomic<bool> holding = false;
    std::optional<bool> played_when_reopened;
    std::thread refresh([&] {
        const BackgroundWork work;
        auto store = must(Store::open_existing(library.path()));
        ImportGroup group(store, std::chrono::hours(1));
        must(group.open());
        must(store.upsert_feed("https://example.com/a", testing::document("A", episodes("a", 3))));
        holding = true;
        if (!eventually([&] { return group.due(); })) return;
        must(group.commit());
        must(group.open());
        played_when_reopened = must(store.is_played(episode));
        must(group.commit());
    });
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    const auto written = library.store().set_played(episode, true);
    refresh.join();
    ASSERT_TRUE(written) << written.error().to_string();
    ASSERT_TRUE(played_when_reopened) << "the group did not see the person's write waiting";
    EXPECT_TRUE(*played_when_reopened) << "the group took the lock before the waiting write";
}

// A person's write that waits for the lock another person's write holds (the player's position
// beside the window's mark) tries again within a few milliseconds of its commit, however long it
// has waited: it is counted as waiting all along, so no background work takes the lock meanwhile,
// and SQLite's own retries, 100 ms apart by then, left the lock unused for most of that.
TEST(ImportGroup, APersonsWriteBehindAnotherPersonsTakesTheLockSoonAfterItIsLetGo) {
    testing::Library library;
    must(library.store().upsert_feed("https://example.com/p",
                                     testing::document("P", episodes("p", 2))));
    const std::string first = *library.value("SELECT id FROM episodes ORDER BY id LIMIT 1");
    const std::string second = *library.value("SELECT id FROM episodes ORDER BY id DESC LIMIT 1");
    using Clock = std::chrono::steady_clock;
    auto holder = must(Store::open_existing(library.path()));
    std::optional<sqlite::Transaction> held(
        must(holder.transaction(sqlite::TransactionMode::Immediate)));
    must(holder.set_played(first, true));
    const auto asked = Clock::now();
    Status written = Ok{};
    Clock::time_point written_at;
    std::thread other([&] {
        auto store = must(Store::open_existing(library.path()));
        written = store.set_played(second, true);
        written_at = Clock::now();
    });
    ASSERT_TRUE(eventually([&] { return sqlite::last_lock_wait() >= asked; }));
    const auto began = sqlite::last_lock_wait();
    // Just past one of SQLite's retries after a third of a second of waiting: its next one is
    // about 90 ms later.
    std::this_thread::sleep_until(began + std::chrono::milliseconds(335));
    must(held->commit());
    const auto let_go = Clock::now();
    other.join();
    ASSERT_TRUE(written) << written.error().to_string();
    // SQLite's own next retry came 90-105 ms after the commit; the bound leaves room for a busy
    // machine's scheduling.
    EXPECT_LT(written_at - let_go, std::chrono::milliseconds(60));
    EXPECT_EQ(library.value("SELECT count(*) FROM episodes WHERE played = 1"), "2");
}

// The new rows a group's imports leave for the search index: with no person about, the group
// leaves them to the imports' own writes of 2,000 rows at a time (fewer index segments to merge);
// once a person's write has waited for the lock the group holds, each step between two imports
// writes what waits, and the person's write goes in once the group commits.
TEST(ImportGroup, WritesNewRowsIntoTheSearchIndexInStepsOnceAPersonWaits) {
    testing::Library library;
    must(library.store().upsert_feed("https://example.com/p",
                                     testing::document("P", episodes("p", 1))));
    must(library.store().write_search_index());
    const std::string episode = *library.value("SELECT id FROM episodes");
    const auto waiting = [&] {
        return library.value(
            "SELECT (SELECT max(rowid) FROM episodes) - (SELECT last_rowid FROM "
            "episode_search_mark)");
    };
    Store& store = library.store();
    ImportGroup group(store, std::chrono::hours(1));
    const auto import_show = [&](const std::string& name) {
        must(store.upsert_feed("https://example.com/" + name,
                               testing::document(name, episodes(name, 200))));
        group.add(200);
        must(group.write_search_index_step());
    };

    must(group.open());
    for (const std::string name : {"a", "b", "c"})
        import_show(name);
    must(group.commit());
    EXPECT_EQ(waiting(), "600") << "the group wrote the index with no person about";

    must(group.open());
    auto person = must(Store::open_existing(library.path()));
    Status written = Ok{};
    std::thread writer([&] { written = person.set_played(episode, true); });
    ASSERT_TRUE(eventually([&] { return group.due(); })) << "the person's write was not seen";
    import_show("d");
    must(group.commit());
    writer.join();
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(waiting(), "0");
    EXPECT_EQ(library.value("SELECT played FROM episodes WHERE id = '" + episode + "'"), "1");
    EXPECT_EQ(must(store.search_library("Episode d199", 10)).size(), 1U);
}

// A show's items with notes of a usual length, each told apart by `version`.
std::vector<feed::FeedEpisode> noted_episodes(int count, const std::string& version) {
    std::vector<feed::FeedEpisode> items = episodes("c", count);
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto& item = items[i];
        item.title += " " + version;
        item.show_notes = "<p>";
        for (int word = 0; word < 90; ++word)
            item.show_notes += "w" + std::to_string((i * 31 + word * 7) % 997) + version + " ";
        item.show_notes += "</p>";
    }
    return items;
}

// A refresh whose show changed in every row imports it in a group while a person marks episodes
// played on a connection of their own, one after another. The import leaves its search index
// write (every row's old text out of the index and its new one in) while the person's write
// waits, and the refresh writes it after the group has committed, giving way to the person's
// writes. Every write is kept, none made after the group committed waits long (a bound set for
// slow builds, not a timing figure), and some are stored while rows still wait for the index.
// Search then finds the new texts and none of the old.
TEST(ImportGroup, APersonsWriteDuringTheIndexWriteOfAChangedShowGoesInBeforeItEnds) {
    constexpr int kEpisodesOfShow = 2000;
    constexpr const char* kShow = "https://example.com/changed";
    testing::Library library;
    must(library.store().upsert_feed("https://example.com/p",
                                     testing::document("P", episodes("p", 40))));
    must(library.store().upsert_feed(
        kShow, testing::document("C", noted_episodes(kEpisodesOfShow, "v1"))));
    must(library.store().write_search_index());
    std::vector<std::string> ids;
    for (const auto& row : library.rows("SELECT e.id FROM episodes e JOIN subscriptions s "
                                        "ON s.id = e.subscription_id WHERE s.title = 'P'"))
        ids.push_back(row[0]);

    std::atomic<bool> holding = false;
    std::atomic<bool> indexing = false;
    std::atomic<bool> done = false;
    std::optional<base::Error> refresh_failure;
    std::thread refresh([&] {
        const BackgroundWork work;
        auto store = must(Store::open_existing(library.path()));
        ImportGroup group(store, std::chrono::hours(1));
        must(group.open());
        holding = true;
        auto imported =
            store.upsert_feed(kShow, testing::document("C", noted_episodes(kEpisodesOfShow, "v2")));
        if (!imported) refresh_failure = imported.error();
        must(group.commit());
        indexing = true;
        if (auto written = store.write_search_index_when_due(); !written)
            refresh_failure = written.error();
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    auto person = must(Store::open_existing(library.path()));
    std::chrono::steady_clock::duration longest{};
    bool while_rows_wait = false;
    std::size_t written = 0;
    for (; written < ids.size() && !done; ++written) {
        const bool after_import = indexing;
        const auto started = std::chrono::steady_clock::now();
        const auto marked = person.set_played(ids[written], true);
        if (after_import) longest = std::max(longest, std::chrono::steady_clock::now() - started);
        ASSERT_TRUE(marked) << marked.error().to_string();
        const auto noted =
            library.count("episode_search_fresh") + library.count("episode_search_retired");
        if (indexing && noted > 0 && noted < 2 * kEpisodesOfShow) while_rows_wait = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    refresh.join();
    ASSERT_FALSE(refresh_failure) << refresh_failure->to_string();
    EXPECT_TRUE(while_rows_wait) << "no write went in while the index was written";
    EXPECT_LT(longest, std::chrono::seconds(1));
    EXPECT_EQ(library.value("SELECT count(*) FROM episodes WHERE played = 1"),
              std::to_string(written));
    EXPECT_EQ(library.count("episode_search_fresh") + library.count("episode_search_retired"), 0);
    EXPECT_EQ(must(library.store().search_library("v2", 5000)).size(),
              static_cast<std::size_t>(kEpisodesOfShow));
    EXPECT_TRUE(must(library.store().search_library("v1", 5000)).empty());
}

// An import that changed the text of a show's rows leaves writing their old and new texts into the
// search index until after its own commit, so that it holds the write lock for its rows alone:
// inside a group the refresh writes them once the group has committed, and Store::import_feed
// writes them itself. An import that only added rows writes them as before. Search finds the new
// texts and none of the old all along.
TEST(ImportGroup, AChangedShowsIndexWriteFollowsTheCommitOfItsRows) {
    constexpr int kEpisodesOfShow = 2000;
    constexpr const char* kShow = "https://example.com/changed";
    testing::Library library;
    Store& store = library.store();
    must(store.upsert_feed(kShow, testing::document("C", noted_episodes(kEpisodesOfShow, "v1"))));
    must(store.write_search_index());
    const auto noted = [&] {
        return library.count("episode_search_fresh") + library.count("episode_search_retired");
    };
    const auto found = [&](const char* query) {
        return must(store.search_library(query, 5000)).size();
    };
    EXPECT_EQ(noted(), 0);

    ImportGroup group(store, std::chrono::hours(1));
    must(group.open());
    must(store.upsert_feed(kShow, testing::document("C", noted_episodes(kEpisodesOfShow, "v2"))));
    EXPECT_EQ(found("v2"), static_cast<std::size_t>(kEpisodesOfShow));
    EXPECT_EQ(found("v1"), 0U);
    must(group.commit());
    EXPECT_EQ(noted(), 2 * kEpisodesOfShow) << "the group's import wrote the index";
    must(store.write_search_index_when_due());
    EXPECT_EQ(noted(), 0);

    must(store.import_feed(kShow, testing::document("C", noted_episodes(kEpisodesOfShow, "v3"))));
    EXPECT_EQ(noted(), 0) << "the import left its index write";
    EXPECT_EQ(found("v3"), static_cast<std::size_t>(kEpisodesOfShow));
    EXPECT_EQ(found("v2"), 0U);

    // Rows added alone still go into the index with the import that added them.
    must(store.upsert_feed("https://example.com/new",
                           testing::document("N", noted_episodes(kEpisodesOfShow, "n1"))));
    EXPECT_EQ(library.value("SELECT count(*) FROM episodes WHERE rowid > "
                            "(SELECT last_rowid FROM episode_search_mark)"),
              "0");
}

// A refresh's store closed while its group holds a changed show and a new one, as a crash would
// leave them: neither is in the library, as a reader and a store opened again see it; the changed
// show is whole as it was, and search finds what is stored.
TEST(ImportGroup, AStoreClosedInTheMiddleOfAGroupLeavesNoShowHalfImported) {
    constexpr const char* kShow = "https://example.com/changed";
    testing::Library library;
    must(library.store().upsert_feed(kShow, testing::document("C", noted_episodes(300, "v1"))));
    must(library.store().write_search_index());
    {
        const BackgroundWork work;
        std::optional<Store> store = must(Store::open_existing(library.path()));
        std::optional<ImportGroup> group;
        group.emplace(*store, std::chrono::hours(1));
        must(group->open());
        must(store->upsert_feed(kShow, testing::document("C", noted_episodes(300, "v2"))));
        must(store->upsert_feed("https://example.com/new",
                                testing::document("N", episodes("n", 5))));
        group.reset();
        store.reset();
    }
    for (const bool reopened : {false, true}) {
        if (reopened) library.reopen();
        EXPECT_EQ(library.value("SELECT count(*) FROM subscriptions"), "1") << reopened;
        EXPECT_EQ(library.value("SELECT count(*) FROM episodes WHERE title LIKE '% v1'"), "300")
            << reopened;
        EXPECT_EQ(library.value("SELECT count(*) FROM episodes"), "300") << reopened;
        EXPECT_TRUE(must(library.store().search_library("v2", 500)).empty()) << reopened;
        EXPECT_EQ(must(library.store().search_library("v1", 500)).size(), 300U) << reopened;
    }
}

// A background import's commit, a group's or an import's alone, syncs the log only once the
// write lock is let go, and before the call returns; the imports inside a group sync nothing.
TEST(ImportGroup, ItsCommitAndAnImportAloneSyncTheLogAfterTheyLetTheLockGo) {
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
    must(library.store().upsert_feed("https://example.com/a",
                                     testing::document("A", episodes("a", 3))));
    // A reader that holds its snapshot throughout keeps the log from starting over: the first
    // commit into a log that starts over syncs its header under the lock, whatever the setting.
    auto reader = testing::side_connection(library.path());
    must(reader.execute_batch("BEGIN"));
    ASSERT_TRUE(testing::value(reader, "SELECT count(*) FROM episodes").has_value());

    struct Counted {
        int inside = 0;
        int syncs = 0;
        int locked = 0;
    };
    Counted grouped;
    Counted alone;
    int other_locked = 0;
    std::thread worker([&] {
        const BackgroundWork work;
        auto store = must(Store::open_existing(library.path()));
        ImportGroup group(store, std::chrono::hours(1));
        syncs = 0;
        syncs_locked = 0;
        must(group.open());
        must(store.upsert_feed("https://example.com/a", testing::document("A2", episodes("a", 4))));
        must(store.upsert_feed("https://example.com/b", testing::document("B", episodes("b", 2))));
        grouped.inside = syncs;
        must(group.commit());
        grouped.syncs = syncs;
        grouped.locked = syncs_locked;

        syncs = 0;
        syncs_locked = 0;
        must(store.upsert_feed("https://example.com/c", testing::document("C", episodes("c", 2))));
        alone.syncs = syncs;
        alone.locked = syncs_locked;
        // The setting is back: another write's commit syncs the log under the lock as before.
        syncs_locked = 0;
        must(store.subscribe("https://example.com/d", "D"));
        other_locked = syncs_locked;
    });
    worker.join();
    EXPECT_EQ(grouped.inside, 0);
    EXPECT_GE(grouped.syncs, 1) << "the log is synced before the commit returns";
    EXPECT_EQ(grouped.locked, 0);
    EXPECT_GE(alone.syncs, 1) << "the log is synced before the import returns";
    EXPECT_EQ(alone.locked, 0);
    EXPECT_GE(other_locked, 1);
    must(reader.execute_batch("COMMIT"));
    EXPECT_EQ(library.rows("SELECT title FROM subscriptions ORDER BY title"),
              (std::vector<std::vector<std::string>>{{"A2"}, {"B"}, {"C"}, {"D"}}));
    EXPECT_EQ(library.count("episodes"), 8);
}

// A refresh that imports show after show in groups, beside another background writer, while
// people write on two threads of their own (the window's marks and queue, the player's
// positions): every person's write is kept, none refused, and the background work finishes.
TEST(ImportGroup, PeoplesWritesDuringAGroupedRefreshAreKeptBesideOtherBackgroundWrites) {
    testing::Library library;
    must(library.store().upsert_feed("https://example.com/p",
                                     testing::document("P", episodes("p", 40))));
    std::vector<std::string> ids;
    for (const auto& row : library.rows("SELECT id FROM episodes ORDER BY publisher_id"))
        ids.push_back(row[0]);
    constexpr int kWrites = 20;
    std::atomic<int> people_done = 0;
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    const auto failed = [&](const std::string& who, const base::Error& error) {
        const std::lock_guard lock(failures_mutex);
        failures.push_back(who + ": " + error.to_string());
    };
    // The refresh goes on importing until the people are done (the shows change each round, so
    // that every import writes).
    std::thread refresh([&] {
        const BackgroundWork work;
        auto store = must(Store::open_existing(library.path()));
        ImportGroup group(store);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int round = 0; people_done < 2 && std::chrono::steady_clock::now() < deadline;
             ++round) {
            (void)group.open();
            const std::string show = std::to_string(round % 8);
            auto items = episodes("r" + show + "-", 150);
            for (auto& item : items)
                item.title += " round " + std::to_string(round);
            if (auto imported = store.upsert_feed("https://example.com/r" + show,
                                                  testing::document("R" + show, items));
                !imported)
                failed("refresh", imported.error());
            group.add(items.size());
            if (group.due()) {
                if (auto committed = group.commit(); !committed)
                    failed("refresh", committed.error());
            }
        }
        if (auto committed = group.commit(); !committed) failed("refresh", committed.error());
    });
    // Another background writer: records of downloads, one small write after another.
    std::thread downloads([&] {
        const BackgroundWork work;
        auto store = must(Store::open_existing(library.path()));
        for (int i = 0; people_done < 2; ++i) {
            if (auto queued = store.queue_download(ids[static_cast<std::size_t>(i) % ids.size()]);
                !queued)
                failed("downloads", queued.error());
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    std::thread window([&] {
        auto store = must(Store::open_existing(library.path()));
        for (int i = 0; i < kWrites; ++i) {
            const std::string& id = ids[static_cast<std::size_t>(i)];
            if (auto marked = store.set_played(id, true); !marked)
                failed("mark played", marked.error());
            if (auto queued = store.enqueue(id); !queued) failed("queue", queued.error());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ++people_done;
    });
    std::thread player([&] {
        auto store = must(Store::open_existing(library.path()));
        for (int i = 0; i < kWrites; ++i) {
            const std::string& id = ids[static_cast<std::size_t>(kWrites + i)];
            if (auto saved = store.save_checkpoint(id, "session", 1000 * (i + 1), 1.0); !saved)
                failed("position", saved.error());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ++people_done;
    });
    window.join();
    player.join();
    refresh.join();
    downloads.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(library.value("SELECT count(*) FROM episodes WHERE played = 1"),
              std::to_string(kWrites));
    EXPECT_EQ(library.value("SELECT count(*) FROM queue_entries"), std::to_string(kWrites));
    EXPECT_EQ(library.value("SELECT count(DISTINCT episode_id) FROM playback_checkpoints"),
              std::to_string(kWrites));
}

}  // namespace
}  // namespace quillora::core
