#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quillora/base/thread_priority.hpp"
#include "quillora/core/store/store.hpp"
#include "support.hpp"
#include "watched_files.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using testing::must;
using testing::TempDir;

constexpr std::size_t kMiB = 1024 * 1024;

fs::path log_of(const fs::path& database) {
    return database.string() + "-wal";
}

std::uintmax_t size_or_zero(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

constexpr std::size_t kChunkSize = 5 * kMiB;

// One commit of 5 MiB, which leaves the log past the 1,000 pages at which it is checkpointed
// whether or not it started over at that commit.
void write_past_checkpoint(Store& store) {
    must(store.set_sync_meta_value("chunk", std::string(kChunkSize, 'c')));
}

// Whether the database file by itself holds that commit, read from a copy of it without its log.
// A copy caught in the middle of a checkpoint's writes may not be readable.
bool database_file_holds_chunk(const fs::path& database, const fs::path& scratch) {
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(scratch.string() + suffix);
    std::error_code error;
    fs::copy_file(database, scratch, error);
    if (error) return false;
    auto db = sqlite::Connection::open(scratch.native(), SQLITE_OPEN_READWRITE);
    if (!db) return false;
    auto count = db->prepare("SELECT count(*) FROM sync_meta WHERE key = 'chunk' AND value = ?1");
    const std::string chunk(kChunkSize, 'c');
    if (!count || !count->bind(1, chunk)) return false;
    const auto row = count->step();
    if (!row || !*row) return false;
    const auto chunks = count->get<int64_t>(0);
    return chunks && *chunks == 1;
}

std::vector<fs::path> files_in(const fs::path& directory) {
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        files.push_back(it->path());
    }
    return files;
}

TEST(WalCheckpoints, TheLogIsCopiedIntoTheDatabaseWithoutTheWriter) {
    TempDir dir;
    const fs::path database = dir / "library.sqlite";
    Store store = must(Store::open(database));
    write_past_checkpoint(store);

    // The writer has returned and writes nothing more; the database file alone comes to hold its
    // commit while the store stays open.
    bool held = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!held && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        held = database_file_holds_chunk(database, dir / "copy.sqlite");
    }
    EXPECT_TRUE(held);
}

TEST(WalCheckpoints, SustainedWritesOfTwoStoresKeepTheLogBoundedAndTheDataWhole) {
    TempDir dir;
    const fs::path database = dir / "library.sqlite";
    constexpr int kWrites = 120;
    constexpr std::size_t kValueSize = 256 * 1024;
    std::atomic<std::uintmax_t> largest_log = 0;
    {
        // The program's own writes: a person's commit never waits for a checkpoint.
        const BackgroundWork work;
        Store first = must(Store::open(database));
        Store second = must(Store::open(database));
        // Each store rewrites its own key as fast as it can, about 65 pages a commit: 60 MiB of
        // log in all, which no gap between the writes lets start over. The writers run in the
        // background, as the program's bulk writers (imports, sync passes) do, so that a busy
        // machine shares its processors between them and the checkpoints as it would there.
        const auto writer = [&](Store& store, const std::string& key) {
            base::run_in_background();
            for (int i = 0; i < kWrites; ++i) {
                must(store.set_sync_meta_value(
                    key, std::string(kValueSize, static_cast<char>('a' + i % 26))));
                const std::uintmax_t size = size_or_zero(log_of(database));
                std::uintmax_t seen = largest_log;
                while (size > seen && !largest_log.compare_exchange_weak(seen, size)) {
                }
            }
        };
        std::thread other(writer, std::ref(first), "bulk-first");
        std::thread mine(writer, std::ref(second), "bulk-second");
        other.join();
        mine.join();
    }
    // Well under the 60 MiB written: the log started over again and again.
    EXPECT_LT(largest_log.load(), 32 * kMiB) << largest_log.load();

    // Closing the last store left one whole database, with no log beside it.
    EXPECT_FALSE(fs::exists(log_of(database)));
    auto db = testing::raw_connection(database);
    EXPECT_EQ(testing::value(db, "PRAGMA integrity_check"), "ok");
    const std::string last(kValueSize, static_cast<char>('a' + (kWrites - 1) % 26));
    for (const std::string key : {"bulk-first", "bulk-second"}) {
        auto statement = must(db.prepare("SELECT value FROM sync_meta WHERE key = ?1"));
        must(statement.bind(1, key));
        ASSERT_TRUE(must(statement.step())) << key;
        EXPECT_TRUE(must(statement.get<std::string>(0)) == last) << key;
    }
}

