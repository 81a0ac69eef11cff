#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <string>

#include "support.hpp"

namespace quillora::core {
namespace {

using testing::exec;
using testing::must;
using testing::raw_connection;
using testing::TempDir;
using testing::value;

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

}  // namespace
}  // namespace quillora::core
