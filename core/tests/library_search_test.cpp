#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "../src/library_search/search_index.hpp"
#include "episode_support.hpp"
#include "quillora/base/testing/helpers.hpp"
#include "quillora/core/store/schema.hpp"
#include "quillora/feed/summary.hpp"
#include "watched_files.hpp"

// Rows and settings are written with designated initializers that leave the other fields at
// their defaults, which GCC 12 reports as missing.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillora::core {
namespace {

using testing::add_episode;
using testing::add_show;
using testing::Library;
using testing::must;
using Ids = std::vector<std::string>;

// Removes the search indexes, so that search scans every episode.
void drop_search_index(Library& library) {
    must(library.db().execute_batch(
        "DROP TRIGGER episode_search_update; DROP TRIGGER episode_search_delete;"
        "DROP TABLE episode_search; DROP TABLE episode_title_search;"
        "DROP TABLE episode_search_fresh; DROP TABLE episode_search_retired;"
        "DROP TABLE episode_search_mark; DROP TABLE episode_search_layout;"));
}

// Fails the test when FTS5 finds a search index's structure broken.
void check_search_indexes(Library& library) {
    for (const char* index : {"episode_search", "episode_title_search"}) {
        must(
            library.db().execute(fmt::format("INSERT INTO {0} ({0}, rank) "
                                             "VALUES ('integrity-check', 0)",
                                             index)));
    }
}

Ids ids_of(const std::vector<LibraryHit>& hits) {
    Ids ids;
    for (const auto& hit : hits)
        ids.push_back(hit.episode.id);
    return ids;
}

// How a case's library is searched: by the scan of all episodes, by the indexes with every row
// written into them, by the indexes with the rows still waiting for their next write (as feed
// imports leave the last few shows' rows), which search tries beside them, or with more rows
// waiting than search tries beside the indexes (as while a start's worker writes them), when it
// tries every row.
enum class Searched { Scan, Indexed, Waiting, ManyWaiting };

// Every case runs against each way of searching.
class LibrarySearch : public ::testing::TestWithParam<Searched> {
  protected:
    LibrarySearch() {
        if (GetParam() == Searched::Scan) drop_search_index(library);
        if (GetParam() == Searched::ManyWaiting) add_rows_no_query_finds();
        add_show(library, {.id = "s1", .title = "Morning Radio"});
    }

    // More rows than the 400 that search tries beside the indexes, of a show of their own, with
    // a text that no case looks for.
    void add_rows_no_query_finds() {
        add_show(library, {.id = "s-waiting", .title = "\u00b7"});
        must(library.db().execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
            "INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url, "
            "show_notes, summary, notes_text) "
            "SELECT 'waiting-' || i, 's-waiting', 'waiting-' || i, '\u00b7', "
            "'https://cdn.example.com/waiting-' || i || '.mp3', '', '', '' FROM n",
            std::int64_t{401}));
    }

    std::vector<LibraryHit> search(std::string_view query, std::size_t limit = 25) {
        if (GetParam() == Searched::Indexed) must(library.store().write_search_index());
        return must(library.store().search_library(query, limit));
    }

    Library library;
};

INSTANTIATE_TEST_SUITE_P(ScanAndIndex, LibrarySearch,
                         ::testing::Values(Searched::Scan, Searched::Indexed, Searched::Waiting,
                                           Searched::ManyWaiting),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Searched::Scan:
                                     return "Scan";
                                 case Searched::Indexed:
                                     return "Indexed";
                                 case Searched::Waiting:
                                     return "Waiting";
                                 case Searched::ManyWaiting:
                                     break;
                             }
                             return "ManyWaiting";
                         });

TEST_P(LibrarySearch, QueriesWithoutWordsOrLimitFindNothing) {
    add_episode(library, {.id = "e1", .title = "anything"});
    EXPECT_TRUE(search("").empty());
    EXPECT_TRUE(search(" \t\u3000 ").empty());
    EXPECT_TRUE(search("anything", 0).empty());
}

TEST_P(LibrarySearch, EveryTermMustOccurInSomeField) {
    add_episode(library, {.id = "title-and-notes", .title = "The foo hour", .notes_text = "bar"});
    add_episode(library, {.id = "only-foo", .title = "foo"});
    add_episode(library, {.id = "show-and-summary", .title = "x", .summary = "foo"});
    add_episode(library, {.id = "neither", .title = "baz"});
    add_show(library, {.id = "s2", .title = "Bar Talk"});
    add_episode(library, {.id = "show-bar", .show = "s2", .title = "t", .summary = "Foo!"});

    const auto hits = search("Foo  BAR");
    EXPECT_EQ(ids_of(hits), (Ids{"title-and-notes", "show-bar"}));
    EXPECT_EQ(hits[0].matched_field, MatchedField::Title);
    EXPECT_EQ(hits[0].snippet, std::nullopt);
    EXPECT_EQ(hits[1].matched_field, MatchedField::Show);
    EXPECT_EQ(hits[1].snippet, std::nullopt);
    EXPECT_EQ(hits[0].episode, must(library.store().episode_by_id("title-and-notes")));
    EXPECT_EQ(ids_of(search("foo\u2003bar")), ids_of(hits));  // em space between the words
}

TEST_P(LibrarySearch, WildcardsAndEscapesMatchLiterally) {
    add_episode(library, {.id = "percent", .title = "100% pure"});
    add_episode(library, {.id = "hundred", .title = "1000 pure"});
    add_episode(library, {.id = "underscore", .title = "snake_case"});
    add_episode(library, {.id = "dash", .title = "snake-case"});
    add_episode(library, {.id = "backslash", .title = "C:\\dir"});
    add_episode(library, {.id = "plain", .title = "C:dir"});
    const std::vector<std::pair<std::string, Ids>> cases = {
        {"100%", {"percent"}},      {"%", {"percent"}},
        {"e_c", {"underscore"}},    {"_", {"underscore"}},
        {"c:\\dir", {"backslash"}}, {"\\", {"backslash"}},
        {"\\d", {"backslash"}},     {"%pure", {}},
    };
    for (const auto& [query, expected] : cases) {
        EXPECT_EQ(ids_of(search(query)), expected) << query;
    }
}

TEST_P(LibrarySearch, HitsRankByFieldThenLatestPublicationThenLatestRow) {
    add_show(library, {.id = "s2", .title = "Word of the day"});
    add_episode(library, {.id = "notes-new", .published_at = "2024-05-01", .notes_text = "word"});
    add_episode(library, {.id = "title-undated", .title = "A word"});
    add_episode(library, {.id = "title-old", .title = "word", .published_at = "2024-01-01"});
    add_episode(library, {.id = "title-new-1", .title = "WORD", .published_at = "2024-03-01"});
    add_episode(library, {.id = "title-new-2", .title = "Words", .published_at = "2024-03-01"});
    add_episode(library, {.id = "show-old", .show = "s2", .published_at = "2023-01-01"});
    add_episode(library, {.id = "summary", .published_at = "2024-06-01", .summary = "a word"});
    add_episode(library, {.id = "unrelated", .title = "nothing"});

    const auto hits = search("word");
    EXPECT_EQ(ids_of(hits), (Ids{"title-new-2", "title-new-1", "title-old", "title-undated",
                                 "show-old", "summary", "notes-new"}));
    const std::vector<MatchedField> fields = {
        MatchedField::Title, MatchedField::Title, MatchedField::Title, MatchedField::Title,
        MatchedField::Show,  MatchedField::Notes, MatchedField::Notes};
    for (std::size_t i = 0; i < hits.size(); ++i)
        EXPECT_EQ(hits[i].matched_field, fields[i]);
    EXPECT_EQ(matched_field_label(MatchedField::Show), "Show match");
}

