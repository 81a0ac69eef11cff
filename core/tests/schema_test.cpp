/*
 * Checks the rules the library's SQLite tables keep by themselves: defaults, refused rows, and
 * what a delete removes or is blocked by. The fixture opens the library through Store, then works
 * over a second connection to the same file, so most statements reach the tables without Store's
 * methods. Attempts that must leave no trace run in a savepoint that is rolled back. The last two
 * tests go through the store's upsert_download_partial and read the outcome over the second
 * connection.
 */
#include <gtest/gtest.h>

#include <regex>

#include "quillora/core/store/store.hpp"
#include "support.hpp"

namespace quillora::core {
namespace {

using testing::exec;
using testing::must;
using testing::TempDir;

class SchemaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Names only the columns that a test needs to set, which lets the defaults test read the
        // others. Later cases collide on purpose with the values s1, p1 and the feed address used
        // here.
        exec(db(), R"sql(
INSERT INTO subscriptions (id, feed_url, title) VALUES ('s1', 'https://a.example/feed', 'A');
INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url)
    VALUES ('e1', 's1', 'p1', 'One', 'https://a.example/1.mp3');
)sql");
    }

    sqlite::Connection& db() { return db_; }

    // Runs `sql` and returns its error text, or "" when it succeeds.
    std::string failure_of(const std::string& sql) {
        // A batch may hold several statements, and those before the failing one may already have
        // taken effect. Callers that need the tables unchanged wrap the call in a savepoint.
        auto status = db().execute_batch(sql);
        return status ? "" : status.error().to_string();
    }

    // Each row of `dependents`, added alone, makes `delete_sql` fail on a foreign key.
    void expect_blocked(const std::string& delete_sql,
                        std::initializer_list<const char*> dependents) {
        for (const char* add : dependents) {
            exec(db(), "SAVEPOINT dependent");
            exec(db(), add);
            // SQLite switches foreign key enforcement on per connection, so this holds only while
            // side_connection returns one that enforces it. A delete that cascaded would give ""
            // and fail here.
            EXPECT_EQ(failure_of(delete_sql), "FOREIGN KEY constraint failed") << add;
            // ROLLBACK TO removes the added row but leaves the savepoint open; RELEASE closes it,
            // so the next dependent is tested alone.
            exec(db(), "ROLLBACK TO dependent; RELEASE dependent");
        }
    }

    TempDir dir;
    // Members are built in this order and destroyed in reverse: the store opens the library before
    // the side connection does, and both are gone before the directory object is.
    Store store = must(Store::open(dir / "library.sqlite"));
    // The test's own connection on the library file.
    sqlite::Connection db_ = testing::side_connection(dir / "library.sqlite");
};

TEST_F(SchemaTest, ColumnsLeftOutTakeTheirDefaults) {
    // NULL is shown as "NULL" and empty text as "", so the expected row also fixes which columns
    // default to which.
    EXPECT_EQ(testing::rows(db(),
                            "SELECT current, summary, notes_text, show_notes, played, "
                            "sync_id, measured_duration_ms FROM episodes"),
              (std::vector<std::vector<std::string>>{{"1", "", "", "", "0", "NULL", "NULL"}}));
    const std::string created =
        testing::value(db(), "SELECT created_at FROM subscriptions").value();
    // regex_match must cover the whole text, for example 2024-01-02T03:04:05.678Z. With this fixed
    // width, text order is also time order.
    EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << created;
}

