#include "library_search/search_index.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include "store/query.hpp"

namespace quillora::core::library_search {
namespace {

// Contentless (the text stays in `episodes` only), without positions or sizes, so the indexes
// are small. The text index holds, of an episode's fields as one text (indexed_text), every
// character but white space and the three-character strings within each run between white space
// (gram_tokenizer.hpp), folded as the search's match test folds them; the title index holds the
// same of the lower-cased titles
// (as the search's ranking test lowers them). A term is looked up as the conjunction of its
// strings, which may find more than the term, never less.
//
// The fields are joined by line breaks: search terms hold no white space, so strings across a
// join are never looked up, and of the summary only what its notes text does not hold is taken
// in.
//
// The rows to index are those above the highest row id the indexes have taken in (the "mark")
// and those noted as changed ("fresh"); the indexed values to take out are noted too ("retired":
// a contentless index removes a row by the values it indexed). Triggers on `episodes` note
// changes and deletions of rows the indexes hold; new rows need none, which spares every insert
// a trigger's cost (a fifth of a feed import's row writes). A deletion that leaves the highest
// row id under the mark lowers the mark to it, as SQLite gives a new row the row id after the
// highest. Writing the index from a trigger would make it flush its pending data at every
// statement, many times slower than writing all noted rows at once (update_search_index).
//
// Each write of the indexes adds a segment, and FTS5 merges segments as they pile up. Feed
// imports leave their rows waiting until kRowsPerIndexWrite wait (about ten shows), so that a
// refresh of hundreds of shows writes tens of segments rather than one small one per show, and
// a first fetch of 300 shows merges none; search tries the waiting rows beside the indexes
// (rows_waiting_for_search), so it finds every row as it is meanwhile. At 300 shows of 200
// episodes this spares three tenths of the import's instructions. Segments are merged when
// kMergeWidth of a size are there rather than FTS5's 4, which rewrites each entry fewer times,
// and a lookup reads a few more segments. At 300 shows of 200 episodes, 32 rather than 16 spares
// a fifth of the first fetch's import (the merges were half of the index's writes), and searches
// read a sixth more. The policy lives in the indexes' own configuration, which FTS5 keeps with
// them: a library whose indexes were made under another is given this one by its next write of
// the indexes (keep_merge_policy).
//
// The layout's number is kept beside the indexes: a library indexed in another layout has its
// indexes made again.
constexpr int kLayout = 5;

// How many segments of a size FTS5 lets pile up before it merges them in its incremental merges
// ("automerge"), which each write does a share of in proportion to what it wrote, and before
// a write merges all of them at once ("crisismerge"). The latter is well above the former: at
// the same width, the write that met it merged 32 segments in one statement (up to two seconds
// in a refresh of shows whose every episode changed, the write lock held throughout), while the
// incremental merges keep the pile under it.
constexpr int kMergeWidth = 32;
constexpr int kCrisisMergeWidth = 128;

// A background connection's writes of the indexes do none of those incremental merges: each of its
// transactions that takes rows in turns them off for itself, has FTS5 write the terms it took
// (which is where FTS5 does its share of merge work) and turns them on again before it commits, so
// other connections never see them off. Their share of the merging is done in steps of their own
// instead (merge_search_index_step): each a transaction that writes about kMergeStepPages pages of
// merged segments, once a level of kMergeWidth segments waits, so that a person's write waits for
// one short step at most rather than for the 30-140 ms of merge work that a write could set off.
// The crisis merge stays on for every write, so segments never pile up past it even when no step
// runs. FTS5 begins a merge that a step asks for at a level of fewer segments too (its "usermerge"
// width, 4, which it allows up to 16 only), so steps are made only while a level of kMergeWidth
// waits or a merge is under way, and a step that would begin a merge of a smaller level with what
// is left of its pages once it ended one is made again with fewer (merge_search_index_step). The
// structure of the indexes, which tells the levels, is read from FTS5's own record of it
// (index_levels); where it is of another form, the writes do their merges as before. Each step also
// writes again the first page of every segment it reads from (where the next step goes on), so
// steps of fewer pages cost more in all: in a refresh of 10 shows of 5,000 changed episodes, steps
// of 32 pages held the lock for about 15 ms each on a busy machine, and those of 8 pages for 3-5
// ms, with the refresh taking half as long again.
constexpr int kMergeStepPages = 32;
// The pages of a step while a person's write has waited for the lock within kPersonLately, and
// how long that lasts: a step then holds the lock a few milliseconds rather than 12-58 ms. A
// person's writes come in bursts (a few marks, the player's positions), so the larger steps, which
// cost less in all, come back once they have stopped waiting for a while.
constexpr int kMergeStepPagesBesidePerson = 8;
constexpr auto kPersonLately = std::chrono::milliseconds(500);

// How many rows may wait before an import, or a refresh between its groups of imports, writes
// them into the indexes (update_search_index_when_due, search_index_write_is_due). The terms of
// 2,000 episodes with notes of a usual length stay within what FTS5 holds in memory before it
// writes a segment of its own accord (1 MB), so each write makes one segment.
constexpr std::int64_t kRowsPerIndexWrite = 2000;
constexpr std::string_view kIndexes[] = {"episode_search", "episode_title_search"};

constexpr std::string_view kCreate = R"sql(
CREATE VIRTUAL TABLE episode_search USING fts5(
    text, content='', tokenize='quillora_grams like', detail=none, columnsize=0);
CREATE VIRTUAL TABLE episode_title_search USING fts5(
    title, content='', tokenize='quillora_grams lower', detail=none, columnsize=0);
CREATE TABLE episode_search_fresh (episode_rowid INTEGER PRIMARY KEY);
CREATE TABLE episode_search_retired (
    episode_rowid INTEGER PRIMARY KEY, title TEXT, summary TEXT, notes_text TEXT);
CREATE TABLE episode_search_mark (last_rowid INTEGER NOT NULL);
CREATE TRIGGER episode_search_delete AFTER DELETE ON episodes BEGIN
    INSERT OR IGNORE INTO episode_search_retired (episode_rowid, title, summary, notes_text)
        SELECT old.rowid, old.title, old.summary, old.notes_text
        WHERE old.rowid <= (SELECT last_rowid FROM episode_search_mark)
          AND NOT EXISTS (SELECT 1 FROM episode_search_fresh WHERE episode_rowid = old.rowid);
    DELETE FROM episode_search_fresh WHERE episode_rowid = old.rowid;
    UPDATE episode_search_mark SET last_rowid = (SELECT coalesce(max(rowid), 0) FROM episodes)
        WHERE last_rowid > (SELECT coalesce(max(rowid), 0) FROM episodes);
END;
CREATE TABLE episode_search_layout (version INTEGER NOT NULL);
)sql";

// Notes a changed row the indexes hold. Its statements meet no conflict whatever conflict rule the
// update that fires it runs under (that rule is also theirs, but an upsert's DO NOTHING stands):
// the feed import's per-episode update runs under FAIL, so that SQLite keeps no statement journal
// for it (inside a savepoint of an import group, ending each statement journal cost time that
// grew with the savepoint's writes), and an update of a row noted already must not fail. Neither
// insert reads the table it writes: an INSERT ... SELECT that does makes SQLite gather the rows
// in a temporary table first, opened and closed again for every updated row, which cost a feed
// import whose every episode changed more than the updates themselves.
constexpr std::string_view kUpdateTrigger =
    R"sql(CREATE TRIGGER episode_search_update AFTER UPDATE OF title, summary, notes_text ON episodes
WHEN (old.title IS NOT new.title OR old.summary IS NOT new.summary
      OR old.notes_text IS NOT new.notes_text)
     AND old.rowid <= (SELECT last_rowid FROM episode_search_mark) BEGIN
    INSERT INTO episode_search_retired (episode_rowid, title, summary, notes_text)
        SELECT old.rowid, old.title, old.summary, old.notes_text
        WHERE NOT EXISTS (SELECT 1 FROM episode_search_fresh WHERE episode_rowid = old.rowid)
        ON CONFLICT (episode_rowid) DO NOTHING;
    INSERT INTO episode_search_fresh (episode_rowid) VALUES (new.rowid)
        ON CONFLICT (episode_rowid) DO NOTHING;
END)sql";