TEST_P(LibrarySearch, TheLimitKeepsTheBestHits) {
    for (int i = 0; i < 30; ++i) {
        add_episode(library, {.id = fmt::format("e{:02}", i),
                              .title = i % 3 == 0 ? "match" : "other",
                              .published_at = fmt::format("2024-01-{:02}", i + 1),
                              .notes_text = "match"});
    }
    EXPECT_EQ(ids_of(search("match", 8)),
              (Ids{"e27", "e24", "e21", "e18", "e15", "e12", "e09", "e06"}));
    EXPECT_EQ(search("match", 12).back().episode.id, "e28");
    EXPECT_EQ(search("match", 100).size(), 30u);
}

TEST_P(LibrarySearch, OnlyAsciiLettersFoldInTheDatabase) {
    add_episode(library, {.id = "capital", .title = "ÉTÉ"});
    add_episode(library, {.id = "small", .title = "été"});
    add_episode(library, {.id = "kelvin", .title = "\u212Aelvin scale"});
    add_episode(library, {.id = "dotted", .title = "AB\u0130C", .notes_text = "abi"});
    add_episode(library, {.id = "dotted-long", .title = "XAB\u0130C", .notes_text = "xabi"});
    EXPECT_EQ(ids_of(search("ÉTÉ")), (Ids{"small"}));
    EXPECT_EQ(ids_of(search("été")), (Ids{"small"}));
    EXPECT_TRUE(search("kelvin").empty());
    // The title lower-cases to "abi" and a combining dot: a title hit.
    const auto dotted = search("abi");
    ASSERT_EQ(ids_of(dotted), (Ids{"dotted-long", "dotted"}));
    EXPECT_EQ(dotted[1].matched_field, MatchedField::Title);
    const auto longer = search("xabi");
    ASSERT_EQ(ids_of(longer), (Ids{"dotted-long"}));
    EXPECT_EQ(longer[0].matched_field, MatchedField::Title);
}

// Terms of one and two characters are found inside words, at the ends of texts, across
// punctuation, and folded as the longer ones are: ASCII letters alone for the match, full
// lower-casing of the title for its rank.
TEST_P(LibrarySearch, ShortTermsMatchAndRankAsLongerOnes) {
    add_show(library, {.id = "s2", .title = "Ww"});
    const std::vector<testing::EpisodeRow> episodes = {
        {.id = "roof", .show = "s2", .title = "Roof repair", .notes_text = "nothing"},
        {.id = "story",
         .show = "s2",
         .title = "x1",
         .published_at = "2024-02-01",
         .notes_text = "a story of the sea."},
        {.id = "often",
         .show = "s2",
         .title = "x2",
         .published_at = "2024-03-01",
         .summary = "OFTEN"},
        {.id = "radio", .show = "s2", .title = "radio"},
        {.id = "kelvin", .show = "s2", .title = "\u212A9", .notes_text = "k9 unit"},
        {.id = "dotted", .show = "s2", .title = "\u0130z", .notes_text = "iz"},
        {.id = "accent", .show = "s2", .title = "ÉTÉ", .notes_text = "été"},
        // An overlong form, which SQLite reads as U+FFFD.
        {.id = "invalid", .show = "s2", .title = "x3", .notes_text = "a\xC0\xAF"},
        {.id = "single", .show = "s2", .title = "q"},
    };
    for (const auto& episode : episodes)
        add_episode(library, episode);
    constexpr auto T = MatchedField::Title;
    constexpr auto N = MatchedField::Notes;
    struct Case {
        std::string query;
        Ids ids;
        std::vector<MatchedField> fields;
    };
    const std::vector<Case> cases = {
        {"of", {"roof", "often", "story"}, {T, N, N}},
        {"OF", {"roof", "often", "story"}, {T, N, N}},
        {"of a", {"roof", "story"}, {T, N}},
        {"io", {"radio"}, {T}},
        {"a.", {"story"}, {N}},
        {"i", {"dotted", "radio", "roof", "kelvin"}, {T, T, T, N}},
        // The title lower-cases to "i", a combining dot and "z".
        {"iz", {"dotted"}, {N}},
        // The Kelvin sign lower-cases to "k".
        {"k", {"kelvin"}, {T}},
        {"k9", {"kelvin"}, {T}},
        {"é", {"accent"}, {T}},
        {"É", {"accent"}, {T}},
        {"\uFFFD", {"invalid"}, {N}},
        {"q", {"single"}, {T}},
        {"zq", {}, {}},
    };
    for (const auto& c : cases) {
        const auto hits = search(c.query);
        EXPECT_EQ(ids_of(hits), c.ids) << c.query;
        std::vector<MatchedField> fields;
        for (const auto& hit : hits)
            fields.push_back(hit.matched_field);
        EXPECT_EQ(fields, c.fields) << c.query;
    }
}

