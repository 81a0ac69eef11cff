/*
 * Drives the store's import, refresh and subscribe calls against a fresh library in each test and
 * reads the resulting rows back with SQL. Feeds are built in memory from document and item, so
 * nothing is fetched. Operations meant for other devices appear in the outbox only after enroll(),
 * so tests that check them enrol before the first store call. Rows come back as text, with a
 * missing value shown as "NULL". Many tests import twice, because the first import of a show and
 * one onto stored rows follow different rules.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "library_support.hpp"
#include "quillora/feed/summary.hpp"

namespace quillora::core {
namespace {

using testing::document;
using testing::item;
using testing::Library;
using testing::must;
using Rows = std::vector<std::vector<std::string>>;

// Already in the form used as a show's identity, so the tests expect this one string both as
// feed_url and as the feed part of recorded operations.
constexpr const char* kFeed = "https://example.com/feed.xml";

// Sorted by publisher id, so the expected rows depend neither on the order in the feed nor on the
// ids the store generates.
Rows current_flags(Library& library) {
    return library.rows("SELECT publisher_id, current FROM episodes ORDER BY publisher_id");
}

// The publication time decides, not the place in the feed: in "three days" item c stands in the
// middle and still wins. The place only breaks ties, and an undated item ranks below a dated one
// even when it comes last.
TEST(FeedImport, FirstImportKeepsOnlyTheNewestItemCurrent) {
    const struct {
        const char* name;
        std::vector<feed::FeedEpisode> items;
        Rows current;
    } cases[] = {
        {"three days",
         {item("a", "2024-01-01T00:00:00Z"), item("c", "2024-01-03T00:00:00Z"),
          item("b", "2024-01-02T00:00:00Z")},
         {{"a", "0"}, {"b", "0"}, {"c", "1"}}},
        {"tie at the newest time: the later item",
         {item("a", "2024-01-03T00:00:00Z"), item("b", "2024-01-03T00:00:00Z"),
          item("c", "2024-01-01T00:00:00Z")},
         {{"a", "0"}, {"b", "1"}, {"c", "0"}}},
        {"no times: the last item",
         {item("a"), item("b"), item("c")},
         {{"a", "0"}, {"b", "0"}, {"c", "1"}}},
        {"an undated item after dated ones",
         {item("a", "2024-01-01T00:00:00Z"), item("b")},
         {{"a", "1"}, {"b", "0"}}},
        {"no items", {}, {}},
    };
    for (const auto& c : cases) {
        Library library;
        // Must come before the import: a library that is not enrolled records no operations, and
        // the comparison with the expected kinds below would fail.
        library.enroll();
        const std::string id = must(library.store().import_feed(kFeed, document("News", c.items)));
        EXPECT_EQ(current_flags(library), c.current) << c.name;
        EXPECT_EQ(library.value("SELECT id FROM subscriptions"), id);

        // The subscribe, then the current flag of the newest item, which another device's first
        // import of a longer feed would not set.
        std::vector<sync::OpKind> expected = {sync::OpKind{sync::OpKind::Subscribe{kFeed, "News"}}};
        // The expected flags also supply the expected operations. "three days" gives a Subscribe
        // and a SetCurrent for c; "no items" adds nothing here and leaves the Subscribe alone.
        // Archived items get no operation.
        for (const auto& row : c.current) {
            if (row[1] == "1")
                expected.push_back(sync::OpKind{sync::OpKind::SetCurrent{{kFeed, row[0]}, true}});
        }
        std::vector<sync::OpKind> kinds;
        for (const sync::Op& op : must(library.store().pending_operations(10)))
            kinds.push_back(op.kind);
        EXPECT_EQ(kinds, expected) << c.name;
        const auto refresh = must(library.store().feed_refresh_state(id));
        // Stops the case before the optional is dereferenced in the checks that follow.
        ASSERT_TRUE(refresh);
        EXPECT_TRUE(refresh->last_attempt_at);
        // A successful import stamps the attempt and the success with the same time.
        EXPECT_EQ(refresh->last_attempt_at, refresh->last_success_at);
    }
}

// Walks four episodes through a second import, each showing one rule: a vanished item, a moved
// file, a changed title and a new item. Local state is put in between the two imports so that a
// loss shows up.
TEST(FeedImport, ReimportAddsNewItemsAsCurrentAndKeepsLocalFields) {
    Library library;
    library.enroll();
    Store& store = library.store();
    auto first =
        document("News", {item("a", "2024-01-01T00:00:00Z"), item("b", "2024-01-02T00:00:00Z"),
                          item("c", "2024-01-03T00:00:00Z")});
    const std::string id = must(store.import_feed(kFeed, first));
    testing::exec(library.db(), R"sql(
UPDATE episodes SET played = 1 WHERE publisher_id = 'a';
UPDATE episodes SET measured_duration_ms = 61000 WHERE publisher_id = 'c';
UPDATE episodes SET measured_duration_ms = 59000 WHERE publisher_id = 'b';
UPDATE feed_refresh_state SET etag = '"v1"', error = 'timeout';
)sql");
    // Goes through the store rather than the SQL above so that the archiving is recorded. It is
    // the third operation expected at the end, and it checks that the re-import does not make "c"
    // current again.
    must(store.set_episode_current(
        *library.value("SELECT id FROM episodes WHERE publisher_id = 'c'"), false));
    // The generated ids are kept for comparison, because other tables refer to an episode by its
    // id: a re-import that replaced rows instead of updating them would cut those ties.
    const auto ids_before = library.rows(
        "SELECT publisher_id, id, sync_id FROM episodes "
        "WHERE publisher_id IN ('a', 'b', 'c') "
        "ORDER BY publisher_id");

    // "a" is gone from the feed, "b" moved to another file, "c" only got a new title, "d" is new.
    // Known episodes keep their flags (only "c" was current after the first import).
    auto moved = item("b", "2024-01-02T00:00:00Z");
    // A new file address makes the measured duration of the old file meaningless, so the 59000 set
    // above for "b" must become NULL. "c" keeps its address and therefore its 61000.
    moved.enclosure_url = "https://cdn.example.com/b-v2.mp3";
    auto renamed = item("c", "2024-01-03T00:00:00Z");
    renamed.title = "Renamed";
    // The returned id must be the first one: the address finds the stored show although its title
    // has changed.
    EXPECT_EQ(
        must(store.import_feed(
            kFeed, document("News (new)", {moved, renamed, item("d", "2024-01-04T00:00:00Z")}))),
        id);

    // "a" stays in the table, still played, though the feed dropped it. "d" is current because an
    // item new to a known show starts out current, whereas the first import archived all but the
    // newest.
    EXPECT_EQ(library.rows("SELECT publisher_id, title, played, current, measured_duration_ms, "
                           "enclosure_url FROM episodes ORDER BY publisher_id"),
              (Rows{{"a", "Episode a", "1", "0", "NULL", "https://cdn.example.com/a.mp3"},
                    {"b", "Episode b", "0", "0", "NULL", "https://cdn.example.com/b-v2.mp3"},
                    {"c", "Renamed", "0", "0", "61000", "https://cdn.example.com/c.mp3"},
                    {"d", "Episode d", "0", "1", "NULL", "https://cdn.example.com/d.mp3"}}));
    EXPECT_EQ(library.rows("SELECT publisher_id, id, sync_id FROM episodes "
                           "WHERE publisher_id IN ('a', 'b', 'c') ORDER BY publisher_id"),
              ids_before);
    // An episode's identity is the feed's identity, the separator 0x1e and the publisher id. The
    // separator stands in a literal of its own because "d" is a hex digit: written as "\x1ed" it
    // would become part of the escape.
    EXPECT_EQ(library.value("SELECT sync_id FROM episodes WHERE publisher_id = 'd'"),
              std::string(kFeed) + "\x1e" + "d");
    EXPECT_EQ(library.value("SELECT title FROM subscriptions"), "News (new)");
    // The imports recorded the show and the episodes they made current, "c" its archiving.
    std::vector<sync::OpKind> kinds;
    for (const sync::Op& op : must(store.pending_operations(10)))
        kinds.push_back(op.kind);
    using K = sync::OpKind;
    // The new show title and the changes to "b" leave no operation. The Subscribe keeps the title
    // it was recorded with, "News", and the two flags for "c" stay in the order they happened.
    EXPECT_EQ(kinds,
              (std::vector<K>{K{K::Subscribe{kFeed, "News"}}, K{K::SetCurrent{{kFeed, "c"}, true}},
                              K{K::SetCurrent{{kFeed, "c"}, false}},
                              K{K::SetCurrent{{kFeed, "d"}, true}}}));
    const auto refresh = *must(store.feed_refresh_state(id));
    // import_feed is given no validators, so the stored etag survives, while the success clears
    // the earlier error.
    EXPECT_EQ(refresh.etag, "\"v1\"");
    EXPECT_EQ(refresh.error, std::nullopt);
}

TEST(FeedImport, EpisodeFieldsAreStoredWithTheirDerivedTexts) {
    Library library;
    auto episode = item("p1", "2024-05-01T10:00:00Z");
    // Two paragraphs and a link show how the texts differ: tags go and the link's words stay in
    // both, but the paragraph break is a newline in notes_text and a space in the summary.
    episode.show_notes = "<p>First <a href=\"https://x.example\">link</a> text.</p><p>Second.</p>";
    // Without a duration in the feed the column has to be NULL, not zero.
    episode.duration_ms.reset();
    episode.image_url = "HTTPS://IMG.Example.com/ep.png#frag";
    auto doc = document("Show", {episode});
    doc.image_url = "https://img.example.com/show.png";
    must(library.store().import_feed(kFeed, doc));
    EXPECT_EQ(library.rows("SELECT title, duration_ms, published_at, artwork_url, summary, "
                           "notes_text FROM episodes"),
              (Rows{{"Episode p1", "NULL", "2024-05-01T10:00:00Z", "https://img.example.com/ep.png",
                     "First link text. Second.", "First link text.\nSecond."}}));
    EXPECT_EQ(library.rows("SELECT feed_url, title, artwork_url, description, author, sync_id "
                           "FROM subscriptions"),
              (Rows{{kFeed, "Show", "https://img.example.com/show.png", "About the show",
                     "The Host", kFeed}}));
}

TEST(FeedImport, OtherSpellingsOfASubscribedAddressLandOnTheStoredRow) {
    const struct {
        const char* subscribed;
        const char* fetched;
    } cases[] = {
        {"https://example.com/feed", "https://example.com/feed/"},
        {"https://example.com/feed/", "https://example.com/feed"},
        {"https://EXAMPLE.com/feed", "https://EXAMPLE.com/feed"},
        {"https://EXAMPLE.com/feed", "https://example.com/feed#top"},
    };
    for (const auto& c : cases) {
        Library library;
        library.enroll();
        Store& store = library.store();
        // The subscription comes first, so the import meets a show that has a row but no episodes
        // yet.
        const std::string id = must(store.subscribe(c.subscribed, "Subscribed title"));
        EXPECT_EQ(must(store.import_feed(c.fetched, document("Feed title", {item("a")}))), id)
            << c.fetched;
        // The stored address stays as the user entered it, the title follows the feed, and the
        // identity is the normalised form.
        EXPECT_EQ(library.rows("SELECT feed_url, title, sync_id FROM subscriptions"),
                  (Rows{{c.subscribed, "Feed title", "https://example.com/feed"}}));
        // The show was new to the library only once: one Subscribe, with the subscribed title;
        // then the current flag of the first import's newest item.
        const auto ops = must(store.pending_operations(10));
        // Asserted so that the indexing below cannot run past the end when fewer operations were
        // recorded.
        ASSERT_EQ(ops.size(), 2u);
        EXPECT_EQ(ops[0].kind, (sync::OpKind{sync::OpKind::Subscribe{"https://example.com/feed",
                                                                     "Subscribed title"}}));
        EXPECT_EQ(
            ops[1].kind,
            (sync::OpKind{sync::OpKind::SetCurrent{{"https://example.com/feed", "a"}, true}}));
        // A show added by subscribe has no episodes: its first import archives the back catalogue.
        EXPECT_EQ(current_flags(library), (Rows{{"a", "1"}}));
    }
}

// An identity may belong to one row only. The test places the identities an import would hand out
// on other rows beforehand, and looks at both outcomes: a show is matched by it, an episode goes
// without.
TEST(FeedImport, IdentitiesHeldElsewhereAreLeftUnassigned) {
    Library library;
    Store& store = library.store();
    // Another show already holds the identity of this address, and an episode identity too.
    testing::exec(library.db(), R"sql(
INSERT INTO subscriptions (id, feed_url, title, sync_id)
    VALUES ('old', 'https://old.example/x', 'Old', 'https://example.com/feed');
INSERT INTO subscriptions (id, feed_url, title, sync_id)
    VALUES ('keeper', 'https://keeper.example/x', 'Keeper', NULL);
INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url, sync_id)
    VALUES ('e0', 'keeper', 'zz', 'Held', 'https://cdn/0.mp3', 'https://new.example/feed' || char(30) || 'b');
)sql");
    // The identity row's address wins: the import updates that show.
    EXPECT_EQ(must(store.import_feed("https://example.com/feed", document("T", {item("a")}))),
              "old");
    EXPECT_EQ(library.value("SELECT count(*) FROM subscriptions"), "2");

    const std::string id = must(
        store.import_feed("https://new.example/feed", document("New", {item("a"), item("b")})));
    // The identity of "b" would be the new feed's address, character 30 and "b", which episode e0
    // of the other show already has. So "b" is stored with a NULL sync_id, while "a" gets its own.
    // The import succeeds all the same.
    EXPECT_EQ(library.rows("SELECT publisher_id, sync_id IS NULL FROM episodes "
                           "WHERE subscription_id = '" +
                           id + "' ORDER BY publisher_id"),
              (Rows{{"a", "0"}, {"b", "1"}}));
}

// A refresh makes an item's summary and notes text again when its notes changed, from the last
// copy of an item the feed lists twice, and leaves them when they did not.
TEST(FeedImport, TheDerivedTextsFollowTheNotesOfEachRefresh) {
    Library library;
    // The rounds build on each other in one library. In the fourth only the first copy differs
    // from the stored notes, in the fifth only the last one does, so comparing the wrong copy
    // would give the wrong texts in either.
    const std::vector<std::pair<std::vector<const char*>, Rows>> refreshes = {
        {{"<p>One.</p><p>Two.</p>"}, {{"One. Two.", "One.\nTwo."}}},
        {{"<p>One.</p><p>Two.</p>"}, {{"One. Two.", "One.\nTwo."}}},
        {{"<p>Three.</p>"}, {{"Three.", "Three."}}},
        {{"<p>Four.</p>", "<p>Three.</p>"}, {{"Three.", "Three."}}},
        {{"<p>Three.</p>", "<p>Five.</p>"}, {{"Five.", "Five."}}},
    };
    for (const auto& [copies, texts] : refreshes) {
        std::vector<feed::FeedEpisode> items;
        for (const char* notes : copies) {
            items.push_back(item("p1", "2024-05-01T10:00:00Z"));
            items.back().show_notes = notes;
        }
        must(library.store().import_feed(kFeed, document("Show", items)));
        // The query has no filter, so it also checks that two copies still make a single row.
        EXPECT_EQ(library.rows("SELECT summary, notes_text FROM episodes"), texts) << copies[0];
    }
}

// A re-import writes, of a stored item, just the fields the feed changed: the columns it leaves
// out are not written at all (an update trigger on each column tells), the indexes over them are
// not touched, and the search index is told of the row only when its title or notes changed. The
// row ends as an update of every field would leave it: the feed's values, the summary and text of
// new notes, the measured duration gone with the old address, the local fields kept.
TEST(FeedImport, AReimportWritesJustTheFieldsThatChanged) {
    // sync_id, played and current are watched although no case expects them, so an import that
    // writes them, even with their old values, fails the comparison.
    constexpr const char* kWritten[] = {"title",        "enclosure_url",        "duration_ms",
                                        "published_at", "show_notes",           "artwork_url",
                                        "summary",      "notes_text",           "sync_id",
                                        "played",       "measured_duration_ms", "current"};
    // Builds a fresh item each time, so changing one copy leaves the baseline alone. It carries
    // artwork so that "the artwork gone" has something to remove.
    const auto original = [] {
        auto a = item("a", "2024-01-01T00:00:00Z");
        a.image_url = "https://img.example.com/a.jpg";
        return a;
    };
    const struct {
        const char* name;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*change)(feed::FeedEpisode&);
        // Includes the columns that follow from a change: new notes also write summary and
        // notes_text, and a new enclosure also writes measured_duration_ms.
        std::vector<std::string> written;
    } cases[] = {
        {"nothing", [](feed::FeedEpisode&) {}, {}},
        {"the title", [](feed::FeedEpisode& a) { a.title = "Renamed"; }, {"title"}},
        {"the enclosure",
         [](feed::FeedEpisode& a) { a.enclosure_url = "https://track.example.com/a.mp3"; },
         {"enclosure_url", "measured_duration_ms"}},
        {"the duration", [](feed::FeedEpisode& a) { a.duration_ms = 61000; }, {"duration_ms"}},
        {"the duration gone", [](feed::FeedEpisode& a) { a.duration_ms.reset(); }, {"duration_ms"}},
        {"the publication time",
         [](feed::FeedEpisode& a) { a.published_at = "2024-02-01T00:00:00Z"; },
         {"published_at"}},
        {"the notes",
         [](feed::FeedEpisode& a) { a.show_notes = "<p>New.</p><p>Notes.</p>"; },
         {"show_notes", "summary", "notes_text"}},
        {"the artwork",
         [](feed::FeedEpisode& a) { a.image_url = "https://img.example.com/b.jpg"; },
         {"artwork_url"}},
        {"the artwork gone", [](feed::FeedEpisode& a) { a.image_url.reset(); }, {"artwork_url"}},
        {"every field",
         [](feed::FeedEpisode& a) {
             a.title = "Renamed";
             a.enclosure_url = "https://track.example.com/a.mp3";
             a.duration_ms = 61000;
             a.published_at = "2024-02-01T00:00:00Z";
             a.show_notes = "<p>New.</p>";
             a.image_url = "https://img.example.com/b.jpg";
         },
         {"title", "enclosure_url", "measured_duration_ms", "duration_ms", "published_at",
          "show_notes", "summary", "notes_text", "artwork_url"}},
    };
    // Left open at the end so that a quoted publisher id can be appended. The order of the columns
    // matters: index 9 is sync_id and index 11 is current in the expected row further down.
    const std::string row_sql =
        "SELECT title, enclosure_url, duration_ms, published_at, show_notes, artwork_url, "
        "summary, notes_text, measured_duration_ms, sync_id, played, current FROM episodes "
        "WHERE publisher_id = ";
    for (const auto& c : cases) {
        Library library;
        library.enroll();
        Store& store = library.store();
        must(store.import_feed(kFeed, document("News", {original(), item("b")})));
        // Runs before the triggers exist, so neither this UPDATE nor the first import leaves
        // entries in the log. Both values are local state that the import has to clear or keep.
        testing::exec(library.db(), R"sql(
UPDATE episodes SET measured_duration_ms = 59000, played = 1 WHERE publisher_id = 'a';
CREATE TABLE written (publisher_id TEXT, column_name TEXT);
)sql");
        // SQLite fires an UPDATE OF trigger when the statement names the column, even if the value
        // stays the same. The log therefore tells a column left out from one rewritten with an
        // equal value, which comparing rows cannot do.
        for (const char* column : kWritten) {
            testing::exec(library.db(),
                          std::string("CREATE TRIGGER written_") + column + " AFTER UPDATE OF " +
                              column + " ON episodes BEGIN INSERT INTO " +
                              "written VALUES (new.publisher_id, '" + column + "'); END;");
        }
        // Brings the search index up to date with the first import, so that the count of
        // episode_search_fresh at the end reflects the second import alone.
        must(store.write_search_index());
        const auto b_before = library.rows(row_sql + "'b'");
        const auto a_before = library.rows(row_sql + "'a'");

        auto changed = original();
        c.change(changed);
        // upsert_feed is used instead of import_feed because it can fill in a record of what was
        // written.
        FeedImportChanges changes;
        const std::string show =
            must(store.upsert_feed(kFeed, document("News", {changed, item("b")}), &changes));

        std::vector<std::string> written;
        for (const auto& row : library.rows("SELECT publisher_id, column_name FROM written")) {
            // "b" is in the document again, unchanged, so none of its columns may be written.
            EXPECT_EQ(row[0], "a") << c.name;
            written.push_back(row[1]);
        }
        auto expected_written = c.written;
        // SQLite does not define the order in which several triggers fire, so both lists are
        // sorted. Duplicates stay in, which means a column written twice would fail as well.
        std::sort(written.begin(), written.end());
        std::sort(expected_written.begin(), expected_written.end());
        EXPECT_EQ(written, expected_written) << c.name;
        EXPECT_EQ(library.rows(row_sql + "'b'"), b_before) << c.name;

        // The expected texts come from the same summary functions applied to the changed notes:
        // "<p>New.</p><p>Notes.</p>" is reduced to plain text first, and the summary is made from
        // that.
        const std::string text = feed::summary::plain_text(changed.show_notes);
        // Writes a missing value the way library.rows shows it.
        const auto field = [](const std::optional<std::string>& value) {
            return value.value_or("NULL");
        };
        const bool moved = changed.enclosure_url != original().enclosure_url;
        // Identity and current flag are taken from the row as it was before, and played must still
        // be 1. The measured duration is NULL only in the two cases that change the enclosure;
        // otherwise it stays at 59000, also when the feed's own duration changes.
        EXPECT_EQ(library.rows(row_sql + "'a'"),
                  (Rows{{changed.title, changed.enclosure_url,
                         changed.duration_ms ? std::to_string(*changed.duration_ms) : "NULL",
                         field(changed.published_at), changed.show_notes, field(changed.image_url),
                         feed::summary::from_plain_text(text), text, moved ? "NULL" : "59000",
                         a_before[0][9], "1", a_before[0][11]}}))
            << c.name;
        // The episode is named once however many columns changed, and not at all in the case
        // "nothing".
        const std::vector<std::string> named =
            c.written.empty() ? std::vector<std::string>{}
                              : std::vector<std::string>{*library.value(
                                    "SELECT id FROM episodes WHERE publisher_id = 'a'")};
        EXPECT_EQ(changes, (FeedImportChanges{show, false, {}, named})) << c.name;
        // A new enclosure, duration, time or artwork must leave the search index alone, since
        // title and notes are what it is told about.
        const bool text_changed =
            changed.title != original().title || changed.show_notes != original().show_notes;
        EXPECT_EQ(library.count("episode_search_fresh"), text_changed ? 1 : 0) << c.name;
    }
}

// An item listed twice lands on one row with the values of its last copy, on a first import and
// on a re-import, and the library search finds what the rows hold.
TEST(FeedImport, AnItemListedTwiceTakesItsLastCopy) {
    Library library;
    Store& store = library.store();
    auto early = item("a", "2024-01-01T00:00:00Z");
    early.title = "Early title";
    auto late = item("a", "2024-01-01T00:00:00Z");
    late.title = "Late title";
    // The copies of "a" stand apart with "b" between them, so handling only neighbouring
    // duplicates would not be enough.
    const std::string id =
        must(store.import_feed(kFeed, document("News", {early, item("b"), late})));
    const Rows expected = {{"a", "Late title"}, {"b", "Episode b"}};
    EXPECT_EQ(library.rows("SELECT publisher_id, title FROM episodes ORDER BY publisher_id"),
              expected);
    const auto ids = library.rows("SELECT publisher_id, id FROM episodes ORDER BY publisher_id");

    // The second document turns the copies of "a" round, so its title goes back to "Early title",
    // and it lists the renamed "b" twice with the same values.
    auto renamed = item("b");
    renamed.title = "Renamed b";
    EXPECT_EQ(must(store.import_feed(kFeed, document("News", {late, renamed, early, renamed}))),
              id);
    EXPECT_EQ(library.rows("SELECT publisher_id, title FROM episodes ORDER BY publisher_id"),
              (Rows{{"a", "Early title"}, {"b", "Renamed b"}}));
    // Repeated copies update the row they find, so the generated ids survive.
    EXPECT_EQ(library.rows("SELECT publisher_id, id FROM episodes ORDER BY publisher_id"), ids);
    // "late" finds nothing because the title that held it has been replaced, which shows that old
    // words leave the search. "renamed" finds one episode although the feed listed it twice.
    for (const auto& [query, found] : std::vector<std::pair<const char*, std::size_t>>{
             {"early", 1}, {"late", 0}, {"renamed", 1}}) {
        EXPECT_EQ(must(store.search_library(query, 10)).size(), found) << query;
    }
}

// An import names the show and the episodes it added or changed, each once, and the window's
// listing rows of just those episodes can be read again.
TEST(FeedImport, AnImportNamesWhatItWrote) {
    Library library;
    Store& store = library.store();
    // Turns publisher ids into the generated row ids, so it can only be called after the import
    // that creates them. An unknown one becomes an empty string, which makes the comparison fail
    // rather than the test crash.
    const auto ids_of = [&](const std::vector<const char*>& publisher_ids) {
        std::vector<std::string> ids;
        for (const char* publisher_id : publisher_ids) {
            ids.push_back(library
                              .value(std::string("SELECT id FROM episodes WHERE publisher_id = '") +
                                     publisher_id + "'")
                              .value_or(""));
        }
        return ids;
    };

    FeedImportChanges first;
    // The second copy of "a" differs from the first within one document. The row is still new to
    // the library, so it is reported once as added and not as changed as well.
    auto renamed_a = item("a", "2024-01-01T00:00:00Z");
    renamed_a.title = "Renamed a";
    const std::string show =
        must(store.upsert_feed(kFeed,
                               document("News", {item("a", "2024-01-01T00:00:00Z"),
                                                 item("b", "2024-02-01T00:00:00Z"), renamed_a}),
                               &first));
    // The flag is true only here, where the import creates the show; the imports onto the existing
    // show expect false.
    EXPECT_EQ(first, (FeedImportChanges{show, true, ids_of({"a", "b"}), {}}));

    struct Case {
        const char* name;
        std::vector<feed::FeedEpisode> items;
        std::vector<const char*> added;
        std::vector<const char*> changed;
    };
    auto renamed_b = item("b", "2024-02-01T00:00:00Z");
    renamed_b.title = "Renamed b";
    // The cases run in order on one library, each starting from what the one before left. "nothing
    // new" holds because the first import already stored "Renamed a", and in "an item gone" the
    // missing "b" and "c" count as neither changed nor added.
    const std::vector<Case> cases = {
        {"nothing new", {renamed_a, item("b", "2024-02-01T00:00:00Z")}, {}, {}},
        {"one changed, one listed twice, one new",
         {renamed_a, renamed_b, item("c", "2024-03-01T00:00:00Z"), renamed_b},
         {"c"},
         {"b"}},
        {"an item gone", {renamed_a}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeedImportChanges changes;
        // The expected show's id is passed along, as a refresh would do, and it must come back in
        // the result.
        EXPECT_EQ(
            must(store.upsert_refreshed_feed(kFeed, document("News", c.items), show, &changes)),
            (RefreshImport{RefreshImportKind::Imported, show}));
        EXPECT_EQ(changes, (FeedImportChanges{show, false, ids_of(c.added), ids_of(c.changed)}));
    }
    // A new show title changes how each of the show's episodes is listed, those the feed no
    // longer names among them: the import names every one as changed.
    FeedImportChanges renamed;
    // The document lists only "a", and with values it already has, so the three names expected
    // below can come only from the changed show title.
    must(store.upsert_refreshed_feed(kFeed, document("Renamed News", {renamed_a}), show, &renamed));
    auto named = renamed.changed_episode_ids;
    auto every = ids_of({"a", "b", "c"});
    // The order in which changed episodes are named is not part of what is checked, so both lists
    // are sorted.
    std::sort(named.begin(), named.end());
    std::sort(every.begin(), every.end());
    EXPECT_EQ(named, every);
    EXPECT_TRUE(renamed.added_episode_ids.empty());

    // The listing rows of a set of episodes are those of the whole listing, in its order;
    // unknown ids are left out.
    const auto all = must(store.episode_listing());
    // Needed before all[2] is read.
    ASSERT_EQ(all.size(), 3u);
    // Asked for in the order last, unknown, first, the rows come back as first, last.
    EXPECT_EQ(must(store.episode_listing_of({all[2].id, "no-such-episode", all[0].id})),
              (std::vector<EpisodeListing>{all[0], all[2]}));
    EXPECT_TRUE(must(store.episode_listing_of({})).empty());

    // A failed import leaves the record as it was.
    FeedImportChanges untouched{"kept", false, {"x"}, {}};
    auto bad = item("d");
    // An address that is neither HTTP nor HTTPS makes the whole import fail.
    bad.image_url = "ftp://img.example.com/d.png";
    EXPECT_FALSE(store.upsert_refreshed_feed(kFeed, document("News", {bad}), show, &untouched));
    EXPECT_EQ(untouched, (FeedImportChanges{"kept", false, {"x"}, {}}));
}

// Places the bad item last, behind good ones, so an import that wrote items as it went and stopped
// at the error would leave rows behind. This is tried on an empty library and again on a show with
// stored episodes.
TEST(FeedImport, AFailureAtTheLastItemWritesNothing) {
    Library library;
    library.enroll();
    Store& store = library.store();
    std::vector<feed::FeedEpisode> items = {item("a"), item("b"), item("c")};
    items.back().image_url = "ftp://img.example.com/c.png";

    auto failed = store.import_feed(kFeed, document("News", items));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "only HTTP and HTTPS feed/media URLs are supported");
    // The last entry is a table name with a condition, counted like the others; it checks that no
    // sync state was stored either.
    for (const char* table : {"subscriptions", "episodes", "feed_refresh_state", "sync_outbox",
                              "sync_meta WHERE key = 'state'"}) {
        EXPECT_EQ(library.count(table), 0) << table;
    }

    // The same on a re-import: the show and its episodes stay as they were.
    items.back().image_url.reset();
    const std::string id = must(store.import_feed(kFeed, document("News", items)));
    const auto before = library.rows("SELECT * FROM episodes ORDER BY publisher_id");
    // Taken after the successful import, so an advance of the sync state by the failed one would
    // be noticed.
    const auto state_before = must(store.sync_meta_value("state"));
    // A changed title on the first item, a new item and a new show title each give a partial
    // import something visible to leave behind. The error comes only with the last item.
    items.front().title = "Changed";
    items.push_back(item("d"));
    items.back().image_url = "https://user:pw@img.example.com/d.png";
    failed = store.import_feed(kFeed, document("Renamed", items));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "URLs with embedded credentials are not supported");
    EXPECT_EQ(library.rows("SELECT * FROM episodes ORDER BY publisher_id"), before);
    EXPECT_EQ(library.value("SELECT title FROM subscriptions WHERE id = '" + id + "'"), "News");
    EXPECT_EQ(must(store.sync_meta_value("state")), state_before);
    // Two operations from the successful import, none from the failed one.
    EXPECT_EQ(must(store.pending_operation_count()), 2u);  // the subscribe, the newest current
}

TEST(FeedImport, BadAddressesFailBeforeAnythingIsWritten) {
    Library library;
    // The third case has a good feed address and bad show artwork, so the check has to cover the
    // document's own image as well as the address it came from.
    const struct {
        const char* feed;
        std::optional<std::string> image;
        const char* error;
    } cases[] = {
        {"not a url", std::nullopt, "enter a complete HTTP or HTTPS URL"},
        {"ftp://example.com/feed", std::nullopt,
         "only HTTP and HTTPS feed/media URLs are supported"},
        {kFeed, "file:///etc/passwd", "only HTTP and HTTPS feed/media URLs are supported"},
    };
    for (const auto& c : cases) {
        auto doc = document("News", {item("a")});
        doc.image_url = c.image;
        auto result = library.store().import_feed(c.feed, doc);
        ASSERT_FALSE(result) << c.feed;
        // Only the start of the message is compared, leaving room for details after it; the full
        // text is printed on a mismatch.
        EXPECT_TRUE(result.error().to_string().starts_with(c.error)) << result.error().to_string();
    }
    // Counted once after all the cases, since they share one library and none of them may add a
    // show.
    EXPECT_EQ(library.count("subscriptions"), 0);
}

TEST(FeedImport, ARefreshDoesNotBringBackAShowRemovedMeanwhile) {
    Library library;
    library.enroll();
    Store& store = library.store();
    // Two shows are subscribed so that the expected id can be right, belong to another existing
    // show, or be gone.
    const std::string id = must(store.subscribe(kFeed, "News"));
    const std::string other = must(store.subscribe("https://other.example/feed", "Other"));
    const auto doc = document("News", {item("a")});

    // Started for this show and it is still there: the import goes ahead.
    EXPECT_EQ(must(store.upsert_refreshed_feed(kFeed, doc, id)),
              (RefreshImport{RefreshImportKind::Imported, id}));
    // Started for another show: refused.
    EXPECT_EQ(must(store.upsert_refreshed_feed(kFeed, doc, other)),
              (RefreshImport{RefreshImportKind::SubscriptionGone, {}}));

    must(store.unsubscribe(id));
    // Counted after the unsubscribe, which may record an operation of its own, so the comparison
    // below isolates what the refused refresh does.
    const auto ops_before = must(store.pending_operation_count());
    EXPECT_EQ(must(store.upsert_refreshed_feed(kFeed, doc, id)),
              (RefreshImport{RefreshImportKind::SubscriptionGone, {}}));
    EXPECT_EQ(library.rows("SELECT id FROM subscriptions"), (Rows{{other}}));
    // "a" was imported by the first call above, so zero means that it left together with its show
    // and that the late refresh did not store it again.
    EXPECT_EQ(library.count("episodes"), 0);
    EXPECT_EQ(must(store.pending_operation_count()), ops_before);

    // Without an expected show the import adds it again, as a user's new subscription would.
    EXPECT_NE(must(store.upsert_feed(kFeed, doc)), id);
}

// Run with one other episode and with more episodes than stored links and downloads, which
// finds them from their own rows rather than from the show's episodes.
TEST(FeedImport, ChapterAndTranscriptLinksFollowTheFeed) {
    for (const int others : {1, 10}) {
        SCOPED_TRACE(others);
        Library library;
        Store& store = library.store();
        auto episode = item("a");
        episode.chapters_url = "https://cdn.example.com/a.chapters.json";
        episode.show_language = "en";
        // The first offer has all its details, the second neither language nor rel, so both the
        // filled and the NULL columns are seen.
        episode.transcripts = {
            {"https://cdn.example.com/a.vtt", "text/vtt", "en", "captions"},
            {"https://cdn.example.com/a.srt", "application/srt", std::nullopt, std::nullopt}};
        std::vector<feed::FeedEpisode> plain;
        for (int n = 0; n < others; ++n)
            plain.push_back(item("b" + std::to_string(n)));
        // Puts the given version of "a" before the unchanging other episodes, so each import
        // differs from the last only in its links.
        const auto with = [&](const feed::FeedEpisode& first) {
            auto items = plain;
            items.insert(items.begin(), first);
            return document("News", items);
        };
        must(store.import_feed(kFeed, with(episode)));
        const std::string a = *library.value("SELECT id FROM episodes WHERE publisher_id = 'a'");
        EXPECT_EQ(library.rows("SELECT url FROM episode_chapter_links"),
                  (Rows{{"https://cdn.example.com/a.chapters.json"}}));
        // Positions count from 0 in the feed's order, and the show's language is stored with each
        // offer, including the one that names no language.
        EXPECT_EQ(library.rows("SELECT position, url, mime_type, language, rel, show_language "
                               "FROM episode_transcript_links ORDER BY position"),
                  (Rows{{"0", "https://cdn.example.com/a.vtt", "text/vtt", "en", "captions", "en"},
                        {"1", "https://cdn.example.com/a.srt", "application/srt", "NULL", "NULL",
                         "en"}}));

        // Cached documents of both offers and of the chapters file.
        must(library.db().execute(
            "INSERT INTO episode_transcripts (episode_id, url, transcript_json) VALUES "
            "(?1, 'https://cdn.example.com/a.vtt', '{}'), (?1, 'https://cdn.example.com/a.srt', "
            "'{}')",
            a));
        // Chapters from two sources are stored for the same episode: one row comes from the feed's
        // link, the other from the media file and has nothing to do with the feed.
        must(library.db().execute(
            "INSERT INTO episode_chapters (episode_id, source, origin, chapters_json) VALUES "
            "(?1, 'feed', 'https://cdn.example.com/a.chapters.json', '[]'), (?1, 'file', 'tag', "
            "'[]')",
            a));

        // The same offers again keep the cache.
        must(store.import_feed(kFeed, with(episode)));
        // Cached documents are kept as long as their addresses are still offered; otherwise each
        // refresh would throw away what had been fetched.
        EXPECT_EQ(library.count("episode_transcripts"), 2);
        EXPECT_EQ(library.count("episode_chapters"), 2);

        // One offer withdrawn, the chapters element dropped: their cached rows go; file chapters
        // stay.
        episode.transcripts.pop_back();
        // The item stays in the feed but has no chapters element now. That counts as a withdrawal,
        // unlike the item being absent altogether, which is tested last.
        episode.chapters_url.reset();
        must(store.import_feed(kFeed, with(episode)));
        EXPECT_EQ(library.rows("SELECT url FROM episode_transcripts"),
                  (Rows{{"https://cdn.example.com/a.vtt"}}));
        EXPECT_EQ(library.count("episode_transcript_links"), 1);
        EXPECT_EQ(library.count("episode_chapter_links"), 0);
        EXPECT_EQ(library.rows("SELECT source FROM episode_chapters"), (Rows{{"file"}}));

        // An episode missing from the document keeps its links.
        must(store.import_feed(kFeed, document("News", plain)));
        // The one link left is the a.vtt offer. A feed that no longer lists an old episode says
        // nothing about its files, so nothing is removed.
        EXPECT_EQ(library.count("episode_transcript_links"), 1);
    }
}

// Links of many episodes are written many rows per statement: every row lands, in the feed's
// order, also for an item listed twice whose second copy offers other files.
TEST(FeedImport, TheLinksOfManyEpisodesAllLand) {
    Library library;
    std::vector<feed::FeedEpisode> items;
    // Before the extra copy below this makes 150 chapter links and 300 transcript links.
    for (int n = 0; n < 150; ++n) {
        auto episode = item("p" + std::to_string(n));
        const std::string base = "https://cdn.example.com/" + std::to_string(n);
        episode.chapters_url = base + ".chapters.json";
        episode.transcripts = {{base + ".vtt", "text/vtt", "en", std::nullopt},
                               {base + ".srt", "application/srt", std::nullopt, std::nullopt}};
        items.push_back(std::move(episode));
    }
    // Copied before more items are pushed, then added at the end as the last copy of p70. It swaps
    // two offers for one and drops the chapters.
    auto again = items[70];
    again.transcripts = {{"https://cdn.example.com/other.vtt", "text/vtt", "de", std::nullopt}};
    again.chapters_url.reset();
    items.push_back(again);
    // The first round writes into an empty library, the second meets the rows already stored; both
    // must end alike.
    for (int round = 0; round < 2; ++round) {
        must(library.store().import_feed(kFeed, document("News", items)));
        // The last copy of p70 has no chapters: 150 - 1 = 149.
        EXPECT_EQ(library.count("episode_chapter_links"), 149);
        // The last copy of p70 brings one offer in place of two: 300 - 2 + 1 = 299.
        EXPECT_EQ(library.count("episode_transcript_links"), 299);
        // Publisher ids sort as text, so 'p149' comes before 'p70' and its two rows are expected
        // first.
        EXPECT_EQ(library.rows("SELECT l.position, l.url FROM episode_transcript_links l "
                               "JOIN episodes e ON e.id = l.episode_id "
                               "WHERE e.publisher_id IN ('p70', 'p149') "
                               "ORDER BY e.publisher_id, l.position"),
                  (Rows{{"0", "https://cdn.example.com/149.vtt"},
                        {"1", "https://cdn.example.com/149.srt"},
                        {"0", "https://cdn.example.com/other.vtt"}}));
        EXPECT_EQ(library.value("SELECT count(*) FROM episode_chapter_links l JOIN episodes e "
                                "ON e.id = l.episode_id WHERE e.publisher_id = 'p70'"),
                  "0");
    }
}

// A first import writes its links straight from the items; an import onto rows the show holds
// compares them with what is stored. Both leave the same rows, also for items listed more than
// once, offers without details and an empty media type.
TEST(FeedImport, AFirstImportLeavesTheLinksAnImportOntoStoredRowsLeaves) {
    // Even offers carry full details, odd ones an empty media type and neither language nor rel.
    // With two transcripts an item gets 0.vtt with details and 1.srt without.
    const auto linked = [](const std::string& id, int transcripts, bool chapters) {
        auto episode = item(id);
        episode.show_language = "en";
        for (int n = 0; n < transcripts; ++n) {
            const std::string url = "https://cdn.example.com/" + id + "/" + std::to_string(n);
            episode.transcripts.push_back(
                n % 2 ? feed::FeedTranscript{url + ".srt", "", std::nullopt, std::nullopt}
                      : feed::FeedTranscript{url + ".vtt", "text/vtt", "de", "captions"});
        }
        if (chapters) episode.chapters_url = "https://cdn.example.com/" + id + ".chapters.json";
        return episode;
    };
    // An item with no links and no show language, which should leave no link rows at all.
    auto plain = linked("b", 0, false);
    plain.show_language.reset();
    // The last copy counts for each repeated item. "a" goes from two offers with chapters to one
    // without, "d" from three to none, and "e" is listed three times and ends with one offer. "c"
    // and "f" appear once and keep what they have.
    const auto doc =
        document("News", {linked("a", 2, true), plain, linked("c", 0, true), linked("d", 3, false),
                          linked("e", 1, true), linked("a", 1, false), linked("d", 0, false),
                          linked("e", 2, true), linked("e", 1, false), linked("f", 2, true)});
    // Joins on the publisher id because the generated episode ids differ between the two
    // libraries.
    const auto links = [](Library& library) {
        return std::pair(
            library.rows("SELECT e.publisher_id, l.position, l.url, l.mime_type, l.language, "
                         "l.rel, l.show_language FROM episode_transcript_links l JOIN episodes e "
                         "ON e.id = l.episode_id ORDER BY e.publisher_id, l.position"),
            library.rows("SELECT e.publisher_id, l.url FROM episode_chapter_links l "
                         "JOIN episodes e ON e.id = l.episode_id ORDER BY e.publisher_id"));
    };

    Library first;
    must(first.store().import_feed(kFeed, doc));
    Library stored;
    // Gives the show a stored episode first, so the import after it is no longer a first one. "z"
    // has no links and therefore does not appear in the comparison.
    must(stored.store().import_feed(kFeed, document("News", {item("z")})));
    must(stored.store().import_feed(kFeed, doc));
    const auto [transcripts, chapters] = links(first);
    // Equal results alone could both be wrong in the same way, so one side is also compared with
    // literal rows below.
    EXPECT_EQ(links(stored), links(first));
    // "d" is missing because its last copy offers nothing. The second offer of "f" shows that an
    // empty media type is stored as an empty string, while an absent language or rel is NULL.
    EXPECT_EQ(
        transcripts,
        (Rows{{"a", "0", "https://cdn.example.com/a/0.vtt", "text/vtt", "de", "captions", "en"},
              {"e", "0", "https://cdn.example.com/e/0.vtt", "text/vtt", "de", "captions", "en"},
              {"f", "0", "https://cdn.example.com/f/0.vtt", "text/vtt", "de", "captions", "en"},
              {"f", "1", "https://cdn.example.com/f/1.srt", "", "NULL", "NULL", "en"}}));
    EXPECT_EQ(chapters, (Rows{{"c", "https://cdn.example.com/c.chapters.json"},
                              {"f", "https://cdn.example.com/f.chapters.json"}}));
}

TEST(FeedImport, ArtworkNoLongerNamedIsPruned) {
    Library library;
    auto doc = document("News", {item("a")});
    doc.image_url = "https://img.example.com/v1.png";
    must(library.store().import_feed(kFeed, doc));
    // The cache row is written by hand; only the row and its path matter here, and no image file
    // is needed.
    testing::exec(library.db(),
                  "INSERT INTO artwork_cache (url, path) VALUES "
                  "('https://img.example.com/v1.png', '/cache/v1.png')");
    // After this import nothing names v1.png any longer, which is what makes its cache row due for
    // removal.
    doc.image_url = "https://img.example.com/v2.png";
    must(library.store().import_feed(kFeed, doc));
    EXPECT_EQ(library.count("artwork_cache"), 0);
    // The path moves to the list of pending deletions in place of the cache row, so the file can
    // still be found and removed later.
    EXPECT_EQ(library.rows("SELECT path FROM pending_file_deletions"), (Rows{{"/cache/v1.png"}}));
}

TEST(FeedImport, TheValidatorsOfTheBodyTakenInAreKeptForTheNextRefresh) {
    Library library;
    Store& store = library.store();
    const std::string id = must(store.subscribe(kFeed, "News"));
    const auto doc = document("News", {item("a")});
    // No record of changes is wanted, so a null pointer stands in its place before the validators.
    must(store.upsert_refreshed_feed(kFeed, doc, id, nullptr,
                                     FeedValidators{"\"v1\"", "Mon, 01 Jun 2026 06:00:00 GMT"}));
    // The map is keyed by the feed's address, not by the show's id.
    EXPECT_EQ(must(store.feed_validators()),
              (std::unordered_map<std::string, FeedValidators>{
                  {kFeed, FeedValidators{"\"v1\"", "Mon, 01 Jun 2026 06:00:00 GMT"}}}));

    // A body with validators of its own replaces the pair; one that came without any (another
    // way in) leaves it.
    must(store.upsert_refreshed_feed(kFeed, doc, id, nullptr,
                                     FeedValidators{"\"v2\"", std::nullopt}));
    // import_feed takes no validators, so this is the body that came without any.
    must(store.import_feed(kFeed, doc));
    // The pair is replaced as a whole. The new body had no modification time, so the old one must
    // go too: combined with the new etag it would describe two different bodies.
    EXPECT_EQ(must(store.feed_validators()), (std::unordered_map<std::string, FeedValidators>{
                                                 {kFeed, FeedValidators{"\"v2\"", std::nullopt}}}));
    // Shows without validators are left out.
    must(store.subscribe("https://other.example/feed", "Other"));
    EXPECT_EQ(must(store.feed_validators()).size(), 1u);
}

TEST(FeedImport, AnUnchangedFeedRecordsOnlyTheRefreshsSuccess) {
    Library library;
    Store& store = library.store();
    const std::string id = must(store.subscribe(kFeed, "News"));
    must(store.upsert_refreshed_feed(kFeed, document("News", {item("a"), item("b")}), id, nullptr,
                                     FeedValidators{"\"v1\"", std::nullopt}));
    // Leaves an error behind so that there is something for the later success to clear.
    must(store.record_feed_refresh_error(id, "The feed could not be reached."));
    // Sets the last success far back, so the comparison below does not depend on two calls falling
    // at different clock readings.
    testing::exec(library.db(),
                  "UPDATE feed_refresh_state SET last_success_at = '2020-01-01T00:00:00.000Z'");
    const auto episodes = library.rows("SELECT * FROM episodes ORDER BY id");
    const auto show = library.rows("SELECT * FROM subscriptions");

    // No document is passed, yet the result is the same Imported kind an actual import gives, with
    // the show's id.
    EXPECT_EQ(must(store.note_feed_unchanged(kFeed, id)),
              (RefreshImport{RefreshImportKind::Imported, id}));
    const auto refresh = *must(store.feed_refresh_state(id));
    EXPECT_EQ(refresh.error, std::nullopt);
    // Timestamps in this form sort as text in time order. An empty optional compares less than a
    // filled one, so a missing time would fail too.
    EXPECT_GT(refresh.last_success_at, std::optional<std::string>("2020-01-01T00:00:00.000Z"));
    EXPECT_EQ(refresh.etag, "\"v1\"");
    // Whole rows are compared, so a change to any column of an episode or the show would be
    // caught.
    EXPECT_EQ(library.rows("SELECT * FROM episodes ORDER BY id"), episodes);
    EXPECT_EQ(library.rows("SELECT * FROM subscriptions"), show);

    // A show removed meanwhile, or another address, is gone for the refresh.
    EXPECT_EQ(must(store.note_feed_unchanged("https://other.example/feed", id)).kind,
              RefreshImportKind::SubscriptionGone);
    must(store.unsubscribe(id));
    EXPECT_EQ(must(store.note_feed_unchanged(kFeed, id)).kind, RefreshImportKind::SubscriptionGone);
    // Unsubscribing removed the refresh state, and the call made after it did not create it again.
    EXPECT_EQ(library.count("feed_refresh_state"), 0);
}

// Import, subscribe and unsubscribe are run without enrolling first; in an enrolled library such
// calls fill the outbox. Neither operations nor sync metadata may appear.
TEST(FeedImport, WithoutSyncNothingIsRecorded) {
    Library library;
    Store& store = library.store();
    const std::string id = must(store.import_feed(kFeed, document("News", {item("a")})));
    must(store.subscribe("https://other.example/feed", "Other"));
    must(store.unsubscribe(id));
    EXPECT_EQ(library.count("sync_outbox"), 0);
    EXPECT_EQ(library.count("sync_meta"), 0);
}

TEST(Subscribe, AddsAShowOnceAndRefusesBlankInput) {
    Library library;
    library.enroll();
    Store& store = library.store();
    // Address and title are stored with their surrounding spaces, while the identity is built from
    // the trimmed address.
    const std::string id = must(store.subscribe(" https://example.com/feed ", "  News "));
    // The same address text again returns the existing show. "Other title" is ignored, and no
    // second operation is recorded.
    EXPECT_EQ(must(store.subscribe(" https://example.com/feed ", "Other title")), id);
    EXPECT_EQ(library.rows("SELECT feed_url, title, sync_id FROM subscriptions"),
              (Rows{{" https://example.com/feed ", "  News ", "https://example.com/feed"}}));
    const auto ops = must(store.pending_operations(10));
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].kind,
              (sync::OpKind{sync::OpKind::Subscribe{"https://example.com/feed", "  News "}}));

    // Another spelling of the same identity is a second row without identity, and no operation.
    must(store.subscribe("https://example.com/feed/", "Twin"));
    // subscribe matches the address as it was given, so the trailing slash makes a new row,
    // whereas import_feed would land on the stored show. The identity is already taken, so the
    // twin's stays NULL.
    EXPECT_EQ(library.value("SELECT sync_id FROM subscriptions WHERE title = 'Twin'"),
              std::nullopt);
    EXPECT_EQ(must(store.pending_operation_count()), 1u);

    // Whitespace alone counts as empty for both fields, including the ideographic space U+3000,
    // which a check for ASCII blanks would let through.
    const struct {
        const char* url;
        const char* title;
        const char* error;
    } refused[] = {
        {"https://example.com/x", " \t\u3000", "feed URL and title must not be empty"},
        {"  ", "Title", "feed URL and title must not be empty"},
        {"ftp://example.com/x", "Title", "only HTTP and HTTPS feed/media URLs are supported"},
        {"https://u:p@example.com/x", "Title", "URLs with embedded credentials are not supported"},
    };
    for (const auto& c : refused) {
        auto result = store.subscribe(c.url, c.title);
        ASSERT_FALSE(result) << c.url;
        EXPECT_EQ(result.error().to_string(), c.error);
    }
    // The first show and its twin; none of the refused calls left a row.
    EXPECT_EQ(library.count("subscriptions"), 2);
}

}  // namespace
}  // namespace quillora::core