// Whether the indexes have the update trigger of kUpdateTrigger (those made before had one whose
// statements could conflict, or that gathered its rows in a temporary table).
base::Result<bool> has_update_trigger(sqlite::Connection& db) {
    QUILLORA_TRY(const auto stored, query_text(db,
                                               "SELECT sql FROM sqlite_master WHERE type = "
                                               "'trigger' AND name = 'episode_search_update'"));
    return stored == kUpdateTrigger;
}

// Gives the indexes that trigger unless they have it; within a write transaction.
base::Status keep_update_trigger(sqlite::Connection& db) {
    QUILLORA_TRY(const bool kept, has_update_trigger(db));
    if (kept) return base::Ok{};
    QUILLORA_CHECK(db.execute_batch("DROP TRIGGER IF EXISTS episode_search_update"));
    return db.execute_batch(std::string(kUpdateTrigger));
}

// Fills new indexes from the rows there are.
constexpr std::string_view kFill = R"sql(
INSERT INTO episode_search (rowid, text)
    SELECT rowid, indexed_text(title, summary, notes_text) FROM episodes;
INSERT INTO episode_title_search (rowid, title) SELECT rowid, title FROM episodes;
INSERT INTO episode_search_mark (last_rowid) SELECT coalesce(max(rowid), 0) FROM episodes;
)sql";