TEST_P(LibrarySearch, SnippetsSurroundTheEarliestMatch) {
    const std::string filler(280, 'x');
    struct Case {
        std::string summary;
        std::string notes;
        std::string query;
        std::optional<std::string> snippet;
    };
    const std::string ten = "0123456789";
    const std::string fifty = ten + ten + ten + ten + ten;
    const std::vector<Case> cases = {
        // At character 10 of a 300-character summary: from its start, cut after.
        {ten + "needle" + filler + "yyyy", "", "needle",
         ten + "needle" + std::string(50, 'x') + "…"},
        // Far inside: cut on both sides.
        {"", "a" + fifty + ten + "needle" + fifty + "b", "needle",
         "…" + fifty + "needle" + fifty + "…"},
        // Near the end: no cut after.
        {"", fifty + "aa needle b", "needle", "…" + fifty.substr(3) + "aa needle b"},
        // In the notes only; white space collapsed.
        {"a summary", "line one\n\n  needle\t\tthere", "needle", "line one needle there"},
        // The earliest of several terms; counted in characters, not bytes.
        {"ééé beta alpha", "", "alpha beta", "ééé beta alpha"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        add_episode(library, {.id = "e" + std::to_string(i),
                              .title = "t" + std::to_string(i),
                              .summary = cases[i].summary,
                              .notes_text = cases[i].notes});
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto hits = search(cases[i].query);
        const std::string id = "e" + std::to_string(i);
        const auto hit = std::find_if(hits.begin(), hits.end(),
                                      [&](const auto& h) { return h.episode.id == id; });
        ASSERT_NE(hit, hits.end()) << i;
        EXPECT_EQ(hit->matched_field, MatchedField::Notes);
        EXPECT_EQ(hit->snippet, cases[i].snippet) << i;
    }
}

TEST_P(LibrarySearch, SearchReadsTheRowsAsTheyAreNow) {
    add_episode(library, {.id = "e1", .title = "first title", .notes_text = "old notes"});
    EXPECT_EQ(ids_of(search("first")), (Ids{"e1"}));
    must(library.db().execute_batch(
        "UPDATE episodes SET title = 'second title', notes_text = 'new notes' WHERE id = 'e1'"));
    EXPECT_TRUE(search("first").empty());
    EXPECT_TRUE(search("old").empty());
    EXPECT_EQ(ids_of(search("second new")), (Ids{"e1"}));
    must(library.db().execute_batch(
        "UPDATE subscriptions SET title = 'Evening Radio' WHERE id = 's1'"));
    EXPECT_EQ(ids_of(search("evening")), (Ids{"e1"}));
    must(library.db().execute_batch("DELETE FROM episodes"));
    EXPECT_TRUE(search("second").empty());
}

// The records of many hits are read one after another: each must be its own episode's full
// record, with the artwork chosen for that episode (its own file, its show's, or none).
TEST_P(LibrarySearch, EveryHitCarriesItsEpisodesRecord) {
    const auto dir = library.dir().path() / "artwork";
    testing::write_file(dir / "episode.png", 10);
    testing::write_file(dir / "show.png", 10);
    for (const char* name : {"episode", "show", "missing"}) {
        must(library.db().execute("INSERT INTO artwork_cache (url, path) VALUES (?1, ?2)",
                                  std::string("https://img.example.com/") + name,
                                  (dir / (std::string(name) + ".png")).string()));
    }
    add_show(library,
             {.id = "s2", .title = "Pictured", .artwork_url = "https://img.example.com/show"});
    add_episode(library, {.id = "own-art",
                          .show = "s2",
                          .title = "topic one",
                          .published_at = "2024-01-04T00:00:00Z",
                          .artwork_url = "https://img.example.com/episode"});
    add_episode(library, {.id = "show-art",
                          .show = "s2",
                          .title = "topic two",
                          .published_at = "2024-01-03T00:00:00Z",
                          .artwork_url = "https://img.example.com/missing"});
    add_episode(library, {.id = "no-art",
                          .title = "three",
                          .published_at = "2024-01-02T00:00:00Z",
                          .notes_text = "a topic in the notes",
                          .duration_ms = 5000});

    const auto hits = search("topic");
    ASSERT_EQ(ids_of(hits), (Ids{"own-art", "show-art", "no-art"}));
    for (const auto& hit : hits) {
        EXPECT_EQ(hit.episode, must(library.store().episode_by_id(hit.episode.id)))
            << hit.episode.id;
    }
    EXPECT_EQ(hits[0].episode.artwork_path, dir / "episode.png");
    EXPECT_EQ(hits[1].episode.artwork_path, dir / "show.png");
    EXPECT_EQ(hits[2].episode.artwork_path, std::nullopt);
}

TEST(LibrarySearchIndex, IsBuiltForALibraryThatHasRowsAndKeptConsistent) {
    Library library;
    drop_search_index(library);
    add_show(library, {.id = "s1"});
    add_episode(library, {.id = "e1", .title = "existing episode"});
    add_episode(library, {.id = "e2", .title = "another episode"});
    auto reopened = must(Store::open(library.path()));
    EXPECT_EQ(testing::user_version(library.db()), schema::kCurrentVersion);
    EXPECT_EQ(ids_of(must(reopened.search_library("existing", 25))), (Ids{"e1"}));
    must(
        library.db().execute_batch("UPDATE episodes SET title = 'changed' WHERE id = 'e2';"
                                   "DELETE FROM episodes WHERE id = 'e1';"));
    EXPECT_TRUE(must(reopened.search_library("episode", 25)).empty());
    EXPECT_EQ(ids_of(must(reopened.search_library("changed", 25))), (Ids{"e2"}));
    check_search_indexes(library);
}

// The search indexes of earlier libraries, each with its triggers: the trigram indexes took the
// fields as columns of their own, the short-term indexes came later, and their text index first
// also kept three columns, then took the fields as one text with the whole summary.
constexpr std::string_view kEarlierTrigramIndexes = R"sql(
CREATE VIRTUAL TABLE episode_search USING fts5(
    title, summary, notes_text, content='', tokenize='trigram', detail=none, columnsize=0);
CREATE VIRTUAL TABLE episode_title_search USING fts5(
    title, content='', tokenize='trigram', detail=none, columnsize=0);
CREATE TABLE episode_search_fresh (episode_rowid INTEGER PRIMARY KEY);
CREATE TABLE episode_search_retired (
    episode_rowid INTEGER PRIMARY KEY, title TEXT, summary TEXT, notes_text TEXT);
CREATE TRIGGER episode_search_insert AFTER INSERT ON episodes BEGIN
    INSERT OR IGNORE INTO episode_search_fresh (episode_rowid) VALUES (new.rowid);
END;
CREATE TRIGGER episode_search_update AFTER UPDATE OF title, summary, notes_text ON episodes
WHEN old.title IS NOT new.title OR old.summary IS NOT new.summary
     OR old.notes_text IS NOT new.notes_text BEGIN
    INSERT OR IGNORE INTO episode_search_retired (episode_rowid, title, summary, notes_text)
        SELECT old.rowid, old.title, old.summary, old.notes_text
        WHERE NOT EXISTS (SELECT 1 FROM episode_search_fresh WHERE episode_rowid = old.rowid);
    INSERT OR IGNORE INTO episode_search_fresh (episode_rowid) VALUES (new.rowid);
END;
CREATE TRIGGER episode_search_delete AFTER DELETE ON episodes BEGIN
    INSERT OR IGNORE INTO episode_search_retired (episode_rowid, title, summary, notes_text)
        SELECT old.rowid, old.title, old.summary, old.notes_text
        WHERE NOT EXISTS (SELECT 1 FROM episode_search_fresh WHERE episode_rowid = old.rowid);
    DELETE FROM episode_search_fresh WHERE episode_rowid = old.rowid;
END;
INSERT INTO episode_search (rowid, title, summary, notes_text)
    SELECT rowid, title, summary, notes_text FROM episodes;
INSERT INTO episode_title_search (rowid, title) SELECT rowid, title FROM episodes;
)sql";

constexpr std::string_view kEarlierShortTitleIndex = R"sql(
CREATE VIRTUAL TABLE episode_short_title_search USING fts5(
    title, content='', tokenize='quillora_grams lower', detail=none, columnsize=0);
INSERT INTO episode_short_title_search (rowid, title) SELECT rowid, title FROM episodes;
)sql";

constexpr std::string_view kEarlierShortTextIndexOfColumns = R"sql(
CREATE VIRTUAL TABLE episode_short_search USING fts5(
    title, summary, notes_text, content='', tokenize='quillora_grams like', detail=none,
    columnsize=0);
INSERT INTO episode_short_search (rowid, title, summary, notes_text)
    SELECT rowid, title, summary, notes_text FROM episodes;
)sql";

constexpr std::string_view kEarlierShortTextIndexOfOneText = R"sql(
CREATE VIRTUAL TABLE episode_short_search USING fts5(
    text, content='', tokenize='quillora_grams like', detail=none, columnsize=0);
INSERT INTO episode_short_search (rowid, text)
    SELECT rowid, title || char(10) || summary || char(10) || notes_text FROM episodes;
)sql";

// The layout before the text and title indexes took the short terms in: four indexes, the
// trigram ones and beside each one of the strings of one and two characters.
constexpr std::string_view kEarlierShortTermIndexes = R"sql(
CREATE VIRTUAL TABLE episode_search USING fts5(
    text, content='', tokenize='trigram', detail=none, columnsize=0);
CREATE VIRTUAL TABLE episode_title_search USING fts5(
    title, content='', tokenize='trigram', detail=none, columnsize=0);
CREATE VIRTUAL TABLE episode_short_search USING fts5(
    text, content='', tokenize='quillora_grams like', detail=none, columnsize=0);
CREATE VIRTUAL TABLE episode_short_title_search USING fts5(
    title, content='', tokenize='quillora_grams lower', detail=none, columnsize=0);
CREATE TABLE episode_search_fresh (episode_rowid INTEGER PRIMARY KEY);
CREATE TABLE episode_search_retired (
    episode_rowid INTEGER PRIMARY KEY, title TEXT, summary TEXT, notes_text TEXT);
CREATE TABLE episode_search_mark (last_rowid INTEGER NOT NULL);
CREATE TRIGGER episode_search_update AFTER UPDATE OF title, summary, notes_text ON episodes
WHEN (old.title IS NOT new.title OR old.summary IS NOT new.summary
      OR old.notes_text IS NOT new.notes_text)
     AND old.rowid <= (SELECT last_rowid FROM episode_search_mark) BEGIN
    INSERT OR IGNORE INTO episode_search_retired (episode_rowid, title, summary, notes_text)
        SELECT old.rowid, old.title, old.summary, old.notes_text
        WHERE NOT EXISTS (SELECT 1 FROM episode_search_fresh WHERE episode_rowid = old.rowid);
    INSERT OR IGNORE INTO episode_search_fresh (episode_rowid) VALUES (new.rowid);
