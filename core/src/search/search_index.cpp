/*
 * Maintains a trigram index over the episodes' text and looks up rows in it. ensure_search_index
 * creates the tables and triggers and fills them from the existing episodes; after that the
 * triggers carry over each change. The lookups return ascending row ids that may include rows
 * without the term, so callers still have to test each row exactly. They need the tables to exist,
 * which has_search_index tells.
 */
#include "search/search_index.hpp"

#include <algorithm>

#include "quillora/base/unicode.hpp"
#include "store/query.hpp"

namespace quillora::core::search {
namespace {

// Contentless (the text stays in `episodes` only), without positions or sizes, so the index is
// small; a term is looked up as the conjunction of its trigrams, which may find more than the
// term, never less. The trigram tokenizer folds case, so it finds whatever LIKE finds.
constexpr std::string_view kCreate = R"sql(
CREATE VIRTUAL TABLE episode_search USING fts5(
    title, summary, notes_text, content='', tokenize='trigram', detail=none, columnsize=0);
CREATE VIRTUAL TABLE episode_title_search USING fts5(
    title, content='', tokenize='trigram', detail=none, columnsize=0);
CREATE TRIGGER episode_search_insert AFTER INSERT ON episodes BEGIN
    INSERT INTO episode_search (rowid, title, summary, notes_text)
        VALUES (new.rowid, new.title, new.summary, new.notes_text);
    INSERT INTO episode_title_search (rowid, title) VALUES (new.rowid, new.title);
END;
CREATE TRIGGER episode_search_delete AFTER DELETE ON episodes BEGIN
    INSERT INTO episode_search (episode_search, rowid, title, summary, notes_text)
        VALUES ('delete', old.rowid, old.title, old.summary, old.notes_text);
    INSERT INTO episode_title_search (episode_title_search, rowid, title)
        VALUES ('delete', old.rowid, old.title);
END;
CREATE TRIGGER episode_search_update AFTER UPDATE OF title, summary, notes_text ON episodes
WHEN old.title IS NOT new.title OR old.summary IS NOT new.summary
     OR old.notes_text IS NOT new.notes_text BEGIN
    INSERT INTO episode_search (episode_search, rowid, title, summary, notes_text)
        VALUES ('delete', old.rowid, old.title, old.summary, old.notes_text);
    INSERT INTO episode_search (rowid, title, summary, notes_text)
        VALUES (new.rowid, new.title, new.summary, new.notes_text);
    INSERT INTO episode_title_search (episode_title_search, rowid, title)
        VALUES ('delete', old.rowid, old.title);
    INSERT INTO episode_title_search (rowid, title) VALUES (new.rowid, new.title);
END;
INSERT INTO episode_search (rowid, title, summary, notes_text)
    SELECT rowid, title, summary, notes_text FROM episodes;
INSERT INTO episode_title_search (rowid, title) SELECT rowid, title FROM episodes;
)sql";

// Runs a lookup with one or two text parameters and returns its row ids ascending and without
// duplicates, the form that the binary searches and set operations in candidates.cpp depend on.
base::Result<std::vector<std::int64_t>> sorted_rows(sqlite::Connection& db, std::string_view sql,
                                                    std::string_view first,
                                                    std::string_view second = {}) {
    std::vector<std::int64_t> rows;
    auto collect = [&](const sqlite::Statement& row) -> base::Status {
        QUILLORA_TRY(const auto rowid, row.get<std::int64_t>(0));
        rows.push_back(rowid);
        return base::Ok{};
    };
    // An empty `second` counts as absent and is not bound, so a statement that uses ?2 needs a
    // non-empty text for it.
    if (second.empty()) {
        QUILLORA_CHECK(for_each_row(db, sql, collect, first));
    } else {
        QUILLORA_CHECK(for_each_row(db, sql, collect, first, second));
    }
    // unique drops only neighbouring duplicates, so the sort has to come first: 9, 4, 9 becomes 4,
    // 9, 9 and then 4, 9.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

}  // namespace

// One trigger stands for the whole set: ensure_search_index creates everything in a single
// transaction, so the trigger is committed only together with the tables and their contents.
base::Result<bool> has_search_index(sqlite::Connection& db) {
    return query_flag(db,
                      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'trigger' "
                      "AND name = 'episode_search_update')");
}

base::Status ensure_search_index(sqlite::Connection& db) {
    QUILLORA_TRY(const bool exists, has_search_index(db));
    if (exists) return base::Ok{};
    // Immediate mode takes the write lock at once, so no other connection can create the index
    // between the second check and the batch.
    QUILLORA_TRY(auto transaction,
                 sqlite::Transaction::begin(db, sqlite::TransactionMode::Immediate));
    // Another connection may have created them while this one waited for the lock.
    QUILLORA_TRY(const bool created_meanwhile, has_search_index(db));
    // Nothing has been written at this point, so there is nothing to commit.
    if (created_meanwhile) return base::Ok{};
    QUILLORA_CHECK(db.execute_batch(std::string(kCreate)));
    return transaction.commit();
}

// Builds the FTS5 query that requires every run of kMinIndexedChars characters in the term. With
// runs of three, "audio" becomes "aud" AND "udi" AND "dio", each in double quotes. A shorter term
// gives an empty query, so callers check the length first.
std::string trigram_query(std::string_view term) {
    // Byte offsets of the characters, so that a run never cuts a multi-byte character in two. The
    // term's size is added as a last entry to mark where the final run ends.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < term.size(); i += base::decode_utf8(term, i).length) {
        starts.push_back(i);
    }
    starts.push_back(term.size());
    std::vector<std::string> trigrams;
    for (std::size_t i = 0; i + kMinIndexedChars < starts.size(); ++i) {
        const auto trigram = term.substr(starts[i], starts[i + kMinIndexedChars] - starts[i]);
        std::string quoted = "\"";
        for (const char c : trigram) {
            quoted += c;
            // Inside a quoted FTS5 string a double quote is written twice. The quoting also keeps
            // characters of the term from being read as query operators.
            if (c == '"') quoted += '"';
        }
        quoted += '"';
        // A repeated run adds no condition: "aaaa" yields "aaa" once.
        if (std::find(trigrams.begin(), trigrams.end(), quoted) == trigrams.end()) {
            trigrams.push_back(std::move(quoted));
        }
    }
    std::string query;
    for (const auto& trigram : trigrams) {
        if (!query.empty()) query += " AND ";
        query += trigram;
    }
    return query;
}

base::Result<std::vector<std::int64_t>> rows_that_may_hold(sqlite::Connection& db,
                                                           std::string_view term,
                                                           std::string_view pattern) {
    // Show titles are not in the index, so the second half adds every episode of a show whose
    // title matches the pattern. An episode can come from both halves, and sorted_rows removes the
    // repeat.
    return sorted_rows(db,
                       "SELECT rowid FROM episode_search WHERE episode_search MATCH ?1 "
                       "UNION ALL SELECT e.rowid FROM episodes e "
                       "JOIN subscriptions s ON s.id = e.subscription_id "
                       "WHERE LOWER(s.title) LIKE ?2 ESCAPE '\\'",
                       trigram_query(term), pattern);
}

base::Result<std::vector<std::int64_t>> rows_whose_title_may_match(sqlite::Connection& db,
                                                                   std::string_view fts_query) {
    // Titles have a table of their own because FTS5 cannot restrict a match to one column in a
    // table with detail=none.
    return sorted_rows(db,
                       "SELECT rowid FROM episode_title_search WHERE episode_title_search MATCH ?1",
                       fts_query);
}

}  // namespace quillora::core::search