// Whatever any layout made, so that the indexes can be made afresh.
constexpr std::string_view kDrop = R"sql(
DROP TRIGGER IF EXISTS episode_search_insert;
DROP TRIGGER IF EXISTS episode_search_update;
DROP TRIGGER IF EXISTS episode_search_delete;
DROP TABLE IF EXISTS episode_search;
DROP TABLE IF EXISTS episode_title_search;
DROP TABLE IF EXISTS episode_short_search;
DROP TABLE IF EXISTS episode_short_title_search;
DROP TABLE IF EXISTS episode_search_fresh;
DROP TABLE IF EXISTS episode_search_retired;
DROP TABLE IF EXISTS episode_search_mark;
DROP TABLE IF EXISTS episode_search_layout;
)sql";

base::Status keep_merge_policy(sqlite::Connection& db);

// A write of the indexes that gives way (update_search_index_giving_way) stops taking the noted
// rows in once a person's write has waited kGiveWayAfter for the write lock, once it has taken
// rows for kTakeRowsFor, or at kMostRowsPerWrite rows, and leaves the rest waiting: the old and
// new text of a show whose every episode changed cost more than the show's own rows, and written
// at once they held the lock for up to two seconds. What a transaction still does once it stops
// (FTS5 writing the terms it holds, the title index, the commit) grows with the rows it took, so a
// write that took rows for long left a person waiting long after it stopped; the budget bounds
// that, and a person arriving at any point waits for at most the rest of one budget and what
// follows it (32-40 ms in a refresh of 10 shows of 5,000 changed episodes on a busy machine;
// budgets of half those made the refresh half as long again, for the merges of the segments that
// twice as many transactions wrote). Each statement reads no row past the most
// it may take, so one that stopped ends at once rather than read the thousands of rows left. Each
// statement takes its rows in row id order and asks index_write_goes_on(rowid, cut) at each before
// its text is made and tokenized, so the rows it took are those up to the last one let through. The
// statements stay whole (INSERT ... SELECT) rather than one a row: one a row, which FTS5 lets share
// a segment, added a statement's cost to every row and made a first fetch's import dearer. The wait
// before giving way spares the index a segment for every person's write that would have waited only
// a little (each one adds to FTS5's merges); the rows above the mark (new episodes, 200 a show) are
// written whole, as a first fetch of hundreds of shows then writes as few segments as before.
struct Cut {
    const sqlite::Connection* db = nullptr;
    bool gives_way = false;
    // Rows it takes before it may stop, so that a write that is asked again and again goes on.
    std::int64_t fewest = 0;
    // Rows it takes at most.
    std::int64_t most = INT64_MAX;
    // When it stops taking rows whether or not a person's write waits.
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
    std::int64_t taken = 0;
    bool stopped = false;
    // The highest row id the current statement took, if it took any.
    std::optional<std::int64_t> last;
};
constexpr const char* kCutType = "quillora_index_cut";
constexpr std::int64_t kFewestRowsPerWrite = 50;
constexpr std::chrono::milliseconds kGiveWayAfter{20};
constexpr std::chrono::milliseconds kTakeRowsFor{25};
constexpr std::int64_t kMostRowsPerWrite = 2000;