END;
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
INSERT INTO episode_search (rowid, text)
    SELECT rowid, indexed_text(title, summary, notes_text) FROM episodes;
INSERT INTO episode_title_search (rowid, title) SELECT rowid, title FROM episodes;
INSERT INTO episode_short_search (rowid, text)
    SELECT rowid, indexed_text(title, summary, notes_text) FROM episodes;
INSERT INTO episode_short_title_search (rowid, title) SELECT rowid, title FROM episodes;
INSERT INTO episode_search_mark (last_rowid) SELECT coalesce(max(rowid), 0) FROM episodes;
INSERT INTO episode_search_layout (version) VALUES (3);
)sql";

// A library indexed in an earlier layout, with changes waiting for its indexes: opening it makes
// the indexes again, which hold the rows as they are and take in later changes.
TEST(LibrarySearchIndex, IndexesOfAnEarlierLayoutAreMadeAgain) {
    const std::vector<std::pair<const char*, std::string>> layouts = {
        {"trigrams alone", std::string(kEarlierTrigramIndexes)},
        {"short-term text index of three columns",
         std::string(kEarlierTrigramIndexes) + std::string(kEarlierShortTextIndexOfColumns) +
             std::string(kEarlierShortTitleIndex)},
        {"whole summaries in one text", std::string(kEarlierTrigramIndexes) +
                                            std::string(kEarlierShortTextIndexOfOneText) +
                                            std::string(kEarlierShortTitleIndex)},
        {"short-term indexes beside the trigram ones", std::string(kEarlierShortTermIndexes)},
    };
    for (const auto& [name, layout] : layouts) {
        SCOPED_TRACE(name);
        Library library;
        drop_search_index(library);
        add_show(library, {.id = "s1"});
        add_episode(library, {.id = "e1", .title = "ab old", .summary = "summary qz"});
        add_episode(library, {.id = "e2", .title = "cd", .notes_text = "notes kv"});
        must(library.db().execute_batch(layout));
        must(
            library.db().execute_batch("UPDATE episodes SET title = 'xy new' WHERE id = 'e1';"
                                       "UPDATE episodes SET title = 'wx' WHERE id = 'e2';"));
        add_episode(library, {.id = "e3", .title = "late", .summary = "ending gh…"});

        auto reopened = must(Store::open(library.path()));
        EXPECT_EQ(library.count("episode_search_fresh") + library.count("episode_search_retired"),
                  0);
        must(
            library.db().execute_batch("UPDATE episodes SET summary = 'summary jy' WHERE id = 'e1';"
                                       "DELETE FROM episodes WHERE id = 'e3';"));
        const std::vector<std::pair<const char*, Ids>> cases = {
            {"ab", {}},        {"old", {}},         {"qz", {}},   {"jy", {"e1"}}, {"xy", {"e1"}},
            {"new", {"e1"}},   {"x", {"e2", "e1"}}, {"cd", {}},   {"wx", {"e2"}}, {"kv", {"e2"}},
            {"notes", {"e2"}}, {"gh", {}},          {"late", {}},
        };
        for (const auto& [query, expected] : cases) {
            EXPECT_EQ(ids_of(must(reopened.search_library(query, 25))), expected) << query;
        }
        check_search_indexes(library);
    }
}

// Rows changed several times, deleted after a change, and row ids used again, all before the
// index is brought up to date: it holds each row's last text and nothing else.
TEST(LibrarySearchIndex, TakesInEveryChangeSinceItWasLastWritten) {
    Library library;
    add_show(library, {.id = "s1"});
    add_episode(library, {.id = "e1", .title = "alpha"});
    add_episode(library, {.id = "e2", .title = "golf"});
    must(library.store().write_search_index());
    EXPECT_EQ(ids_of(must(library.store().search_library("alpha", 25))), (Ids{"e1"}));
    must(library.db().execute_batch(
        "UPDATE episodes SET title = 'bravo' WHERE id = 'e1';"
        "UPDATE episodes SET title = 'charlie', notes_text = 'hotel' WHERE id = 'e1';"
        "UPDATE episodes SET title = 'india' WHERE id = 'e2';"
        "DELETE FROM episodes WHERE id = 'e2';"));
    add_episode(library, {.id = "e3", .title = "delta"});
    must(library.db().execute_batch("UPDATE episodes SET title = 'echo' WHERE id = 'e3';"));
    const std::vector<std::pair<const char*, Ids>> cases = {
        {"alpha", {}}, {"bravo", {}}, {"charlie", {"e1"}}, {"hotel", {"e1"}},
        {"golf", {}},  {"india", {}}, {"delta", {}},       {"echo", {"e3"}},
    };
    for (const auto& [query, expected] : cases) {
        EXPECT_EQ(ids_of(must(library.store().search_library(query, 25))), expected) << query;
    }
    must(library.store().write_search_index());
    EXPECT_EQ(library.count("episode_search_fresh") + library.count("episode_search_retired"), 0);
    for (const auto& [query, expected] : cases) {
        EXPECT_EQ(ids_of(must(library.store().search_library(query, 25))), expected) << query;
    }
    // The terms of the last texts are found in the index itself, not only by the exact test.
    EXPECT_EQ(library.value("SELECT group_concat(rowid) FROM episode_search "
                            "WHERE episode_search MATCH '\"cha\" OR \"ech\" OR \"alp\"'"),
              library.value("SELECT group_concat(rowid) FROM episodes "
                            "WHERE id IN ('e1', 'e3') ORDER BY rowid"));
}

// A write of the index that gives way to a person's write waiting for the lock takes a few of the
// noted rows in at a time, the changed rows' old texts out before their new ones in and the new
// rows last, and leaves the rest waiting. After every step search finds what the rows hold and
// nothing of what they held, the person's write is in, and once nothing waits the indexes are
// sound and hold the new texts.
TEST(LibrarySearchIndex, AWriteThatGivesWayToAPersonLeavesTheRestWaitingAndSearchFindsEveryRow) {
    Library library;
    add_show(library, {.id = "s1"});
    const auto add_rows = [&](int from, int to, const std::string& title) {
        must(library.db().execute(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT {0} UNION ALL SELECT i + 1 FROM n WHERE i < {1}) "
            "INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url, "
            "show_notes, summary, notes_text) "
            "SELECT 'e' || i, 's1', 'e' || i, '{2} ' || i, 'https://cdn.example.com/' || i, "
            "'', '', 'notes of episode ' || i FROM n",
            from, to, title)));
    };
    add_rows(1, 300, "kilo");
    must(library.store().write_search_index());
    must(library.db().execute("UPDATE episodes SET title = 'lima ' || rowid"));
    add_rows(301, 350, "mike");

    auto background = testing::side_connection(library.path());
    background.take_write_turns(sqlite::Writer::Background);
    auto person = testing::side_connection(library.path());
    person.take_write_turns(sqlite::Writer::Person);
    std::vector<std::int64_t> waiting;
    for (bool left = true; left;) {
        ASSERT_LT(waiting.size(), 20U) << "the write does not go on";
        auto transaction =
            must(sqlite::Transaction::begin(background, sqlite::TransactionMode::Immediate));
        std::thread write([&] {
            must(person.execute("UPDATE episodes SET played = 1 - played WHERE id = 'e1'"));
        });
        while (!background.people_wait_to_write(std::chrono::milliseconds(25)))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        left = must(library_search::update_search_index_giving_way(background));
        must(transaction.commit());
        write.join();
        waiting.push_back(must(library_search::rows_waiting_for_search_index(library.db())));
        EXPECT_EQ(library.value("SELECT played FROM episodes WHERE id = 'e1'"),
                  waiting.size() % 2 == 1 ? "1" : "0");
        EXPECT_EQ(must(library.store().search_library("lima", 400)).size(), 300U);
        EXPECT_EQ(must(library.store().search_library("mike", 400)).size(), 50U);
        EXPECT_TRUE(must(library.store().search_library("kilo", 400)).empty());
    }
    EXPECT_GT(waiting.size(), 2U) << "the write did not give way";
    EXPECT_TRUE(std::adjacent_find(waiting.begin(), waiting.end(), std::less_equal<>()) ==
                waiting.end())
        << "a step took nothing in";
    EXPECT_EQ(waiting.back(), 0);
    check_search_indexes(library);
    EXPECT_EQ(library.value("SELECT count(*) FROM episode_search WHERE episode_search MATCH "
                            "'\"lim\" OR \"mik\"'"),
              "350");
    EXPECT_EQ(library.value("SELECT count(*) FROM episode_search WHERE episode_search MATCH "
                            "'\"kil\"'"),
              "0");
}

