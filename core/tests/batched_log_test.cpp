#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support.hpp"
#include "watched_files.hpp"

namespace quillora::core {
namespace {

using testing::exec;
using testing::must;
using testing::raw_connection;
using testing::TempDir;
using testing::value;
using testing::WatchedFiles;

// Two connections take turns writing one table in WAL mode, under every sync setting. The
// writer's page cache is small, so that its transactions write frames to the log before they end;
// some of them roll back, after which the other connection writes where their frames were. After
// every step each connection reads exactly the committed rows, and the file stays whole.
TEST(BatchedLog, ConnectionsTakingTurnsReadEveryCommitAndNoRolledBackFrame) {
    for (const char* synchronous : {"FULL", "NORMAL", "OFF"}) {
        SCOPED_TRACE(synchronous);
        TempDir dir;
        const auto path = dir / "library.sqlite";
        auto first = raw_connection(path);
        exec(first, "PRAGMA journal_mode = WAL; CREATE TABLE rows (n INTEGER, text TEXT)");
        auto second = raw_connection(path);
        for (auto* db : {&first, &second}) {
            must(db->set_busy_timeout(5000));
            exec(*db, std::string("PRAGMA cache_size = 8; PRAGMA synchronous = ") + synchronous);
        }
        // The layer is the default VFS of every connection.
        EXPECT_STREQ(sqlite3_vfs_find(nullptr)->zName, "quillora-batched-log");

        std::mt19937 random(3);
        long committed_count = 0;
        long committed_sum = 0;
        for (int step = 0; step < 40; ++step) {
            auto& writer = step % 2 == 0 ? first : second;
            const int rows = 1 + static_cast<int>(random() % 400);
            const bool keep = random() % 3 != 0;
            exec(writer, "BEGIN IMMEDIATE");
            for (int i = 0; i < rows; ++i) {
                must(writer.execute("INSERT INTO rows (n, text) VALUES (?1, ?2)", step,
                                    std::string(200 + random() % 3000, 'a' + step % 26)));
            }
            exec(writer, keep ? "COMMIT" : "ROLLBACK");
            if (keep) {
                committed_count += rows;
                committed_sum += static_cast<long>(rows) * step;
            }
            for (auto* reader : {&first, &second}) {
                EXPECT_EQ(value(*reader, "SELECT count(*) || ' ' || coalesce(sum(n), 0) FROM rows"),
                          std::to_string(committed_count) + " " + std::to_string(committed_sum))
                    << "step " << step;
            }
            if (step % 10 == 9) exec(first, "PRAGMA wal_checkpoint(PASSIVE)");
        }
        EXPECT_EQ(value(second, "PRAGMA integrity_check"), "ok");
        exec(first, "PRAGMA wal_checkpoint(TRUNCATE)");
        auto later = raw_connection(path);
        EXPECT_EQ(value(later, "SELECT count(*) FROM rows"), std::to_string(committed_count));
        EXPECT_EQ(value(later, "PRAGMA integrity_check"), "ok");
    }
}

// Two connections on a new WAL library, each with a page cache of 8 pages so that a transaction
// writes frames to the log before it ends.
struct TwoConnections {
    explicit TwoConnections(const char* synchronous) : first(open()), second(open()) {
        exec(first, "PRAGMA journal_mode = WAL; CREATE TABLE rows (n INTEGER, text TEXT)");
        for (auto* db : {&first, &second}) {
            must(db->set_busy_timeout(5000));
            exec(*db, std::string("PRAGMA cache_size = 8; PRAGMA wal_autocheckpoint = 0; "
                                  "PRAGMA synchronous = ") +
                          synchronous);
        }
    }
    sqlite::Connection open() { return raw_connection(dir / "library.sqlite"); }

    // Writes `rows` rows of about 1 KiB with `n` = `step` in one transaction.
    static void insert(sqlite::Connection& db, int step, int rows, const char* end) {
        exec(db, "BEGIN IMMEDIATE");
        for (int i = 0; i < rows; ++i) {
            must(db.execute("INSERT INTO rows (n, text) VALUES (?1, ?2)", step,
                            std::string(1000 + i % 7, 'a' + step % 26)));
        }
        exec(db, end);
    }
    // Count and sum of the rows, or the error of the query.
    static std::string totals(sqlite::Connection& db) {
        auto statement = db.prepare("SELECT count(*) || ' ' || coalesce(sum(n), 0) FROM rows");
        if (!statement) return statement.error().to_string();
        auto row = statement->step();
        if (!row) return row.error().to_string();
        return must(statement->get<std::string>(0));
    }

