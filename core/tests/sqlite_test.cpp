#include "quillora/core/sqlite/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "support.hpp"

namespace quillora::core::sqlite {
namespace {

using testing::must;
using testing::TempDir;

class SqliteTest : public ::testing::Test {
  protected:
    TempDir dir;
    Connection db = testing::raw_connection(dir / "test.sqlite");
};

TEST_F(SqliteTest, BindsNumberedParametersInOrder) {
    auto statement =
        must(db.prepare("SELECT ?2 || '-' || ?1 || '-' || coalesce(?3, 'null') || ?4"));
    must(statement.bind_all("first", std::string("second"), std::optional<int64_t>(), 7));
    ASSERT_TRUE(must(statement.step()));
    EXPECT_EQ(must(statement.get<std::string>(0)), "second-first-null7");
    EXPECT_FALSE(must(statement.step()));
}

TEST_F(SqliteTest, BoundTextIsNeverReadAsSql) {
    testing::exec(db, "CREATE TABLE t (v TEXT)");
    const std::string hostile = "x'); DROP TABLE t; --";
    must(db.execute("INSERT INTO t (v) VALUES (?1)", hostile));
    EXPECT_EQ(testing::value(db, "SELECT v FROM t"), hostile);
}

TEST_F(SqliteTest, TextBoundInPlaceIsStoredAsText) {
    testing::exec(db, "CREATE TABLE t (v TEXT)");
    const std::string large(1 << 20, 'x');
    auto insert = must(db.prepare("INSERT INTO t (v) VALUES (?1)"));
    must(insert.bind_in_place(1, large));
    must(insert.run());
    EXPECT_EQ(testing::value(db, "SELECT typeof(v) || ' ' || length(v) FROM t"), "text 1048576");
    EXPECT_EQ(testing::value(db, "SELECT v FROM t"), large);
}

TEST_F(SqliteTest, TypedReadsRefuseOtherStorageClasses) {
    auto statement = must(db.prepare("SELECT 42, 2.5, 'text', NULL, x'00', ''"));
    ASSERT_TRUE(must(statement.step()));
    EXPECT_EQ(must(statement.get<int64_t>(0)), 42);
    EXPECT_EQ(must(statement.get<bool>(0)), true);
    EXPECT_EQ(must(statement.get<double>(0)), 42.0);
    EXPECT_EQ(must(statement.get<double>(1)), 2.5);
    EXPECT_EQ(must(statement.get<std::string>(2)), "text");
    EXPECT_EQ(must(statement.get<std::string_view>(2)), "text");
    EXPECT_EQ(must(statement.get<std::string_view>(5)), "");
    EXPECT_EQ(must(statement.get<std::optional<std::string>>(3)), std::nullopt);
    EXPECT_EQ(must(statement.get<std::optional<int64_t>>(0)), 42);

    struct Case {
        Result<std::string> result;
        const char* message;
    };
    const Case refused[] = {
        {statement.get<std::string>(0), "column 0 (42) holds INTEGER, expected TEXT"},
        {statement.get<std::string>(3), "column 3 (NULL) holds NULL, expected TEXT"},
        {statement.get<std::string>(4), "column 4 (x'00') holds BLOB, expected TEXT"},
        {statement.get<std::string>(9), "column index 9 is out of range"},
    };
    for (const Case& c : refused) {
        ASSERT_FALSE(c.result.has_value());
        EXPECT_EQ(c.result.error().to_string(), c.message);
    }
    EXPECT_EQ(statement.get<std::string_view>(4).error().to_string(),
              "column 4 (x'00') holds BLOB, expected TEXT");
    EXPECT_EQ(statement.get<int64_t>(1).error().to_string(),
              "column 1 (2.5) holds REAL, expected INTEGER");
    EXPECT_EQ(statement.get<double>(2).error().to_string(),
              "column 2 ('text') holds TEXT, expected REAL");
}

// A write that a read-only library refuses says so, in words and as that condition.
TEST_F(SqliteTest, AWriteToAReadOnlyLibrarySaysItIsReadOnly) {
    testing::exec(db, "CREATE TABLE t (v TEXT)");
    Connection read_only = must(Connection::open((dir / "test.sqlite").string(),
                                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX));
    const auto written = read_only.execute("INSERT INTO t (v) VALUES ('x')");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().to_string(), "the library is read-only");
    EXPECT_EQ(written.error().os_error(), std::errc::read_only_file_system);
}

TEST_F(SqliteTest, PrepareTakesExactlyOneStatement) {
    EXPECT_TRUE(db.prepare("SELECT 1;  ").has_value());
    auto two = db.prepare("SELECT 1; SELECT 2");
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(two.error().to_string(), "more than one SQL statement in \"SELECT 1; SELECT 2\"");
    EXPECT_FALSE(db.prepare("  ").has_value());
    auto bad = db.prepare("SELEC 1");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(), "near \"SELEC\": syntax error");
}