// A background write of the index that gives way takes a bounded share of many waiting rows in
// each transaction even while no person's write waits, so that one arriving meanwhile waits only
// for the rest of that share: every step takes rows and at most 2,000, the rows it leaves wait and
// search finds them. A person's own write of the index takes every row at once.
TEST(LibrarySearchIndex, AWriteThatGivesWayTakesABoundedShareOfManyWaitingRows) {
    constexpr int kRows = 3000;
    constexpr std::int64_t kMostPerStep = 2000;
    for (const auto writer : {sqlite::Writer::Background, sqlite::Writer::Person}) {
        SCOPED_TRACE(writer == sqlite::Writer::Background ? "background" : "person");
        Library library;
        add_show(library, {.id = "s1"});
        must(library.db().execute(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
            "INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url, "
            "show_notes, summary, notes_text) "
            "SELECT 'e' || i, 's1', 'e' || i, 'kilo ' || i, 'https://cdn.example.com/' || i, "
            "'', '', 'notes of episode ' || i || ' ' || printf('%.*c', 400, 'x') FROM n",
            kRows)));
        must(library.store().write_search_index());
        must(library.db().execute("UPDATE episodes SET title = 'lima ' || rowid"));

        auto connection = testing::side_connection(library.path());
        connection.take_write_turns(writer);
        std::vector<std::int64_t> waiting = {
            must(library_search::rows_waiting_for_search_index(library.db()))};
        ASSERT_EQ(waiting.back(), 2 * kRows);
        for (bool left = true; left;) {
            ASSERT_LT(waiting.size(), 200U) << "the write does not go on";
            auto transaction =
                must(sqlite::Transaction::begin(connection, sqlite::TransactionMode::Immediate));
            left = must(library_search::update_search_index_giving_way(connection));
            must(transaction.commit());
            waiting.push_back(must(library_search::rows_waiting_for_search_index(library.db())));
            const std::int64_t taken = waiting[waiting.size() - 2] - waiting.back();
            EXPECT_GT(taken, 0) << "a step took nothing in";
            if (writer == sqlite::Writer::Background) {
                EXPECT_LE(taken, kMostPerStep);
            }
            EXPECT_EQ(left, waiting.back() > 0);
            EXPECT_EQ(must(library.store().search_library("lima", 10)).size(), 10U);
            EXPECT_TRUE(must(library.store().search_library("kilo", 10)).empty());
        }
        if (writer == sqlite::Writer::Background) {
            EXPECT_GE(waiting.size(), 4U) << "the write took too much at once";
        } else {
            EXPECT_EQ(waiting.size(), 2U) << "a person's write left rows";
        }
        check_search_indexes(library);
        EXPECT_EQ(library.value("SELECT count(*) FROM episode_search WHERE episode_search MATCH "
                                "'\"lim\"'"),
                  std::to_string(kRows));
        EXPECT_EQ(library.value("SELECT count(*) FROM episode_search WHERE episode_search MATCH "
                                "'\"kil\"'"),
                  "0");
    }
}

// Feed imports write the index once 2,000 rows wait for it (ten of these shows), not at every
// show. A search, on another connection too, finds every imported row and writes nothing: it
// tries up to 400 waiting rows beside the index, and every row when more wait. Unsubscribing
// shows whose rows were written or still wait takes them out of what search finds, and a store
// whose imports left rows writes them when it closes, unless told to leave them to the imports
// that follow.
TEST(LibrarySearchIndex, FeedImportsWriteItAFewShowsAtATimeAndSearchFindsWhatWaits) {
    constexpr int kItems = 200;
    Library library;
    auto other = must(Store::open(library.path()));
    const auto waiting = [&] {
        return std::stoi(library
                             .value("SELECT (SELECT max(rowid) FROM episodes) "
                                    "- (SELECT last_rowid FROM episode_search_mark) "
                                    "+ (SELECT count(*) FROM episode_search_fresh)")
                             .value_or("0"));
    };
    // Each show's items hold a term of their own: "k{show}x".
    const auto term = [](int show) { return fmt::format("k{}x", show); };
    std::vector<std::string> shows;
    const auto import = [&](Store& store) {
        const int show = static_cast<int>(shows.size());
        std::vector<feed::FeedEpisode> items;
        for (int i = 0; i < kItems; ++i)
            items.push_back(testing::item(fmt::format("{}{}", term(show), i)));
        shows.push_back(must(
            store.import_feed(fmt::format("https://example.com/feed/{}", show),
                              testing::document(fmt::format("Show {}", show), std::move(items)))));
    };
    const auto found = [&](int show) { return must(other.search_library(term(show), 500)).size(); };
    for (int show = 0; show < 12; ++show) {
        import(library.store());
        EXPECT_EQ(waiting(), (show + 1) % 10 * kItems) << "show " << show;
    }
    // 400 rows wait: tried beside the index, and left waiting.
    for (const int show : {0, 9, 10, 11})
        EXPECT_EQ(found(show), kItems) << "show " << show;
    EXPECT_EQ(waiting(), 2 * kItems);
    // 800 rows wait: every row is tried, and they are left waiting too.
    import(library.store());
    import(library.store());
    for (const int show : {13, 10, 0})
        EXPECT_EQ(found(show), kItems) << "show " << show;
    EXPECT_EQ(waiting(), 4 * kItems);
    // The same hits, in the same order, as once the rows are written (shows 1 and 10 to 13).
    const auto hits_of = [&](std::string_view query) {
        return ids_of(must(other.search_library(query, 2000)));
    };
    const Ids while_waiting = hits_of("k1");
    EXPECT_EQ(while_waiting.size(), 5u * kItems);
    EXPECT_EQ(waiting(), 4 * kItems);
    must(library.store().write_search_index());
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(hits_of("k1"), while_waiting);

    import(library.store());
    for (const std::size_t gone : {shows.size() - 1, std::size_t{0}}) {
        must(library.store().unsubscribe(shows[gone]));
        EXPECT_EQ(found(static_cast<int>(gone)), 0u) << "show " << gone;
    }
    EXPECT_EQ(found(1), kItems);
    {
        auto closing = must(Store::open(library.path()));
        import(closing);
        EXPECT_EQ(waiting(), kItems);
    }
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(library.count("episode_search_retired"), 0);
    EXPECT_EQ(found(15), kItems);
    // A batch of the window's refresh that more batches follow leaves its rows for them.
    {
        auto batch = must(Store::open(library.path()));
        import(batch);
        batch.leave_search_index_waiting();
    }
    EXPECT_EQ(waiting(), kItems);
    EXPECT_EQ(found(16), kItems);
    {
        auto last_batch = must(Store::open(library.path()));
        import(last_batch);
    }
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(found(16), kItems);
    EXPECT_EQ(found(17), kItems);
    check_search_indexes(library);
}