void index_write_goes_on(sqlite3_context* context, int, sqlite3_value** arguments) {
    auto* cut = static_cast<Cut*>(sqlite3_value_pointer(arguments[1], kCutType));
    if (cut == nullptr) {
        sqlite3_result_int(context, 1);
        return;
    }
    if (!cut->stopped && cut->gives_way && cut->taken >= cut->fewest &&
        (cut->db->people_wait_to_write(kGiveWayAfter) ||
         std::chrono::steady_clock::now() >= cut->until)) {
        cut->stopped = true;
    }
    if (cut->stopped) {
        sqlite3_result_int(context, 0);
        return;
    }
    ++cut->taken;
    cut->last = sqlite3_value_int64(arguments[0]);
    sqlite3_result_int(context, 1);
}

// The values to take out (the retired rows') and to put in (the fresh rows' and those above the
// mark), each as a statement over the text index that the cut may stop (?1 the cut), one over the
// title index for the rows the first took (up to ?1), and one that forgets them (up to ?1).
struct IndexPart {
    std::string_view text;
    std::string_view title;
    std::string_view forget;
    std::string_view bound;
};
constexpr IndexPart kRetired{
    R"sql(INSERT INTO episode_search (episode_search, rowid, text)
    SELECT 'delete', episode_rowid, indexed_text(title, summary, notes_text)
    FROM episode_search_retired
    WHERE episode_rowid <= ?2 AND index_write_goes_on(episode_rowid, ?1)
    ORDER BY episode_rowid)sql",
    R"sql(INSERT INTO episode_title_search (episode_title_search, rowid, title)
    SELECT 'delete', episode_rowid, title FROM episode_search_retired WHERE episode_rowid <= ?1)sql",
    "DELETE FROM episode_search_retired WHERE episode_rowid <= ?1",
    "SELECT episode_rowid FROM episode_search_retired ORDER BY 1 LIMIT 1 OFFSET ?1",
};
// The fresh rows lead their join: led by `episodes`, the write read every episode.
constexpr IndexPart kFresh{
    R"sql(INSERT INTO episode_search (rowid, text)
    SELECT e.rowid, indexed_text(e.title, e.summary, e.notes_text)
    FROM episode_search_fresh f CROSS JOIN episodes e ON e.rowid = f.episode_rowid
    WHERE f.episode_rowid <= ?2 AND index_write_goes_on(f.episode_rowid, ?1)
    ORDER BY f.episode_rowid)sql",
    R"sql(INSERT INTO episode_title_search (rowid, title)
    SELECT e.rowid, e.title
    FROM episode_search_fresh f CROSS JOIN episodes e ON e.rowid = f.episode_rowid
    WHERE f.episode_rowid <= ?1)sql",
    "DELETE FROM episode_search_fresh WHERE episode_rowid <= ?1",
    "SELECT episode_rowid FROM episode_search_fresh ORDER BY 1 LIMIT 1 OFFSET ?1",
};
constexpr IndexPart kAbove{
    R"sql(INSERT INTO episode_search (rowid, text)
    SELECT rowid, indexed_text(title, summary, notes_text) FROM episodes
    WHERE rowid > (SELECT last_rowid FROM episode_search_mark) AND rowid <= ?2
      AND index_write_goes_on(rowid, ?1)
    ORDER BY rowid)sql",
    R"sql(INSERT INTO episode_title_search (rowid, title)
    SELECT rowid, title FROM episodes
    WHERE rowid > (SELECT last_rowid FROM episode_search_mark) AND rowid <= ?1)sql",
    "UPDATE episode_search_mark SET last_rowid = ?1 WHERE last_rowid < ?1",
    {},
};