TEST_F(SchemaTest, ConstraintsRefuseInvalidRows) {
    // Each entry should be valid apart from the rule it tests. Skip 601 and limit 51 are one past
    // the largest values a show may have, 600 and 50. The queue entry needs both inserts: q1 is
    // accepted, and q2 then clashes because it names the same episode.
    const char* refused[] = {
        "INSERT INTO subscriptions (id, feed_url, title) VALUES ('s2', 'https://a.example/feed', "
        "'B')",
        "INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url) "
        "VALUES ('e2', 's1', 'p1', 'Two', 'u')",
        "INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url) "
        "VALUES ('e2', 'nobody', 'p2', 'Two', 'u')",
        "UPDATE episodes SET played = 2",
        "UPDATE episodes SET current = -1",
        "UPDATE episodes SET duration_ms = -1",
        "UPDATE episodes SET measured_duration_ms = 0",
        "INSERT INTO playback_checkpoints (episode_id, session_id, position_ms, speed) "
        "VALUES ('e1', 's', 0, 3.5)",
        "INSERT INTO downloads (episode_id, status) VALUES ('e1', 'queued')",
        "INSERT INTO downloads (episode_id, status) VALUES ('e1', 'ready')",
        "INSERT INTO subscription_settings (subscription_id, skip_intro_seconds) VALUES ('s1', "
        "601)",
        "INSERT INTO subscription_settings (subscription_id, episode_limit) VALUES ('s1', 51)",
        "INSERT INTO subscription_settings (subscription_id, next_episode_mode) VALUES ('s1', 'x')",
        "INSERT INTO episode_chapters (episode_id, source, origin) VALUES ('e1', 'notes', 'x')",
        "INSERT INTO queue_entries (id, episode_id, position) VALUES ('q1', 'e1', 0); "
        "INSERT INTO queue_entries (id, episode_id, position) VALUES ('q2', 'e1', 1)",
        "INSERT INTO artwork_cache (url, path) VALUES ('u1', '/a'), ('u2', '/a')",
    };
    for (const char* sql : refused) {
        // Without the rollback, the accepted q1 insert would stay and could change what later
        // entries run into.
        exec(db(), "SAVEPOINT attempt");
        EXPECT_NE(failure_of(sql), "") << sql;
        exec(db(), "ROLLBACK TO attempt; RELEASE attempt");
    }
}

TEST_F(SchemaTest, UnassignedSyncIdentitiesMayRepeatAssignedOnesMayNot) {
    // The new rows are inserted while s1 and e1 have no sync_id either, so several NULLs stand
    // side by side, which SQLite allows in a unique column. Only then do s1 and e1 get theirs.
    exec(db(), R"sql(
INSERT INTO subscriptions (id, feed_url, title) VALUES ('s2', 'https://b.example/feed', 'B');
INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url)
    VALUES ('e2', 's1', 'p2', 'Two', 'u');
UPDATE subscriptions SET sync_id = 'https://a.example/feed' WHERE id = 's1';
UPDATE episodes SET sync_id = 'x' WHERE id = 'e1';
)sql");
    EXPECT_EQ(
        failure_of("UPDATE subscriptions SET sync_id = 'https://a.example/feed' WHERE id = 's2'"),
        "UNIQUE constraint failed: subscriptions.sync_id");
    EXPECT_EQ(failure_of("UPDATE episodes SET sync_id = 'x' WHERE id = 'e2'"),
              "UNIQUE constraint failed: episodes.sync_id");
}

TEST_F(SchemaTest, DeletingASubscriptionCascadesOnlyToItsSettings) {
    // A second subscription is needed because s1 already has e1, which would block the delete
    // whatever dependent was added.
    exec(db(),
         "INSERT INTO subscriptions (id, feed_url, title) VALUES ('s2', 'https://b.example/f', "
         "'B')");
    expect_blocked(
        "DELETE FROM subscriptions WHERE id = 's2'",
        {"INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url) "
         "VALUES ('e2', 's2', 'p', 't', 'u')",
         "INSERT INTO feed_refresh_state (subscription_id) VALUES ('s2')",
         "INSERT INTO subscription_aliases (subscription_id, feed_url) VALUES ('s2', 'old')"});
    exec(db(), "INSERT INTO subscription_settings (subscription_id, pinned) VALUES ('s2', 1)");
    // The dependents were rolled back, so the settings row is all that still refers to s2.
    EXPECT_EQ(failure_of("DELETE FROM subscriptions WHERE id = 's2'"), "");
    EXPECT_EQ(testing::value(db(), "SELECT count(*) FROM subscription_settings"), "0");
}