// Indexes made with FTS5's merge settings of an earlier build (16 segments, and FTS5's own 16 for
// the merge a write waits for) take this build's at their next write, and search as before.
TEST(LibrarySearchIndex, IndexesOfAnEarlierMergePolicyTakeTheCurrentOneAtTheirNextWrite) {
    Library library;
    add_show(library, {.id = "s1"});
    add_episode(library, {.id = "e1", .title = "alpha"});
    for (const char* index : {"episode_search", "episode_title_search"}) {
        must(library.db().execute_batch(
            fmt::format("DELETE FROM {0}_config WHERE k = 'crisismerge';"
                        "INSERT INTO {0} ({0}, rank) VALUES ('automerge', 16);",
                        index)));
    }
    const auto settings = [&] {
        return library.value(
            "SELECT group_concat(k || '=' || v, ' ') FROM ("
            "SELECT k, v FROM episode_search_config WHERE k LIKE '%merge' UNION ALL "
            "SELECT k, v FROM episode_title_search_config WHERE k LIKE '%merge' ORDER BY 1)");
    };
    ASSERT_EQ(settings(), "automerge=16 automerge=16");
    add_episode(library, {.id = "e2", .title = "alpine"});
    must(library.store().write_search_index());
    EXPECT_EQ(ids_of(must(library.store().search_library("alp", 25))), (Ids{"e2", "e1"}));
    EXPECT_EQ(settings(), "automerge=32 automerge=32 crisismerge=128 crisismerge=128");
    check_search_indexes(library);
}

// The segments both indexes hold: FTS5 numbers a segment's pages with its id above bit 37 of their
// row ids, and keeps its own records under it.
int index_segments(Library& library) {
    return std::stoi(*library.value(
        "SELECT (SELECT count(DISTINCT id >> 37) FROM episode_search_data WHERE id >> 37 > 0) + "
        "(SELECT count(DISTINCT id >> 37) FROM episode_title_search_data WHERE id >> 37 > 0)"));
}

// While a person writes, a background connection's writes of the indexes do none of FTS5's merges,
// and the indexes keep their merge setting for every other connection. Once a level of 32 segments
// waits, the merges go in short steps, each in a transaction of its own: a person's write that
// waits while one holds the lock goes in before the next, search finds every row after each, and
// once no merge is due the indexes hold a few segments and are sound. A background store's write of
// the index makes its merges so while a person's writes go on, none of them refused.
TEST(LibrarySearchIndex, ABackgroundWritesMergesGoInShortStepsThatAPersonsWritesGoBetween) {
    Library library;
    add_show(library, {.id = "s1"});
    add_episode(library, {.id = "mine", .title = "zulu"});
    auto background = testing::side_connection(library.path());
    background.take_write_turns(sqlite::Writer::Background);
    auto person = testing::side_connection(library.path());
    person.take_write_turns(sqlite::Writer::Person);
    std::size_t rows = 0;
    // 40 small sets of new rows, each written into the indexes by a background transaction.
    const auto write_segments = [&] {
        for (int i = 0; i < 40; ++i) {
            must(library.db().execute(fmt::format(
                "WITH RECURSIVE n(i) AS (SELECT {0} UNION ALL SELECT i + 1 FROM n WHERE i < {1}) "
                "INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url, "
                "show_notes, summary, notes_text) "
                "SELECT 'e' || i, 's1', 'e' || i, 'kilo ' || i, 'https://cdn.example.com/' || i, "
                "'', '', 'notes ' || hex(randomblob(120)) FROM n",
                rows + 1, rows + 25)));
            rows += 25;
            auto transaction =
                must(sqlite::Transaction::begin(background, sqlite::TransactionMode::Immediate));
            EXPECT_FALSE(must(library_search::update_search_index_giving_way(background)));
            must(transaction.commit());
        }
    };
    const auto person_writes = [&] {
        must(person.execute("UPDATE episodes SET played = 1 - played WHERE id = 'mine'"));
    };
    // The steps are made while a person writes: one of the person's writes waits for the lock.
    {
        auto transaction =
            must(sqlite::Transaction::begin(background, sqlite::TransactionMode::Immediate));
        std::thread write(
            [&] { must(person.execute("UPDATE episodes SET played = played WHERE id = 'mine'")); });
        while (!background.people_wait_to_write())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        must(transaction.commit());
        write.join();
    }
    write_segments();
    EXPECT_GE(index_segments(library), 2 * 40);
    EXPECT_TRUE(must(library_search::search_index_merge_is_due(library.db())));
    EXPECT_EQ(library.value("SELECT group_concat(v, ' ') FROM ("
                            "SELECT v FROM episode_search_config WHERE k = 'automerge' UNION ALL "
                            "SELECT v FROM episode_title_search_config WHERE k = 'automerge')"),
              "32 32");

    int steps = 0;
    while (must(library_search::search_index_merge_is_due(background))) {
        ASSERT_LT(steps, 500) << "the merges do not end";
        auto transaction =
            must(sqlite::Transaction::begin(background, sqlite::TransactionMode::Immediate));
        std::thread write(person_writes);
        while (!background.people_wait_to_write())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(must(library_search::merge_search_index_step(background)));
        must(transaction.commit());
        write.join();
        ++steps;
        EXPECT_EQ(library.value("SELECT played FROM episodes WHERE id = 'mine'"),
                  steps % 2 == 1 ? "1" : "0");
        EXPECT_EQ(must(library.store().search_library("kilo", 2000)).size(), rows);
    }
    EXPECT_GT(steps, 2) << "a step merged the whole level at once";
    EXPECT_FALSE(must(library_search::merge_search_index_step(background)));
    EXPECT_LE(index_segments(library), 8);
    check_search_indexes(library);

    write_segments();
    ASSERT_TRUE(must(library_search::search_index_merge_is_due(library.db())));
    std::atomic<bool> merging = true;
    std::thread merges([&] {
        const BackgroundWork work;
        auto store = must(Store::open_existing(library.path()));
        must(store.write_search_index_when_due());
        merging = false;
    });
    // A write every few milliseconds: a person's writes that followed each other without a pause
    // would keep every background write out.
    int writes = 0;
    while (merging) {
        person_writes();
        ++writes;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    merges.join();
    EXPECT_GT(writes, 0);
    EXPECT_FALSE(must(library_search::search_index_merge_is_due(library.db())));
    EXPECT_LE(index_segments(library), 12);
    check_search_indexes(library);
    EXPECT_EQ(must(library.store().search_library("kilo", 2000)).size(), rows);
    EXPECT_EQ(ids_of(must(library.store().search_library("zulu", 10))), (Ids{"mine"}));
}

// A background store's writes of the indexes and its merge steps sync the log only after their
// commits have let the write lock go, not while a person's write waiting for the lock would wait
// through the sync; the log is synced before they return all the same. A person's commit on a
// store's connection also syncs the log once it has let the lock go.
TEST(LibrarySearchIndex, ABackgroundWriteAndItsMergeStepsSyncTheLogAfterTheyLetTheLockGo) {
    testing::TempDir first;
    testing::raw_connection(first / "first.sqlite");  // the batched layer, under the watch
    // Of the calling thread's connections: the checkpoint thread's syncs are its own.
    static thread_local bool locked = false;
    std::atomic<int> syncs = 0;
    std::atomic<int> syncs_locked = 0;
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
    Library library;
    add_show(library, {.id = "s1"});
    add_episode(library, {.id = "mine", .title = "zulu"});
    must(library.store().write_search_index());
    // A reader that holds its snapshot throughout keeps the log from starting over: the first
    // commit into a log that starts over syncs its header under the lock, whatever the setting.
    auto reader = testing::side_connection(library.path());
    must(reader.execute_batch("BEGIN"));
    ASSERT_TRUE(testing::value(reader, "SELECT count(*) FROM episodes").has_value());
    auto background = testing::side_connection(library.path());
    background.take_write_turns(sqlite::Writer::Background);
    auto person = testing::side_connection(library.path());
    person.take_write_turns(sqlite::Writer::Person);
    // A person writes: one of their writes waits for the lock.
    {
        auto transaction =
            must(sqlite::Transaction::begin(background, sqlite::TransactionMode::Immediate));
        std::thread write(
            [&] { must(person.execute("UPDATE episodes SET played = played WHERE id = 'mine'")); });
        while (!background.people_wait_to_write())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        must(transaction.commit());
        write.join();
    }
    std::size_t rows = 0;
    const auto add_rows = [&](int count) {
        must(library.db().execute(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT {0} UNION ALL SELECT i + 1 FROM n WHERE i < {1}) "
            "INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url, "
            "show_notes, summary, notes_text) "
            "SELECT 'e' || i, 's1', 'e' || i, 'kilo ' || i, 'https://cdn.example.com/' || i, "
            "'', '', 'notes ' || hex(randomblob(120)) FROM n",
            rows + 1, rows + count)));
        rows += static_cast<std::size_t>(count);
    };
    {
        const BackgroundWork work;
        auto store = must(Store::open_existing(library.path()));

        add_rows(300);
        syncs = 0;
        syncs_locked = 0;
        must(store.write_search_index());
        EXPECT_FALSE(must(library_search::search_index_is_behind(library.db())));
        EXPECT_GE(syncs, 1);
        EXPECT_EQ(syncs_locked, 0);

        // A level of 32 segments and more: the store's next write merges it in steps.
        for (int i = 0; i < 40; ++i) {
            add_rows(25);
            auto transaction =
                must(sqlite::Transaction::begin(background, sqlite::TransactionMode::Immediate));
            EXPECT_FALSE(must(library_search::update_search_index_giving_way(background)));
            must(transaction.commit());
        }
        ASSERT_TRUE(must(library_search::search_index_merge_is_due(library.db())));
        syncs = 0;
        syncs_locked = 0;
        must(store.write_search_index_when_due());
        EXPECT_FALSE(must(library_search::search_index_merge_is_due(library.db())));
        EXPECT_GE(syncs, 1);
        EXPECT_EQ(syncs_locked, 0);
        check_search_indexes(library);
        EXPECT_EQ(must(library.store().search_library("kilo", 2000)).size(), rows);
    }

    syncs = 0;
    syncs_locked = 0;
    must(library.store().set_played("mine", true));
    EXPECT_GE(syncs, 1);
    EXPECT_EQ(syncs_locked, 0);
}