// Writes one part into both indexes as far as the cut lets it; whether it took all of its rows.
// A changed row's old values go out before its new ones go in: the fresh rows are written only
// once every retired row is out, the rows above the mark once every fresh row is in.
base::Result<bool> write_part(sqlite::Connection& db, const IndexPart& part, Cut& cut) {
    if (cut.stopped) return false;
    cut.last.reset();
    // The highest row id the statement may reach: rows past the most one write takes are not
    // even read, so a statement that stopped taking rows ends at once rather than read the rest.
    // The bound lies just under the first row it may not take, if there is one.
    std::int64_t bound = INT64_MAX;
    bool bounded = false;
    if (cut.gives_way && !part.bound.empty()) {
        QUILLORA_TRY(const auto beyond,
                     query_first<std::int64_t>(db, part.bound,
                                               std::max<std::int64_t>(0, cut.most - cut.taken)));
        if (beyond) {
            bound = *beyond - 1;
            bounded = true;
        }
    }
    {
        QUILLORA_TRY(auto text, db.prepare(part.text));
        QUILLORA_CHECK(text.bind_pointer(1, &cut, kCutType));
        QUILLORA_CHECK(text.bind(2, bound));
        QUILLORA_CHECK(text.run());
    }
    // Rows past the bound wait for the next write.
    if (bounded) cut.stopped = true;
    const bool whole = !cut.stopped;
    if (!cut.last) return whole;
    // A whole part took every row there was, whatever its row id (the mark goes to the highest).
    const std::int64_t up_to = whole ? INT64_MAX : *cut.last;
    QUILLORA_CHECK(db.execute(part.title, up_to));
    if (&part == &kAbove) {
        QUILLORA_CHECK(db.execute(part.forget, *cut.last));
    } else {
        QUILLORA_CHECK(db.execute(part.forget, up_to));
    }
    return whole;
}

// A level of an index: the segments it holds, and how many of them a merge under way takes in.
struct Level {
    std::int64_t segments = 0;
    std::int64_t merging = 0;
};
using Levels = std::vector<Level>;

// The levels of `index`, from the lowest, as FTS5's structure record (the row of id 10 of its data
// table) lists them: after a 4-byte cookie, varints of the number of levels, of segments and a
// write counter, then for each level the segments a merge under way takes in and those it holds,
// with three varints for each of those. None when the record is missing or of a form this does
// not read (FTS5 writes another one for options these indexes do not use).
base::Result<std::optional<Levels>> index_levels(sqlite::Connection& db, std::string_view index) {
    using Read = std::optional<Levels>;
    // The record's bytes as they are: a blob cast to text keeps them.
    QUILLORA_TRY(const auto block,
                 query_text(db, fmt::format("SELECT CAST(block AS TEXT) FROM {}_data WHERE id = 10",
                                            index)));
    if (!block) return Read();
    const std::string& record = *block;
    std::size_t at = 4;
    // SQLite's varint: seven bits a byte while the high bit is set, all eight of a ninth.
    const auto varint = [&]() -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        for (int i = 0; i < 9; ++i) {
            if (at >= record.size()) return std::nullopt;
            const auto byte = static_cast<std::uint8_t>(record[at++]);
            if (i == 8) return (value << 8) | byte;
            value = (value << 7) | (byte & 0x7f);
            if ((byte & 0x80) == 0) return value;
        }
        return std::nullopt;
    };
    // FTS5's limit on segments, which bounds the levels too.
    constexpr std::uint64_t kMostSegments = 2000;
    const auto level_count = varint();
    const auto segment_count = varint();
    if (!level_count || !segment_count || !varint() || *level_count > kMostSegments ||
        *segment_count > kMostSegments) {
        return Read();
    }
    Levels levels;
    std::uint64_t listed = 0;
    for (std::uint64_t level = 0; level < *level_count; ++level) {
        const auto merging = varint();
        const auto segments = varint();
        if (!merging || !segments || *segments > kMostSegments || *merging > *segments)
            return Read();
        for (std::uint64_t i = 0; i < 3 * *segments; ++i) {
            if (!varint()) return Read();
        }
        listed += *segments;
        levels.push_back(
            Level{static_cast<std::int64_t>(*segments), static_cast<std::int64_t>(*merging)});
    }
    if (listed != *segment_count || at != record.size()) return Read();
    return Read(std::move(levels));
}

// Whether merging is due: a level holds kMergeWidth segments or more, or a merge is under way.
bool merge_is_due(const Levels& levels) {
    return std::any_of(levels.begin(), levels.end(), [](const Level& level) {
        return level.segments >= kMergeWidth || level.merging > 0;
    });
}

// Whether `after` has a merge under way that `before` had not, of a level that held fewer than
// kMergeWidth segments.
bool began_a_smaller_merge(const Levels& before, const Levels& after) {
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (after[i].merging == 0) continue;
        if (i >= before.size()) return true;
        if (before[i].merging == 0 && before[i].segments < kMergeWidth) return true;
    }
    return false;
}