TEST_F(SqliteTest, TransactionCommitsOrRollsBackWhenDropped) {
    testing::exec(db, "CREATE TABLE t (v INTEGER)");
    {
        auto transaction = must(Transaction::begin(db, TransactionMode::Immediate));
        must(db.execute("INSERT INTO t (v) VALUES (?1)", 1));
        EXPECT_TRUE(db.in_transaction());
    }
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(testing::value(db, "SELECT count(*) FROM t"), "0");
    {
        auto transaction = must(Transaction::begin(db, TransactionMode::Deferred));
        must(db.execute("INSERT INTO t (v) VALUES (?1)", 2));
        must(transaction.commit());
    }
    EXPECT_EQ(testing::value(db, "SELECT v FROM t"), "2");
}

// Inside an open transaction, a transaction is a savepoint of it: its commit leaves its writes
// to the enclosing commit, and dropping it takes back its own writes alone.
TEST_F(SqliteTest, ATransactionBegunInsideAnotherIsASavepointOfIt) {
    testing::exec(db, "CREATE TABLE t (v INTEGER)");
    const auto insert = [&](int v) { must(db.execute("INSERT INTO t (v) VALUES (?1)", v)); };
    {
        auto outer = must(Transaction::begin(db, TransactionMode::Immediate));
        insert(1);
        {
            auto kept = must(Transaction::begin(db, TransactionMode::Immediate));
            insert(2);
            must(kept.commit());
            EXPECT_FALSE(kept.open());
        }
        {
            auto dropped = must(Transaction::begin(db, TransactionMode::Deferred));
            insert(3);
            EXPECT_TRUE(dropped.open());
        }
        EXPECT_TRUE(outer.open());
        must(outer.commit());
    }
    EXPECT_EQ(testing::value(db, "SELECT group_concat(v) FROM (SELECT v FROM t ORDER BY v)"),
              "1,2");
    {
        auto outer = must(Transaction::begin(db, TransactionMode::Immediate));
        auto inner = must(Transaction::begin(db, TransactionMode::Immediate));
        insert(4);
        must(inner.commit());
    }
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(testing::value(db, "SELECT count(*) FROM t"), "2");
}

// Inside a transaction whose nested ones join it, a nested transaction takes no savepoint: its
// writes are the enclosing one's at once. One dropped after a write leaves that write half made:
// the enclosing transaction says it is broken and refuses to commit, and nothing is kept. One
// dropped having only read breaks nothing. The next transaction starts whole.
TEST_F(SqliteTest, ATransactionThatJoinsNestedOnesRefusesToCommitAfterOneWasDroppedMidway) {
    testing::exec(db, "CREATE TABLE t (v INTEGER UNIQUE)");
    const auto insert = [&](int v) { return db.execute("INSERT INTO t (v) VALUES (?1)", v); };
    const auto stored = [&] {
        return testing::value(db, "SELECT group_concat(v) FROM (SELECT v FROM t ORDER BY v)");
    };
    {
        auto outer = must(Transaction::begin(db, TransactionMode::Immediate, Nesting::Joined));
        {
            auto kept = must(Transaction::begin(db, TransactionMode::Immediate));
            must(insert(1));
            must(kept.commit());
        }
        {
            auto read = must(Transaction::begin(db, TransactionMode::Deferred));
            EXPECT_EQ(stored(), "1") << "a nested transaction sees the enclosing one's writes";
        }
        {
            // A write that fails changes nothing: dropping its transaction breaks nothing.
            auto failed = must(Transaction::begin(db, TransactionMode::Immediate));
            EXPECT_FALSE(insert(1));
        }
        EXPECT_FALSE(outer.broken());
        must(outer.commit());
    }
    EXPECT_EQ(stored(), "1");
    {
        auto outer = must(Transaction::begin(db, TransactionMode::Immediate, Nesting::Joined));
        must(insert(2));
        {
            auto half = must(Transaction::begin(db, TransactionMode::Immediate));
            must(insert(3));
            EXPECT_FALSE(insert(1));
        }
        EXPECT_TRUE(outer.broken());
        EXPECT_EQ(stored(), "1,2,3") << "no savepoint took the dropped one's write back";
        const auto committed = outer.commit();
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error().to_string(),
                  "a write within the transaction was left half made; nothing was kept");
    }
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(stored(), "1");
    {
        // The next enclosing transaction, of savepoints, is whole, and its nested ones roll back
        // alone again.
        auto outer = must(Transaction::begin(db, TransactionMode::Immediate));
        EXPECT_FALSE(outer.broken());
        {
            auto dropped = must(Transaction::begin(db, TransactionMode::Immediate));
            must(insert(4));
        }
        must(insert(5));
        must(outer.commit());
    }
    EXPECT_EQ(stored(), "1,5");
}