// The update trigger of earlier indexes, whose statements could conflict.
constexpr std::string_view kEarlierUpdateTrigger = R"sql(
DROP TRIGGER episode_search_update;
CREATE TRIGGER episode_search_update AFTER UPDATE OF title, summary, notes_text ON episodes
WHEN (old.title IS NOT new.title OR old.summary IS NOT new.summary
      OR old.notes_text IS NOT new.notes_text)
     AND old.rowid <= (SELECT last_rowid FROM episode_search_mark) BEGIN
    INSERT OR IGNORE INTO episode_search_retired (episode_rowid, title, summary, notes_text)
        SELECT old.rowid, old.title, old.summary, old.notes_text
        WHERE NOT EXISTS (SELECT 1 FROM episode_search_fresh WHERE episode_rowid = old.rowid);
    INSERT OR IGNORE INTO episode_search_fresh (episode_rowid) VALUES (new.rowid);
END;
)sql";

// Indexes made with the earlier update trigger take the current one when the library opens: feed
// imports that change a row again before the index is written (two refreshes, a feed listing an
// item twice) then go through, and search finds the last text.
TEST(LibrarySearchIndex, IndexesOfTheEarlierUpdateTriggerTakeTheCurrentOneWhenOpened) {
    Library library;
    const std::string feed = "https://example.com/feed";
    const auto titled = [](const std::string& title) {
        auto first = testing::item("a");
        first.title = title;
        auto second = testing::item("b");
        second.title = title + " too";
        return testing::document("Show", {first, second, first});
    };
    must(library.store().upsert_feed(feed, titled("alpha")));
    must(library.store().write_search_index());
    must(library.db().execute_batch(std::string(kEarlierUpdateTrigger)));
    auto store = must(Store::open(library.path()));
    EXPECT_EQ(library.value("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND "
                            "name = 'episode_search_update' AND sql LIKE '%OR IGNORE%'"),
              "0");
    for (const char* title : {"bravo", "charlie"}) {
        const auto imported = store.upsert_feed(feed, titled(title));
        ASSERT_TRUE(imported) << title << ": " << imported.error().to_string();
    }
    EXPECT_GT(library.count("episode_search_fresh"), 0);
    EXPECT_EQ(library.value("SELECT group_concat(title, ', ') FROM "
                            "(SELECT title FROM episodes ORDER BY publisher_id)"),
              "charlie, charlie too");
    for (const auto& [query, expected] : std::vector<std::pair<const char*, std::size_t>>{
             {"alpha", 0}, {"bravo", 0}, {"charlie", 2}}) {
        EXPECT_EQ(must(store.search_library(query, 25)).size(), expected) << query;
    }
    check_search_indexes(library);
}

// The indexed search must give exactly what the scan of every episode gives.
TEST(LibrarySearchIndex, AgreesWithTheScanOnRandomLibraries) {
    Library indexed;
    Library scanned;
    drop_search_index(scanned);
    const std::vector<std::string> words = {"news",        "tech", "Radio", "the",   "théâtre",
                                            "ÉTÉ",         "été",  "a",     "an",    "İstanbul",
                                            "\u212Aelvin", "ΟΔΟΣ", "οδος",  "100%",  "snake_case",
                                            "x\\y",        "NEWS", "ab",    "naïve", "tea"};
    std::mt19937 random(7);
    auto text = [&](int count) {
        std::string out;
        for (int i = 0; i < count; ++i) {
            if (i > 0) out += random() % 5 == 0 ? "\n" : " ";
            out += words[random() % words.size()];
        }
        return out;
    };
    for (int s = 0; s < 6; ++s) {
        const testing::ShowRow show{.id = "s" + std::to_string(s), .title = text(2)};
        add_show(indexed, show);
        add_show(scanned, show);
    }
    // Half the summaries are made from the notes text, as a feed import makes them, many of them
    // cut with an ellipsis; the others are texts of their own.
    std::vector<std::string> summaries;
    for (int e = 0; e < 240; ++e) {
        std::optional<std::string> date;
        if (random() % 4 != 0) date = fmt::format("2024-0{}-01", 1 + random() % 5);
        const bool made_from_notes = e % 2 == 0;
        const std::string notes = text(made_from_notes ? 10 + static_cast<int>(random() % 60) : 12);
        const testing::EpisodeRow episode{
            .id = "e" + std::to_string(e),
            .show = "s" + std::to_string(random() % 6),
            .title = text(3),
            .published_at = date,
            .summary = made_from_notes ? feed::summary::from_plain_text(notes) : text(4),
            .notes_text = notes};
        add_episode(indexed, episode);
        add_episode(scanned, episode);
        summaries.push_back(episode.summary);
    }
    // The end of a summary, its ellipsis included: one to six characters, up to the white space
    // before them.
    auto summary_end = [&] {
        const std::string& summary = summaries[random() % summaries.size()];
        std::size_t start = summary.size();
        for (std::size_t chars = 1 + random() % 6; chars > 0 && start > 0; --chars) {
            do {
                --start;
            } while (start > 0 && (static_cast<unsigned char>(summary[start]) & 0xC0) == 0x80);
        }
        const std::size_t space = summary.find_last_of(" \n", summary.size() - 1);
        if (space != std::string::npos && space >= start) start = space + 1;
        return summary.substr(start);
    };
    // The rows wait for the index for the first half of the queries, and are written into it
    // for the second.
    for (int q = 0; q < 250; ++q) {
        if (q == 125) must(indexed.store().write_search_index());
        const std::string query =
            q % 5 == 4 ? summary_end() : text(1 + static_cast<int>(random() % 3));
        const std::size_t limit = 1 + random() % 30;
        EXPECT_EQ(must(indexed.store().search_library(query, limit)),
                  must(scanned.store().search_library(query, limit)))
            << query << " limit " << limit;
    }
}