// Whether this write of the indexes leaves its share of their merges to merge steps: on a
// background connection inside a transaction (which the merge setting it turns off and on again
// stays within) while a person writes, when the structure of both indexes is of the form the steps
// read. With nobody writing the merges stay in the writes, which costs less in all: the steps made
// a refresh of 10 shows of 5,000 changed episodes take a third more CPU.
base::Result<bool> leaves_merges_to_steps(sqlite::Connection& db) {
    if (!db.writes_as_background() || !db.in_transaction() || !db.people_write_lately())
        return false;
    for (const std::string_view index : kIndexes) {
        QUILLORA_TRY(const auto levels, index_levels(db, index));
        if (!levels) return false;
    }
    return true;
}

// Sets FTS5's incremental merges of both indexes to `width` (0: none).
base::Status set_automerge(sqlite::Connection& db, int width) {
    for (const std::string_view index : kIndexes) {
        QUILLORA_CHECK(db.execute(
            fmt::format("INSERT INTO {0} ({0}, rank) VALUES ('automerge', ?1)", index), width));
    }
    return base::Ok{};
}

// Writes what waits into the indexes, as far as `cut` lets it; whether rows are left waiting.
base::Result<bool> write_waiting(sqlite::Connection& db, Cut& cut) {
    QUILLORA_TRY(const bool exists, has_search_index(db));
    if (!exists) return false;
    QUILLORA_TRY(const bool behind, search_index_is_behind(db));
    if (!behind) return false;
    QUILLORA_CHECK(keep_merge_policy(db));
    QUILLORA_TRY(const bool in_steps, leaves_merges_to_steps(db));
    if (in_steps) QUILLORA_CHECK(set_automerge(db, 0));
    bool left = false;
    for (const IndexPart* part : {&kRetired, &kFresh, &kAbove}) {
        if (part == &kAbove) cut.gives_way = false;
        QUILLORA_TRY(const bool whole, write_part(db, *part, cut));
        if (!whole) {
            left = true;
            break;
        }
    }
    if (in_steps) {
        // FTS5 writes the terms it holds when a savepoint begins: here, with its merges off, and
        // not at the commit, by which they are on again.
        QUILLORA_CHECK(
            db.execute_batch("SAVEPOINT index_terms_written; RELEASE index_terms_written;"));
        QUILLORA_CHECK(set_automerge(db, kMergeWidth));
    }
    return left;
}

// Gives both indexes the merge policy unless they have it; within a write transaction.
base::Status keep_merge_policy(sqlite::Connection& db) {
    const std::pair<std::string_view, int> policy[] = {{"automerge", kMergeWidth},
                                                       {"crisismerge", kCrisisMergeWidth}};
    for (const std::string_view index : kIndexes) {
        QUILLORA_TRY(const bool kept, query_flag(db,
                                                 fmt::format("SELECT count(*) = 2 FROM {}_config "
                                                             "WHERE (k = 'automerge' AND v = ?1) "
                                                             "OR (k = 'crisismerge' AND v = ?2)",
                                                             index),
                                                 kMergeWidth, kCrisisMergeWidth));
        if (kept) continue;
        for (const auto& [setting, width] : policy) {
            QUILLORA_CHECK(db.execute(
                fmt::format("INSERT INTO {0} ({0}, rank) VALUES ('{1}', ?1)", index, setting),
                width));
        }
    }
    return base::Ok{};
}

// The row ids that an index query gives, which come in ascending order; none when there are
// more than `most`.
base::Result<std::optional<RowIds>> matching_rows(sqlite::Connection& db, std::string_view sql,
                                                  std::string_view fts_query, std::size_t most) {
    RowIds rows;
    const auto limit = static_cast<std::int64_t>(std::min<std::size_t>(most, INT64_MAX - 1)) + 1;
    QUILLORA_CHECK(for_each_row(
        db, sql,
        [&](const sqlite::Statement& row) -> base::Status {
            QUILLORA_TRY(const auto rowid, row.get<std::int64_t>(0));
            rows.push_back(rowid);
            return base::Ok{};
        },
        fts_query, limit));
    if (rows.size() > most) return std::optional<RowIds>();
    return std::optional<RowIds>(std::move(rows));
}

}  // namespace

base::Result<bool> has_search_index(sqlite::Connection& db) {
    QUILLORA_TRY(const bool exists,
                 query_flag(db,
                            "SELECT EXISTS(SELECT 1 FROM sqlite_master "
                            "WHERE type = 'table' AND name = 'episode_search_layout')"));
    if (!exists) return false;
    return query_flag(db, "SELECT EXISTS(SELECT 1 FROM episode_search_layout WHERE version = ?1)",
                      kLayout);
}