// A connection with a busy timeout waits for the write lock until the timeout is spent, and
// notes when it waited; a wait that the lock's holder ends by its commit goes on with the write.
TEST_F(SqliteTest, ImmediateTransactionWaitsForTheWriteLockThenReportsBusy) {
    testing::exec(db, "PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER)");
    auto other = testing::raw_connection(dir / "test.sqlite");
    auto held = must(Transaction::begin(other, TransactionMode::Immediate));

    must(db.set_busy_timeout(20));
    const auto before = std::chrono::steady_clock::now();
    auto refused = Transaction::begin(db, TransactionMode::Immediate);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "database is locked");
    EXPECT_FALSE(db.in_transaction());
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(20));
    EXPECT_GE(last_lock_wait(), before);

    must(db.set_busy_timeout(60'000));
    const auto waits_from = std::chrono::steady_clock::now();
    std::thread holder([&] {
        while (last_lock_wait() < waits_from)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        must(held.commit());
    });
    auto waited = Transaction::begin(db, TransactionMode::Immediate);
    holder.join();
    EXPECT_TRUE(waited.has_value());
}

// A statement that a connection is done with is used again for the same text: it must come back
// as a fresh one would, holding no value and no read of its last use, and a statement dropped
// after its connection closed must still go cleanly.
TEST_F(SqliteTest, StatementsUsedAgainCarryNothingOfTheirLastUse) {
    testing::exec(db,
                  "PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER);"
                  "INSERT INTO t (v) VALUES (1), (2), (3)");
    constexpr std::string_view kSelect = "SELECT ?1, count(*) FROM t";
    {
        auto statement = must(db.prepare(kSelect));
        must(statement.bind(1, 7));
        ASSERT_TRUE(must(statement.step()));
    }
    {
        // Unbound, as a statement just prepared.
        auto statement = must(db.prepare(kSelect));
        ASSERT_TRUE(must(statement.step()));
        EXPECT_EQ(statement.column_type(0), ValueType::Null);
        EXPECT_EQ(must(statement.get<int64_t>(1)), 3);
        // The same text twice at once: two statements that step apart.
        auto second = must(db.prepare(kSelect));
        must(second.bind(1, 5));
        ASSERT_TRUE(must(second.step()));
        EXPECT_EQ(must(second.get<int64_t>(0)), 5);
        EXPECT_FALSE(must(statement.step()));
    }

    // A statement dropped in the middle of its rows keeps no read open: another connection's
    // write and a checkpoint that must copy the whole log both go through.
    {
        auto rows = must(db.prepare("SELECT v FROM t"));
        ASSERT_TRUE(must(rows.step()));
    }
    auto other = testing::raw_connection(dir / "test.sqlite");
    must(other.execute("INSERT INTO t (v) VALUES (?1)", 4));
    auto checkpoint = must(other.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    ASSERT_TRUE(must(checkpoint.step()));
    EXPECT_EQ(must(checkpoint.get<int64_t>(0)), 0) << "the checkpoint was blocked by a reader";
    EXPECT_EQ(testing::value(db, "SELECT count(*) FROM t"), "4");

    // A kept statement of a table that was dropped and made again reads the new table.
    must(db.execute_batch("DROP TABLE t; CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (9)"));
    {
        auto statement = must(db.prepare(kSelect));
        ASSERT_TRUE(must(statement.step()));
        EXPECT_EQ(must(statement.get<int64_t>(1)), 1);
    }

    // A text refused once is refused again.
    EXPECT_FALSE(db.prepare("SELECT 1; SELECT 2").has_value());
    EXPECT_FALSE(db.prepare("SELECT 1; SELECT 2").has_value());

    // Held across the close of its connection, then dropped.
    auto held = must(db.prepare(kSelect));
    db = testing::raw_connection(dir / "other.sqlite");
    EXPECT_TRUE(must(held.step()));
}

}  // namespace
}  // namespace quillora::core::sqlite