    TempDir dir;
    sqlite::Connection first;
    sqlite::Connection second;
};

// A rolled-back transaction's frames are written out before its write lock is let go: another
// connection that commits straight after it, over the same place in the log, keeps its frames
// when the first connection touches the database again.
TEST(BatchedLog, FramesOfARollbackNeverLandOverTheNextCommit) {
    for (const char* synchronous : {"FULL", "NORMAL", "OFF"}) {
        SCOPED_TRACE(synchronous);
        TwoConnections library(synchronous);
        // An empty log: the rollback reads nothing back from it, which would write its frames.
        exec(library.first, "PRAGMA wal_checkpoint(TRUNCATE)");
        TwoConnections::insert(library.first, 1, 300, "ROLLBACK");
        TwoConnections::insert(library.second, 2, 600, "COMMIT");
        EXPECT_EQ(TwoConnections::totals(library.first), "600 1200");
        EXPECT_EQ(TwoConnections::totals(library.second), "600 1200");
        auto later = library.open();
        EXPECT_EQ(value(later, "PRAGMA integrity_check"), "ok");
    }
}

// A commit without a sync publishes the log's new end only once its frames are in the file: a
// reader on another connection that comes at once, while the writer still holds the write lock,
// reads the whole commit.
TEST(BatchedLog, AReaderRightAfterACommitWithoutSyncReadsItsFrames) {
    // The batched layer is registered with the first connection; the watch goes over it.
    TempDir scratch;
    raw_connection(scratch / "first.sqlite");
    sqlite3_file* writer_file = nullptr;
    std::function<void()> at_release;
    WatchedFiles watched(
        [&](sqlite3_file* database, int offset, int count, int flags) {
            // The write lock is the first of the shared-memory locks.
            if (database == writer_file && offset == 0 && count == 1 &&
                flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE) && at_release) {
                std::exchange(at_release, nullptr)();
            }
        },
        nullptr);
    TwoConnections library("OFF");
    writer_file = WatchedFiles::database_of(library.first.handle());
    std::vector<std::string> read;
    for (int step = 1; step <= 3; ++step) {
        at_release = [&] { read.push_back(TwoConnections::totals(library.second)); };
        TwoConnections::insert(library.first, step, 100, "COMMIT");
        EXPECT_FALSE(at_release) << "the reader came while the writer held its lock";
    }
    EXPECT_EQ(read, (std::vector<std::string>{"100 100", "200 300", "300 600"}));
    auto later = library.open();
    EXPECT_EQ(value(later, "PRAGMA integrity_check"), "ok");
}

// A checkpoint's copies of neighbouring pages go to the database file together, and are there
// before it tells how far it copied: a reader that begins straight after reads the copied pages
// from the file and finds every row, also when nothing is synced; so does the writer once the log
// starts over on top of them.
TEST(BatchedLog, AReaderAfterACheckpointReadsEveryCopiedPage) {
    for (const char* synchronous : {"FULL", "NORMAL", "OFF"}) {
        SCOPED_TRACE(synchronous);
        TwoConnections library(synchronous);
        long sum = 0;
        for (int step = 1; step <= 4; ++step) {
            TwoConnections::insert(library.first, step, 500, "COMMIT");
            sum += 500L * step;
            exec(library.first, "PRAGMA wal_checkpoint(PASSIVE)");
            const std::string expected = std::to_string(500 * step) + " " + std::to_string(sum);
            EXPECT_EQ(TwoConnections::totals(library.second), expected) << "step " << step;
            EXPECT_EQ(TwoConnections::totals(library.first), expected) << "step " << step;
        }
        auto later = library.open();
        EXPECT_EQ(TwoConnections::totals(later), "2000 5000");
        EXPECT_EQ(value(later, "PRAGMA integrity_check"), "ok");
    }
}

}  // namespace
}  // namespace quillora::core