base::Status ensure_search_index(sqlite::Connection& db) {
    QUILLORA_TRY(const bool exists, has_search_index(db));
    if (exists) {
        QUILLORA_TRY(const bool kept, has_update_trigger(db));
        if (kept) return base::Ok{};
        QUILLORA_TRY(auto transaction,
                     sqlite::Transaction::begin(db, sqlite::TransactionMode::Immediate));
        QUILLORA_CHECK(keep_update_trigger(db));
        return transaction.commit();
    }
    QUILLORA_TRY(auto transaction,
                 sqlite::Transaction::begin(db, sqlite::TransactionMode::Immediate));
    // Another connection may have made them while this one waited for the lock.
    QUILLORA_TRY(const bool made, has_search_index(db));
    if (made) {
        QUILLORA_CHECK(keep_update_trigger(db));
        return transaction.commit();
    }
    QUILLORA_CHECK(db.execute_batch(std::string(kDrop)));
    QUILLORA_CHECK(db.execute_batch(std::string(kCreate)));
    QUILLORA_CHECK(db.execute_batch(std::string(kUpdateTrigger)));
    QUILLORA_CHECK(keep_merge_policy(db));
    QUILLORA_CHECK(db.execute_batch(std::string(kFill)));
    QUILLORA_CHECK(db.execute("INSERT INTO episode_search_layout (version) VALUES (?1)", kLayout));
    return transaction.commit();
}

base::Result<bool> search_index_is_behind(sqlite::Connection& db) {
    return query_flag(db,
                      "SELECT EXISTS(SELECT 1 FROM episode_search_fresh) "
                      "OR EXISTS(SELECT 1 FROM episode_search_retired) "
                      "OR EXISTS(SELECT 1 FROM episodes "
                      "WHERE rowid > (SELECT last_rowid FROM episode_search_mark))");
}

base::Result<std::int64_t> rows_waiting_for_search_index(sqlite::Connection& db) {
    QUILLORA_TRY(const auto waiting, query_first<std::int64_t>(
                                         db,
                                         "SELECT (SELECT count(*) FROM episode_search_fresh) "
                                         "+ (SELECT count(*) FROM episode_search_retired) "
                                         "+ max(0, (SELECT coalesce(max(rowid), 0) FROM episodes) "
                                         "- (SELECT last_rowid FROM episode_search_mark))"));
    return waiting.value_or(0);
}

base::Result<std::optional<RowIds>> rows_waiting_for_search(sqlite::Connection& db,
                                                            std::size_t most) {
    QUILLORA_TRY(const auto mark,
                 query_first<std::int64_t>(db, "SELECT last_rowid FROM episode_search_mark"));
    QUILLORA_TRY(const auto highest,
                 query_first<std::int64_t>(db, "SELECT coalesce(max(rowid), 0) FROM episodes"));
    const std::int64_t from = mark.value_or(0) + 1;
    const std::int64_t to = highest.value_or(0);
    const auto above = static_cast<std::size_t>(std::max<std::int64_t>(0, to - from + 1));
    if (above > most) return std::optional<RowIds>();
    // Fresh rows all lie at or under the mark, so the list stays in ascending order.
    RowIds rows;
    QUILLORA_CHECK(for_each_row(
        db, "SELECT episode_rowid FROM episode_search_fresh ORDER BY 1 LIMIT ?1",
        [&](const sqlite::Statement& row) -> base::Status {
            QUILLORA_TRY(const auto rowid, row.get<std::int64_t>(0));
            rows.push_back(rowid);
            return base::Ok{};
        },
        static_cast<std::int64_t>(most - above + 1)));
    if (rows.size() + above > most) return std::optional<RowIds>();
    for (std::int64_t rowid = from; rowid <= to; ++rowid)
        rows.push_back(rowid);
    return std::optional<RowIds>(std::move(rows));
}

base::Result<bool> search_index_write_is_due(sqlite::Connection& db) {
    QUILLORA_TRY(const bool exists, has_search_index(db));
    if (!exists) return false;
    QUILLORA_TRY(const auto waiting, rows_waiting_for_search_index(db));
    return waiting >= kRowsPerIndexWrite;
}