TEST_F(SchemaTest, DeletingAnEpisodeCascadesOnlyToChaptersAndTranscripts) {
    expect_blocked("DELETE FROM episodes WHERE id = 'e1'",
                   {"INSERT INTO queue_entries (id, episode_id, position) VALUES ('q', 'e1', 0)",
                    "INSERT INTO saved_episodes (episode_id) VALUES ('e1')",
                    "INSERT INTO playback_checkpoints (episode_id, session_id, position_ms) VALUES "
                    "('e1', 's', 1)",
                    "INSERT INTO downloads (episode_id, status) VALUES ('e1', 'pending')",
                    "INSERT INTO download_partials VALUES ('e1', '/p', '/m', '/l')"});
    // The delete comes last in the batch, after one row in each of the four tables that should
    // follow the episode.
    exec(db(), R"sql(
INSERT INTO episode_chapter_links (episode_id, url) VALUES ('e1', 'c');
INSERT INTO episode_chapters (episode_id, source, origin) VALUES ('e1', 'file', 'mpv');
INSERT INTO episode_transcript_links (episode_id, position, url, mime_type) VALUES ('e1', 0, 't', 'text/vtt');
INSERT INTO episode_transcripts (episode_id, url) VALUES ('e1', 't');
DELETE FROM episodes WHERE id = 'e1';
)sql");
    // Counts cannot be negative, so a sum of 0 means that all four tables are empty.
    EXPECT_EQ(testing::value(db(),
                             "SELECT (SELECT count(*) FROM episode_chapter_links) + "
                             "(SELECT count(*) FROM episode_chapters) + "
                             "(SELECT count(*) FROM episode_transcript_links) + "
                             "(SELECT count(*) FROM episode_transcripts)"),
              "0");
}

TEST_F(SchemaTest, UpsertDownloadPartialKeepsOneRowWithTheLatestPaths) {
    must(store.upsert_download_partial("e1", "/m/a.part", "/m/a.meta", "/m/a.lock"));
    must(store.upsert_download_partial("e1", "/m/b.part", "/m/b.meta", "/m/b.lock"));
    // SELECT * ties the check to the column order: episode, partial, metadata, lock.
    EXPECT_EQ(
        testing::rows(db(), "SELECT * FROM download_partials"),
        (std::vector<std::vector<std::string>>{{"e1", "/m/b.part", "/m/b.meta", "/m/b.lock"}}));

    auto unknown = store.upsert_download_partial("nobody", "/p", "/m", "/l");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().to_string(), "FOREIGN KEY constraint failed");
}

TEST_F(SchemaTest, UpsertDownloadPartialRefusesPathsThatAreNotUtf8) {
    // The byte FF occurs nowhere in UTF-8, while C3 A9 in the next path is a valid é.
    const std::string bad = "/m/\xff.part";
    const std::string good = "/m/caf\xc3\xa9.part";
    struct Case {
        std::string part, metadata, lock, message;
    };
    // Paths are checked in the order partial, metadata, lock, and the first bad one is named: the
    // second case has a bad lock too, yet reports the metadata. ED A0 80 encodes a surrogate and
    // C0 AF is an overlong slash, both forbidden in UTF-8.
    const Case cases[] = {
        {bad, bad, bad, "partial path must be UTF-8"},
        {good, "/m/\xed\xa0\x80", bad, "metadata path must be UTF-8"},
        {good, good, "/m/\xc0\xaf", "lock path must be UTF-8"},
    };
    for (const Case& c : cases) {
        auto result = store.upsert_download_partial("e1", c.part, c.metadata, c.lock);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(), c.message);
    }
    EXPECT_EQ(testing::value(db(), "SELECT count(*) FROM download_partials"), "0");
    // Shows that the accented path is accepted, so the refusals above are not simply of non-ASCII
    // text.
    must(store.upsert_download_partial("e1", good, good, good));
}

}  // namespace
}  // namespace quillora::core