// Rows added, changed and deleted at random, the newest rows among them so that new rows take
// their row ids again, with searches between the changes: the indexed search gives what the scan
// gives after every step.
TEST(LibrarySearchIndex, AgreesWithTheScanThroughRandomChanges) {
    Library indexed;
    Library scanned;
    drop_search_index(scanned);
    const std::vector<std::string> words = {"news", "tech", "radio", "ab", "qz", "tea", "été"};
    std::mt19937 random(5);
    auto text = [&](int count) {
        std::string out;
        for (int i = 0; i < count; ++i)
            out += (i > 0 ? " " : "") + words[random() % words.size()];
        return out;
    };
    for (auto* library : {&indexed, &scanned})
        add_show(*library, {.id = "s1"});
    std::vector<std::string> ids;
    int next_id = 0;
    for (int step = 0; step < 300; ++step) {
        const auto choice = random() % 6;
        if (ids.empty() || choice < 2) {
            const testing::EpisodeRow episode{.id = "e" + std::to_string(next_id++),
                                              .title = text(2),
                                              .summary = text(2),
                                              .notes_text = text(4)};
            add_episode(indexed, episode);
            add_episode(scanned, episode);
            ids.push_back(episode.id);
        } else {
            // Deletions and changes fall on the newest rows half of the time.
            const std::size_t at = random() % 2 == 0 ? ids.size() - 1 : random() % ids.size();
            const std::string id = ids[at];
            const std::string change =
                choice == 2   ? "DELETE FROM episodes WHERE id = ?1"
                : choice == 3 ? "UPDATE episodes SET title = ?2 WHERE id = ?1"
                : choice == 4 ? "UPDATE episodes SET notes_text = ?2, summary = ?2 WHERE id = ?1"
                              : "UPDATE episodes SET published_at = '2024-01-01' WHERE id = ?1";
            const std::string replacement = text(2);
            for (auto* library : {&indexed, &scanned}) {
                if (choice == 2 || choice == 5) {
                    must(library->db().execute(change, id));
                } else {
                    must(library->db().execute(change, id, replacement));
                }
            }
            if (choice == 2) ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
        }
        // Every few steps the index takes in what waits; the searches between find some of
        // the changes in it and some waiting.
        if (step % 4 == 0) must(indexed.store().write_search_index());
        if (step % 3 == 0) {
            const std::string query = text(1);
            EXPECT_EQ(must(indexed.store().search_library(query, 40)),
                      must(scanned.store().search_library(query, 40)))
                << query << " at step " << step;
        }
    }
    check_search_indexes(indexed);
}

// Large candidate sets are put in date order by walking the date index, and sets too large to
// list are replaced by trying every episode.
TEST(LibrarySearchIndex, AgreesWithTheScanOnManyCandidates) {
    Library indexed;
    Library scanned;
    drop_search_index(scanned);
    const std::vector<std::string> words = {"common", "Rare", "tea", "news", "İtem"};
    std::mt19937 random(11);
    for (auto* library : {&indexed, &scanned}) {
        add_show(*library, {.id = "s1", .title = "News hour"});
        add_show(*library, {.id = "s2", .title = "Other"});
    }
    for (auto* library : {&indexed, &scanned}) {
        random.seed(11);
        must(library->db().execute_batch("BEGIN"));
        for (int e = 0; e < 4500; ++e) {
            const auto word = [&] { return words[random() % words.size()]; };
            std::optional<std::string> date;
            if (random() % 8 != 0) date = fmt::format("2024-{:02}-01", 1 + random() % 12);
            add_episode(*library, {.id = "e" + std::to_string(e),
                                   .show = random() % 3 == 0 ? "s1" : "s2",
                                   .title = word() + " " + word(),
                                   .published_at = date,
                                   .notes_text = "common " + word() + " " + word()});
        }
        must(library->db().execute_batch("COMMIT"));
    }
    for (const char* query : {"common", "rare common", "news", "tea", "item", "nothing",
                              "common it", "tea e", "co", "a", "i", "it", "zz", "ne ra", "s e"}) {
        for (const std::size_t limit : {1, 25, 2000}) {
            EXPECT_EQ(must(indexed.store().search_library(query, limit)),
                      must(scanned.store().search_library(query, limit)))
                << query << " limit " << limit;
        }
    }
}

TEST(LibrarySearchWorker, TheLatestSearchWins) {
    Library library;
    add_show(library, {.id = "s1"});
    for (int i = 0; i < 12; ++i) {
        add_episode(library,
                    {.id = "e" + std::to_string(i), .title = "common " + std::to_string(i)});
    }
    LibrarySearchWorker worker(library.path());
    const auto first = worker.start("nothing-matches-this");
    const auto second = worker.start("common");
    EXPECT_EQ(first + 1, second);
    EXPECT_EQ(worker.generation(), second);

    std::optional<Result<std::vector<LibraryHit>>> result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!result && std::chrono::steady_clock::now() < deadline) {
        result = worker.poll();
        if (!result) std::this_thread::yield();
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(must(std::move(*result)).size(), kLiveSearchLimit);
}

// How many threads of this process are called "library-search".
std::size_t search_threads() {
    return base::testing::threads_named("library-search");
}

TEST(LibrarySearchWorker, OneNamedThreadTakesTheLatestOfManyQueries) {
    Library library;
    add_show(library, {.id = "s1"});
    for (int i = 0; i < 3; ++i) {
        add_episode(library, {.id = "e" + std::to_string(i), .title = "word" + std::to_string(i)});
    }
    std::optional<Result<std::vector<LibraryHit>>> result;
    {
        LibrarySearchWorker worker(library.path());
        EXPECT_EQ(search_threads(), 0u);
        for (int i = 0; i < 40; ++i)
            worker.start("word" + std::to_string(i % 3));
        EXPECT_EQ(worker.start("word1"), 41u);

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!result && std::chrono::steady_clock::now() < deadline) {
            result = worker.poll();
            if (!result) std::this_thread::yield();
        }
        // The thread names itself before its first search, so it is named by now.
        EXPECT_EQ(search_threads(), 1u);
        // The destructor ends the thread, also with a query just handed to it.
        worker.start("word2");
    }
    // The join returns once the thread has run to its end, but the kernel may list the exiting
    // thread under /proc/self/task a little longer, most of all on a busy machine: the count
    // falls to zero soon after rather than at once.
    const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (search_threads() != 0 && std::chrono::steady_clock::now() < gone_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(search_threads(), 0u);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(ids_of(must(std::move(*result))), (Ids{"e1"}));
}

TEST(LibrarySearchWorker, SendsTheOpenErrorWithItsGeneration) {
    testing::TempDir dir;
    auto [sender, receiver] = base::channel<LibrarySearchResult>();
    library_search_worker(std::move(sender), dir / "missing" / "library.sqlite", "query", 42);
    auto message = receiver.recv();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->generation, 42u);
    ASSERT_FALSE(message->hits.has_value());
    EXPECT_EQ(message->hits.error().contexts(),
              (std::vector<std::string>{"open podcast database"}));
}

}  // namespace
}  // namespace quillora::core