base::Result<bool> update_search_index_when_due(sqlite::Connection& db) {
    QUILLORA_TRY(const bool exists, has_search_index(db));
    if (!exists) return false;
    QUILLORA_TRY(const auto waiting, rows_waiting_for_search_index(db));
    if (waiting == 0) return false;
    if (waiting < kRowsPerIndexWrite) return true;
    // A person's write that waits now goes first: the rows wait for a later import.
    if (db.writes_as_background() && db.people_wait_to_write()) return true;
    return update_search_index_giving_way(db);
}

base::Status update_search_index(sqlite::Connection& db) {
    Cut cut;
    QUILLORA_TRY(const bool left, write_waiting(db, cut));
    static_cast<void>(left);
    return base::Ok{};
}

base::Result<bool> update_search_index_giving_way(sqlite::Connection& db) {
    Cut cut;
    cut.db = &db;
    cut.gives_way = db.writes_as_background();
    cut.fewest = kFewestRowsPerWrite;
    cut.until = std::chrono::steady_clock::now() + kTakeRowsFor;
    cut.most = kMostRowsPerWrite;
    return write_waiting(db, cut);
}

base::Result<bool> search_index_merge_is_due(sqlite::Connection& db) {
    QUILLORA_TRY(const bool exists, has_search_index(db));
    if (!exists) return false;
    for (const std::string_view index : kIndexes) {
        QUILLORA_TRY(const auto levels, index_levels(db, index));
        if (levels && merge_is_due(*levels)) return true;
    }
    return false;
}

base::Result<bool> merge_search_index_step(sqlite::Connection& db) {
    QUILLORA_TRY(const bool exists, has_search_index(db));
    if (!exists) return false;
    for (const std::string_view index : kIndexes) {
        QUILLORA_TRY(const auto before, index_levels(db, index));
        if (!before || !merge_is_due(*before)) continue;
        const std::string merge =
            fmt::format("INSERT INTO {0} ({0}, rank) VALUES ('merge', ?1)", index);
        // A step that ends a merge goes on with what is left of its pages, and FTS5 then begins a
        // merge of the fullest level of 4 segments or more: such a step is made again with fewer
        // pages, down to one, which ends the merge and begins none. A step that would begin one
        // whatever its pages (FTS5 takes such a level before a merge under way of fewer
        // segments) is not made.
        const int most = db.people_waited_to_write_within(kPersonLately)
                             ? kMergeStepPagesBesidePerson
                             : kMergeStepPages;
        for (int pages = most;; pages = std::max(1, pages / 4)) {
            QUILLORA_CHECK(db.execute_batch("SAVEPOINT index_merge_step"));
            // FTS5 counts two changes or more for a merge command that merged something.
            const auto changes = sqlite3_total_changes64(db.handle());
            QUILLORA_CHECK(db.execute(merge, pages));
            const bool merged = sqlite3_total_changes64(db.handle()) - changes >= 2;
            QUILLORA_TRY(const auto after, index_levels(db, index));
            if (!after || !began_a_smaller_merge(*before, *after)) {
                QUILLORA_CHECK(db.execute_batch("RELEASE index_merge_step"));
                if (merged) return true;
                break;
            }
            QUILLORA_CHECK(
                db.execute_batch("ROLLBACK TO index_merge_step; RELEASE index_merge_step"));
            if (pages == 1) break;
        }
    }
    return false;
}

base::Status register_index_write_function(sqlite::Connection& db) {
    // Direct only: the statements of the index write alone may call it.
    if (sqlite3_create_function_v2(db.handle(), "index_write_goes_on", 2,
                                   SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, index_write_goes_on,
                                   nullptr, nullptr, nullptr) != SQLITE_OK) {
        return base::Error(sqlite3_errmsg(db.handle())).context("register index write function");
    }
    return base::Ok{};
}

base::Result<std::optional<RowIds>> rows_whose_text_may_hold(sqlite::Connection& db,
                                                             std::string_view query,
                                                             std::size_t most) {
    return matching_rows(
        db, "SELECT rowid FROM episode_search WHERE episode_search MATCH ?1 LIMIT ?2", query, most);
}

base::Result<std::optional<RowIds>> rows_whose_title_may_hold(sqlite::Connection& db,
                                                              std::string_view query,
                                                              std::size_t most) {
    return matching_rows(
        db, "SELECT rowid FROM episode_title_search WHERE episode_title_search MATCH ?1 LIMIT ?2",
        query, most);
}

}  // namespace quillora::core::library_search
