/*
 * Takes library files written at older schema versions through Store::open and checks that they
 * reach the current schema with their old rows intact. The data comes from seed, and layout_of and
 * contents take a snapshot of it before the open, which is compared with the same tables and
 * columns afterwards. Values that migrations compute are checked against the expected_ functions,
 * which take the starting version because a migration at or below it does not run again. The last
 * test makes a migration fail midway, checks where the file stays, removes the obstacle and opens
 * it once more.
 */
#include <gtest/gtest.h>

#include <map>

#include "quillora/core/store/schema.hpp"
#include "quillora/core/store/store.hpp"
#include "support.hpp"

namespace quillora::core {
namespace {

using testing::exec;
using testing::must;
using testing::TempDir;

// A small library written at schema version `version`, touching every table and column that
// exists at that version.
void seed(sqlite::Connection& db, int version) {
    // Version 0 gets no rows. The steps below are separate ifs, not alternatives, so a higher
    // version adds to the rows of the lower ones and can refer to them, as the partial download of
    // e09 does.
    if (version < 1) return;
    // Most episodes stand for one case of migration 11, named by the title. The s1 and s2
    // addresses differ only in spelling, and e01 and e10 share the publisher id 'a', so both a
    // show and an episode identity collide. In s4 no episode has a date, which leaves only row
    // order to tell the newest.
    exec(db, R"sql(
INSERT INTO subscriptions (id, feed_url, title) VALUES
    ('s1', 'https://Example.com/feed/', 'One'),
    ('s2', 'https://example.com:443/feed', 'One again'),
    ('s3', 'ftp://files.example/feed', 'Not http'),
    ('s4', 'http://b.example/rss', 'Undated');
INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url, duration_ms,
                      published_at, show_notes, played) VALUES
    ('e01', 's1', 'a', 'Idle', 'https://m/1.mp3', 1000, '2024-01-01T00:00:00Z',
     '<p>Hello <a href="https://x.example/">world</a></p><ul><li>One</li><li>Two</li></ul>', 0),
    ('e02', 's1', 'b', 'Newest', 'https://m/2.mp3', NULL, '2024-03-01T00:00:00Z',
     '<p>Line<br>break</p>', 0),
    ('e03', 's1', 'c', 'Played', 'https://m/3.mp3', NULL, '2023-01-01T00:00:00Z', '', 1),
    ('e04', 's1', 'd', 'Queued', 'https://m/4.mp3', NULL, '2023-02-01T00:00:00Z', '', 0),
    ('e05', 's1', 'e', 'Saved', 'https://m/5.mp3', NULL, '2023-03-01T00:00:00Z', '', 0),
    ('e06', 's1', 'f', 'At zero', 'https://m/6.mp3', NULL, '2023-04-01T00:00:00Z', '', 0),
    ('e07', 's1', 'g', 'In progress', 'https://m/7.mp3', NULL, '2023-05-01T00:00:00Z', '', 0),
    ('e08', 's1', 'h', 'Downloaded', 'https://m/8.mp3', NULL, '2023-06-01T00:00:00Z', '', 0),
    ('e09', 's1', 'i', 'Pending', 'https://m/9.mp3', NULL, '2023-07-01T00:00:00Z', '', 0),
    ('e10', 's2', 'a', 'Twin', 'https://m/10.mp3', NULL, '2024-05-01T00:00:00Z', '', 0),
    ('e11', 's2', 'z', 'Twin undated', 'https://m/11.mp3', NULL, NULL, '', 0),
    ('e12', 's3', 'a', 'Ftp', 'ftp://m/12.mp3', NULL, '2020-01-01T00:00:00Z', '', 0),
    ('e13', 's4', 'q', 'Undated 1', 'https://m/13.mp3', NULL, NULL, '', 0),
    ('e14', 's4', 'r', 'Undated 2', 'https://m/14.mp3', NULL, NULL, '', 0);
INSERT INTO queue_entries (id, episode_id, position) VALUES ('q1', 'e04', 0);
INSERT INTO saved_episodes (episode_id) VALUES ('e05');
INSERT INTO playback_checkpoints (episode_id, session_id, position_ms, speed) VALUES
    ('e06', 'session', 0, 1.0), ('e07', 'session', 5000, 1.5);
INSERT INTO downloads (episode_id, status, local_path, error) VALUES
    ('e08', 'ready', '/m/e08.mp3', NULL), ('e09', 'pending', NULL, NULL);
)sql");
    if (version >= 2) exec(db, "INSERT INTO settings (key, value) VALUES ('theme', 'dark')");
    if (version >= 3) {
        exec(db, R"sql(
INSERT INTO feed_refresh_state (subscription_id, last_attempt_at, last_success_at, error)
    VALUES ('s1', '2024-01-02T00:00:00.000Z', '2024-01-02T00:00:00.000Z', NULL);
INSERT INTO download_partials (episode_id, part_path, metadata_path, lock_path)
    VALUES ('e09', '/m/.e09.part', '/m/.e09.meta', '/m/.e09.lock');
INSERT INTO pending_file_deletions (path) VALUES ('/m/old.mp3');
)sql");
    }
    if (version >= 4) {
        exec(db, R"sql(
UPDATE subscriptions SET artwork_url = 'https://x.example/art.png' WHERE id = 's1';
INSERT INTO artwork_cache (url, path) VALUES ('https://x.example/art.png', '/a/art.png');
)sql");
    }
    if (version >= 5) exec(db, "UPDATE episodes SET summary = 'kept summary' WHERE id = 'e01'");
    if (version >= 6) {
        exec(db,
             "INSERT INTO subscription_settings (subscription_id, playback_speed, episode_limit) "
             "VALUES ('s1', 1.25, 5)");
    }
    if (version >= 7) exec(db, "UPDATE episodes SET notes_text = 'kept text' WHERE id = 'e01'");
    if (version >= 8) exec(db, "UPDATE subscriptions SET description = 'About' WHERE id = 's1'");
    if (version >= 9) {
        // No WHERE is needed: the table holds the single s1 row inserted in the version 3 step.
        // The main test relies on that when it expects exactly one cleared row.
        exec(db, "UPDATE feed_refresh_state SET etag = 'W/\"1\"', last_modified = 'Mon'");
    }
    if (version >= 10) {
        exec(db, R"sql(
INSERT INTO subscription_aliases (subscription_id, feed_url) VALUES ('s1', 'https://old.example/feed');
UPDATE subscriptions SET sync_id = 'https://kept.example/feed' WHERE id = 's1';
UPDATE episodes SET sync_id = 'kept-e01' WHERE id = 'e01';
)sql");
    }
    // Only e01 is written, so the other episodes show the column's default of 1. Migration 11 has
    // already run at this version, and expected_current therefore differs from e01 alone being 0
    // if it wrongly ran again.
    if (version >= 11) exec(db, "UPDATE episodes SET current = 0 WHERE id = 'e01'");
    if (version >= 12) {
        exec(db, R"sql(
INSERT INTO episode_chapter_links (episode_id, url) VALUES ('e01', 'https://x.example/ch.json');
INSERT INTO episode_chapters (episode_id, source, origin, chapters_json) VALUES
    ('e01', 'feed', 'https://x.example/ch.json', '[]');
INSERT INTO episode_transcript_links (episode_id, position, url, mime_type) VALUES
    ('e01', 0, 'https://x.example/t.vtt', 'text/vtt');
INSERT INTO episode_transcripts (episode_id, url, transcript_json) VALUES
    ('e01', 'https://x.example/t.vtt', '{}');
)sql");
    }
    if (version >= 13) {
        exec(db, R"sql(
INSERT INTO sync_meta (key, value) VALUES ('device_id', 'dev');
INSERT INTO sync_outbox (seq, op_id, op_json) VALUES (1, 'op-1', '{}');
INSERT INTO sync_pending (device, seq, op_json) VALUES ('other', 4, '{}');
UPDATE queue_entries SET sync_entry = 'dev:1';
)sql");
    }
    if (version >= 14) exec(db, "UPDATE subscription_settings SET level_speech = 1");
}

// The columns of every table, keyed by table.
using Layout = std::map<std::string, std::vector<std::string>>;
// Every row of every table as its quoted values joined by "|", keyed by table.
using Contents = std::map<std::string, std::vector<std::vector<std::string>>>;

// The layout is taken before the migration and used again after it. Tables and columns that a
// migration adds are then left out of the comparison, while one that it drops or renames makes the
// later query fail.
Layout layout_of(sqlite::Connection& db) {
    Layout layout;
    for (const auto& table :
         testing::rows(db, "SELECT name FROM sqlite_master WHERE type = 'table'")) {
        for (const auto& column :
             testing::rows(db, "SELECT name FROM pragma_table_info('" + table[0] + "')")) {
            layout[table[0]].push_back(column[0]);
        }
    }
    return layout;
}

// The rows of the tables and columns of `layout`, leaving out the columns named in `skip`.
Contents contents(sqlite::Connection& db, const Layout& layout,
                  const std::vector<std::string>& skip = {}) {
    Contents result;
    for (const auto& [table, columns] : layout) {
        std::string select;
        for (const auto& column : columns) {
            if (std::find(skip.begin(), skip.end(), column) != skip.end()) continue;
            // In SQLite, || with a NULL operand gives NULL, so one empty column would blank the
            // whole row; quote() turns it into the text NULL instead. Columns id and title become
            // quote(id) || '|' || quote(title), and the first show reads 's1'|'One'. At least one
            // column of each table must remain after skipping, or the SELECT has no expression.
            select += (select.empty() ? "quote(" : " || '|' || quote(") + column + ")";
        }
        // The rows are compared as vectors, so both snapshots need the same order. Rowid order
        // also reveals a migration that rebuilds a table and shuffles its rows.
        result[table] =
            testing::rows(db, "SELECT " + select + " FROM " + table + " ORDER BY rowid");
    }
    return result;
}

// Values keyed by row id.
using ById = std::map<std::string, std::string>;

// The rows of a two-column query (id, value).
ById column_by_id(sqlite::Connection& db, const std::string& sql) {
    // The map drops row order, so the queries need no ORDER BY. A repeated id would keep its last
    // value, which does not matter for primary ids. SQL NULL arrives as the text NULL, the form
    // the expectations use.
    ById result;
    for (const auto& row : testing::rows(db, sql))
        result[row[0]] = row[1];
    return result;
}

// Every seeded episode with `value`, changed where `changes` says.
ById episodes_with(const std::string& value, const ById& changes = {}) {
    ById result;
    // The bound and the e01 to e14 format must match the ids in seed. An episode added there
    // without raising 14 makes every per-episode comparison fail.
    for (int i = 1; i <= 14; ++i)
        result[fmt::format("e{:02}", i)] = value;
    for (const auto& [id, changed] : changes)
        result[id] = changed;
    return result;
}

// Texts derived from the show notes are computed by migrations 5 and 7 only; later rows keep
// what their writers stored.
ById expected_summaries(int from) {
    // From version 5 on the file holds only what seed wrote, so e02 stays empty although its notes
    // have text. Below that, migration 5 strips the tags and joins the pieces with blanks.
    if (from >= 5) return episodes_with("", {{"e01", "kept summary"}});
    return episodes_with("", {{"e01", "Hello world One Two"}, {"e02", "Line break"}});
}

// Unlike the summary, this text keeps list items on lines of their own, so e01 becomes three
// lines. Versions 5 and 6 are the mixed case: the summary is the seeded one but this text is still
// computed.
ById expected_notes_texts(int from) {
    if (from >= 7) return episodes_with("", {{"e01", "kept text"}});
    return episodes_with("", {{"e01", "Hello world\nOne\nTwo"}, {"e02", "Line break"}});
}

// Sync identities are assigned by migration 10 only: s2 normalises like s1 but comes later, and
// s3 is not http, so neither gets one; e10 loses its identity to e01, which has the same one.
const std::string kShowOne = "https://example.com/feed";
// The address of s4 is already in normal form, so its identity equals the stored feed address.
const std::string kUndatedShow = "http://b.example/rss";

ById expected_show_ids(int from) {
    if (from >= 10) {
        return {
            {"s1", "https://kept.example/feed"}, {"s2", "NULL"}, {"s3", "NULL"}, {"s4", "NULL"}};
    }
    return {{"s1", kShowOne}, {"s2", "NULL"}, {"s3", "NULL"}, {"s4", kUndatedShow}};
}

// An episode identity is the show identity, the byte 0x1e and the publisher id. It rests on the
// normalised address, not on the show's own sync_id: e11 gets one under kShowOne although s2 has
// NULL. Episodes e10 and e12 are not in the changes and stay NULL.
ById expected_episode_ids(int from) {
    if (from >= 10) return episodes_with("NULL", {{"e01", "kept-e01"}});
    ById changes = {{"e11", kShowOne + "\x1e" + "z"},
                    {"e13", kUndatedShow + "\x1e" + "q"},
                    {"e14", kUndatedShow + "\x1e" + "r"}};
    const std::string publishers = "abcdefghi";
    for (size_t i = 0; i < publishers.size(); ++i) {
        // The separator stands in its own literal because a hex escape takes in every hex digit
        // that follows, and publishers a to f are hex digits. Index 0 gives e01 with a, index 8
        // gives e09 with i.
        changes[fmt::format("e{:02}", i + 1)] = kShowOne + "\x1e" + publishers[i];
    }
    return episodes_with("NULL", changes);
}

// Migration 11 archives idle unplayed episodes but keeps the newest of each show current.
ById expected_current(int from) {
    if (from >= 11) return episodes_with("1", {{"e01", "0"}});
    // In s1, e02 is newest, so e01 is archived, while played, queued, saved, started and
    // downloaded episodes stay current. A checkpoint at position 0 (e06) and a pending download
    // (e09) do not count as use. Undated e11 loses to dated e10; between undated e13 and e14 the
    // later row wins.
    return episodes_with("1",
                         {{"e01", "0"}, {"e06", "0"}, {"e09", "0"}, {"e11", "0"}, {"e13", "0"}});
}

// The parameter is the schema version the old file is created at.
class MigrationFromVersion : public ::testing::TestWithParam<int> {};

TEST_P(MigrationFromVersion, ReachesTheFreshSchemaKeepingAndBackfillingRows) {
    const int from = GetParam();
    TempDir dir;
    const auto fresh_path = dir / "fresh.sqlite";
    const auto old_path = dir / "old.sqlite";
    auto fresh = must(Store::open(fresh_path));

    testing::create_at_version(old_path, from);
    // Both outlive the block below, whose end closes the raw connection, so that Store::open is
    // not the second user of the file while it migrates.
    Layout layout;
    Contents before;
    // Migration 12 clears the validators of every feed, so they are compared apart.
    const std::vector<std::string> skip =
        from < 12 ? std::vector<std::string>{"etag", "last_modified"} : std::vector<std::string>{};
    {
        auto db = testing::raw_connection(old_path);
        seed(db, from);
        layout = layout_of(db);
        before = contents(db, layout, skip);
    }

    auto store = must(Store::open(old_path));
    auto db = testing::side_connection(old_path);
    auto fresh_db = testing::side_connection(fresh_path);
    EXPECT_EQ(testing::user_version(db), schema::kCurrentVersion);
    EXPECT_EQ(testing::schema_of(db), testing::schema_of(fresh_db));
    EXPECT_EQ(contents(db, layout, skip), before);
    // A version 0 file was seeded with nothing, so the per-row expectations below, which list all
    // shows and episodes, cannot hold for it.
    if (from < 1) return;

    // Only files from versions 9 to 11 have validators that migration 12 can clear. Older ones had
    // no such columns to fill, and from version 12 on the values are part of the plain before and
    // after comparison.
    if (from >= 9 && from < 12) {
        EXPECT_EQ(testing::rows(db, "SELECT etag, last_modified FROM feed_refresh_state"),
                  (std::vector<std::vector<std::string>>{{"NULL", "NULL"}}));
    }

    EXPECT_EQ(column_by_id(db, "SELECT id, summary FROM episodes"), expected_summaries(from));
    EXPECT_EQ(column_by_id(db, "SELECT id, notes_text FROM episodes"), expected_notes_texts(from));
    EXPECT_EQ(column_by_id(db, "SELECT id, sync_id FROM subscriptions"), expected_show_ids(from));
    EXPECT_EQ(column_by_id(db, "SELECT id, sync_id FROM episodes"), expected_episode_ids(from));
    EXPECT_EQ(column_by_id(db, "SELECT id, current FROM episodes"), expected_current(from));
}

// Range leaves out its end, so the starting versions run from 0 to kCurrentVersion - 1, and a new
// migration is covered as soon as the constant grows.
INSTANTIATE_TEST_SUITE_P(EveryOlderVersion, MigrationFromVersion,
                         ::testing::Range(0, schema::kCurrentVersion));

// The column names of `table`, joined by blanks.
std::string columns_of(sqlite::Connection& db, const std::string& table) {
    std::string names;
    for (const auto& row :
         testing::rows(db, "SELECT name FROM pragma_table_info('" + table + "')")) {
        names += (names.empty() ? "" : " ") + row[0];
    }
    return names;
}

TEST(MigrationFailure, LeavesTheLastWholeVersionAndTheNextOpenRetries) {
    // The block statement runs on the seeded file before the open and unblock undoes it. stays_at
    // is the last version that committed, and columns_at_failure lists the table as that version
    // left it: a column added by the failed migration must be gone again.
    struct Case {
        int from;
        std::string block;
        std::string unblock;
        std::string message;
        int stays_at;
        std::string table;
        std::string columns_at_failure;
    };
    const Case cases[] = {
        // A statement of migration 10 fails after its first statements ran; 8 and 9 commit.
        {7, "CREATE TABLE subscription_aliases (x)", "DROP TABLE subscription_aliases",
         "table subscription_aliases already exists", 9, "subscriptions",
         "id feed_url title created_at artwork_url description author"},
        // The identity backfill of migration 10 fails after its columns, indexes and table exist.
        {9,
         "CREATE TRIGGER blocker BEFORE UPDATE ON subscriptions BEGIN SELECT RAISE(ABORT, "
         "'blocked'); "
         "END",
         "DROP TRIGGER blocker", "blocked", 9, "subscriptions",
         "id feed_url title created_at artwork_url description author"},
        // The summary backfill of migration 5 fails; migrations 2 to 4 commit.
        {1,
         "CREATE TRIGGER blocker BEFORE UPDATE ON episodes BEGIN SELECT RAISE(ABORT, 'blocked'); "
         "END",
         "DROP TRIGGER blocker", "blocked", 4, "episodes",
         "id subscription_id publisher_id title enclosure_url duration_ms published_at show_notes "
         "played artwork_url"},
        // The backfill of migration 11 fails after the column was added.
        {10,
         "CREATE TRIGGER blocker BEFORE UPDATE ON episodes BEGIN SELECT RAISE(ABORT, 'blocked'); "
         "END",
         "DROP TRIGGER blocker", "blocked", 10, "episodes",
         "id subscription_id publisher_id title enclosure_url duration_ms published_at show_notes "
         "played artwork_url summary notes_text sync_id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TempDir dir;
        const auto path = dir / "library.sqlite";
        testing::create_at_version(path, c.from);
        Layout layout;
        Contents before;
        {
            auto db = testing::raw_connection(path);
            seed(db, c.from);
            exec(db, c.block);
            // The snapshot comes after the block statement, so a blocking table is part of it. It
            // must be compared again before unblock drops that table.
            layout = layout_of(db);
            before = contents(db, layout);
        }

        auto failed = Store::open(path);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().to_string(), c.message);
        {
            auto db = testing::raw_connection(path);
            EXPECT_EQ(testing::user_version(db), c.stays_at);
            EXPECT_EQ(columns_of(db, c.table), c.columns_at_failure);
            // Migration 10 creates two such indexes. A file held at version 9 or lower must have
            // none, even where they were built before the failure; the case that stops at 10 keeps
            // both.
            const auto unique_indexes = testing::value(
                db, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%sync_id_unique'");
            EXPECT_EQ(unique_indexes, c.stays_at < 10 ? "0" : "2");
            EXPECT_EQ(contents(db, layout), before);
            exec(db, c.unblock);
        }

        // The second open continues from the version that stayed, with the obstacle gone. Reaching
        // the current version shows that nothing half done was left to collide with the repeated
        // statements.
        auto store = must(Store::open(path));
        auto db = testing::side_connection(path);
        EXPECT_EQ(testing::user_version(db), schema::kCurrentVersion);
    }
}

}  // namespace
}  // namespace quillora::core