// A commit of the program's own work that takes the log past 4,000 pages waits for a checkpoint, so
// that the next write starts the log over. Here the checkpoints copy into the database only while a
// commit waits, or once the writer is done: the writer outruns them for sure, and without that wait
// the log would grow by every commit.
TEST(WalCheckpoints, ACommitPastTheBoundWaitsUntilTheLogCanStartOver) {
    TempDir dir;
    const fs::path database = dir / "library.sqlite";
    constexpr std::size_t kValueSize = 256 * 1024;
    // A commit's pages: the value's overflow pages, its row's page, the free list and the header.
    constexpr std::uintmax_t kCommitPages = 80;
    const auto log_bytes = [](std::uintmax_t pages) { return 32 + pages * (24 + 4096); };

    std::atomic<bool> held = false;
    std::atomic<bool> done = false;
    // The log's file is at its largest when a checkpoint begins to copy it: it may be emptied
    // before the commit that waited for the checkpoint returns.
    std::atomic<std::uintmax_t> largest_log = 0;
    const auto note_log = [&] {
        const std::uintmax_t size = size_or_zero(log_of(database));
        std::uintmax_t seen = largest_log;
        while (size > seen && !largest_log.compare_exchange_weak(seen, size)) {
        }
    };
    testing::raw_connection(dir / "first.sqlite");  // the batched layer, under the watch
    testing::WatchedFiles watched(nullptr, [&](sqlite3_file*, bool main_database) {
        if (main_database && held) note_log();
        while (main_database && held && !done && sqlite::commits_waiting_for_checkpoint() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    {
        // The program's own writes: a person's commit never waits for a checkpoint.
        const BackgroundWork work;
        Store store = must(Store::open(database));
        auto db = testing::raw_connection(database);
        ASSERT_EQ(testing::value(db, "PRAGMA page_size"), "4096");
        held = true;
        // 120 commits of about 65 pages: twice the bound.
        for (int i = 0; i < 120; ++i) {
            must(store.set_sync_meta_value(
                "bulk", std::string(kValueSize, static_cast<char>('a' + i % 26))));
            note_log();
        }
        done = true;
    }
    EXPECT_GT(largest_log.load(), log_bytes(4000)) << "the checkpoints were held until then";
    EXPECT_LE(largest_log.load(), log_bytes(4000 + kCommitPages));
}

// A reader on an old snapshot keeps the log from starting over, and it grows past its bound
// while the program writes. Once the reader is done, the log starts over at the next commit and
// the one after cuts its file back to the bound: it does not keep the largest size it ever had.
TEST(WalCheckpoints, ALogThatAReaderKeptFromStartingOverComesBackToItsBound) {
    TempDir dir;
    const fs::path database = dir / "library.sqlite";
    const auto log_bytes = [](std::uintmax_t pages) { return 32 + pages * (24 + 4096); };
    const BackgroundWork work;
    Store store = must(Store::open(database));
    // A read transaction begun before the writes: what they add is never copied while it reads.
    auto reader = testing::raw_connection(database);
    must(reader.execute_batch("BEGIN"));
    EXPECT_EQ(testing::value(reader, "SELECT count(*) FROM sync_meta WHERE key = 'chunk'"), "0");
    // Five commits of 5 MiB, each of another value: twice the bound.
    for (int i = 0; i < 5; ++i)
        must(store.set_sync_meta_value("chunk",
                                       std::string(kChunkSize, static_cast<char>('d' + i))));
    const std::uintmax_t grown = size_or_zero(log_of(database));
    EXPECT_GT(grown, log_bytes(4000)) << "the reader kept the log from starting over";
    must(reader.execute_batch("COMMIT"));

    // The first commit waits while the log starts over; the next one writes it from its start.
    must(store.set_sync_meta_value("chunk", std::string(kChunkSize, 'i')));
    write_past_checkpoint(store);
    EXPECT_LE(size_or_zero(log_of(database)), log_bytes(4000)) << "grown to " << grown;
    // The last value is read back whole.
    EXPECT_EQ(testing::value(reader,
                             "SELECT length(value) || substr(value, 1, 1) || "
                             "substr(value, -1) FROM sync_meta WHERE key = 'chunk'"),
              std::to_string(kChunkSize) + "cc");
}

// A commit of the program's own work that waits for the log's checkpoint has let the write lock
// go: a person's write goes in while it waits, and the commit keeps its turn meanwhile, so the
// program's other writers wait with it and add nothing to the log that is to start over. Here
// the checkpoint is held until the person's write is in, or for longer than the commit waits.
TEST(WalCheckpoints, APersonsWriteGoesInWhileACommitWaitsForTheCheckpoint) {
    TempDir dir;
    const fs::path database = dir / "library.sqlite";
    std::atomic<bool> held = false;
    testing::raw_connection(dir / "first.sqlite");  // the batched layer, under the watch
    testing::WatchedFiles watched(nullptr, [&](sqlite3_file*, bool main_database) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (main_database && held && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    Store person = must(Store::open(database));
    // From now on only checkpoints write the database file.
    held = true;
    std::atomic<bool> committed = false;
    std::thread bulk([&] {
        const BackgroundWork work;
        Store store = must(Store::open_existing(database));
        // 5,000 pages and more: past the bound at which a commit waits.
        must(store.set_sync_meta_value("bulk", std::string(20 * kMiB, 'b')));
        committed = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sqlite::commits_waiting_for_checkpoint() == 0 && !committed &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(committed) << "the commit did not wait";
    must(person.set_sync_meta_value("person", "x"));
    EXPECT_FALSE(committed) << "the person's write waited for the checkpoint";
    held = false;
    bulk.join();
}

// A checkpoint that a commit of the program's own work made due does not begin to copy the log
// while a person writes: it waits until the person's writes pause, and a person who goes on
// writing holds it back for a short while only, after which it copies anyway.
TEST(WalCheckpoints, ACheckpointGivesWayToAPersonWhoWritesForAShortWhile) {
    TempDir dir;
    const fs::path database = dir / "library.sqlite";
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> armed = false;
    std::atomic<Clock::rep> first_copy = 0;
    testing::raw_connection(dir / "first.sqlite");  // the batched layer, under the watch
    testing::WatchedFiles watched(nullptr, [&](sqlite3_file*, bool main_database) {
        Clock::rep none = 0;
        if (main_database && armed)
            first_copy.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    });
    Store person = must(Store::open(database));
    must(person.set_sync_meta_value("person", "0"));
    std::atomic<bool> stop = false;
    int last_write = 0;
    // A person's writes every 20 ms, well within the pause a checkpoint waits for.
    std::thread writes([&] {
        for (int i = 1; !stop; ++i) {
            must(person.set_sync_meta_value("person", std::to_string(i)));
            last_write = i;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Clock::time_point committed;
    std::thread bulk([&] {
        const BackgroundWork work;
        Store store = must(Store::open_existing(database));
        armed = true;
        // Past the size at which the log is checkpointed, short of the bound at which the commit
        // waits for the checkpoint.
        write_past_checkpoint(store);
        committed = Clock::now();
    });
    bulk.join();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (first_copy == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    writes.join();
    ASSERT_NE(first_copy.load(), 0) << "the checkpoint never copied the log";
    const Clock::time_point copied{Clock::duration(first_copy.load())};
    EXPECT_GE(copied - committed, std::chrono::milliseconds(250))
        << "the checkpoint began while the person wrote";
    EXPECT_EQ(must(person.sync_meta_value("person")).value_or(""), std::to_string(last_write));
}

// A library whose files go away (settings can remove a library) is not created again by a
// checkpoint that its writes asked for.
TEST(WalCheckpoints, ARemovedLibraryIsNotCreatedAgain) {
    TempDir dir;
    // Another library stays open throughout, so the checkpoint thread keeps running.
    Store other = must(Store::open(dir / "other.sqlite"));
    write_past_checkpoint(other);

    struct Case {
        const char* name;
        // Removes the library's files, with the store open or after closing it.
        bool remove_while_open;
    };
    for (const Case& c : {Case{"removed after its store closed", false},
                          Case{"removed while its store is open", true}}) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / "library";
        fs::create_directory(folder);
        const fs::path database = folder / "library.sqlite";
        const auto remove_files = [&] {
            for (const fs::path& file : files_in(folder))
                fs::remove(file);
        };
        {
            Store store = must(Store::open(database));
            if (c.remove_while_open) remove_files();
            write_past_checkpoint(store);
            if (c.remove_while_open) {
                // The writes went to the open, unlinked files; wait for the checkpoint they ask
                // for to have its chance.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                EXPECT_EQ(files_in(folder), std::vector<fs::path>{});
            }
        }
        if (!c.remove_while_open) remove_files();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(files_in(folder), std::vector<fs::path>{});
        fs::remove(folder);
    }
}

}  // namespace
}  // namespace quillora::core
