/*
 * Exercises removing a show from a library and listing the shows that remain, using a real
 * database and real files on disk. The unsubscribe tests mostly start from a fixture that imports
 * two feeds, plants rows and files for the first show, and then calls the store. They check the
 * returned outcome, the tables, the media folder and the queued sync operations against each
 * other. The listing tests import small documents, set flags or settings by direct SQL, and
 * compare the order and fields that the store returns.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "library_support.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using testing::document;
using testing::item;
using testing::Library;
using testing::must;
using testing::write_file;
using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kFeed = "https://example.com/feed.xml";
constexpr const char* kOtherFeed = "https://other.example/feed.xml";

// A show with an episode that has a row in every table that can refer to an episode, and with
// its download files on disk; and a second show that must stay untouched.
struct Fixture {
    Library library;
    // Ids that the store assigned to the shows at kFeed and kOtherFeed; the tests compare rows
    // against them.
    std::string show;
    std::string other;
    fs::path media;

    Fixture() {
        // Comes before the imports, whose queued operations the tests count.
        library.enroll();
        auto episode = item("a");
        episode.chapters_url = "https://cdn.example.com/a.json";
        episode.transcripts = {{"https://cdn.example.com/a.vtt", "text/vtt", {}, {}}};
        auto doc = document("News", {episode, item("b")});
        // The artwork_cache row inserted below has this same URL, which ties the cached news.png
        // to the show.
        doc.image_url = "https://img.example.com/news.png";
        show = must(library.store().import_feed(kFeed, doc));
        // The other show also publishes an "a", so a removal that matched on the publisher's id
        // alone would take this episode too.
        other = must(library.store().import_feed(kOtherFeed, document("Other", {item("a")})));
        media = library.dir() / "media";
        // These are the paths that the rows below name: the finished download, the three partial
        // files and the cached artwork.
        for (const char* name : {"a.mp3", ".a.part", ".a.meta", ".a.lock", "news.png"}) {
            write_file(media / name, 3);
        }
        const std::string a = episode_id(show, "a");
        const std::string b = episode_id(show, "b");
        // Test values only: quoted into the text, which runs as one batch.
        testing::exec(
            library.db(),
            fmt::format(R"sql(
INSERT INTO queue_entries (id, episode_id, position) VALUES ('q1', '{a}', 0), ('q2', '{o}', 1);
INSERT INTO saved_episodes (episode_id) VALUES ('{a}');
INSERT INTO playback_checkpoints (episode_id, session_id, position_ms) VALUES ('{a}', 's', 5000);
INSERT INTO downloads (episode_id, status, local_path) VALUES ('{a}', 'ready', '{m}/a.mp3');
INSERT INTO downloads (episode_id, status) VALUES ('{b}', 'failed');
INSERT INTO download_partials (episode_id, part_path, metadata_path, lock_path)
    VALUES ('{b}', '{m}/.a.part', '{m}/.a.meta', '{m}/.a.lock');
INSERT INTO episode_chapters (episode_id, source, origin) VALUES ('{a}', 'feed', 'x');
INSERT INTO episode_transcripts (episode_id, url) VALUES ('{a}', 'https://cdn.example.com/a.vtt');
INSERT INTO subscription_aliases (subscription_id, feed_url) VALUES ('{s}', 'https://old.example/');
INSERT INTO subscription_settings (subscription_id, pinned) VALUES ('{s}', 1);
INSERT INTO artwork_cache (url, path) VALUES ('https://img.example.com/news.png', '{m}/news.png');
)sql",
                        fmt::arg("a", a), fmt::arg("b", b), fmt::arg("o", episode_id(other, "a")),
                        fmt::arg("m", media.native()), fmt::arg("s", show)));
    }

    // Needs both columns, since each show has an episode "a". The result is dereferenced
    // unchecked, so the episode must already be imported.
    std::string episode_id(const std::string& subscription, const std::string& publisher) {
        return *library.value(fmt::format(
            "SELECT id FROM episodes WHERE subscription_id = '{}' AND publisher_id = '{}'",
            subscription, publisher));
    }
};

TEST(Unsubscribe, RemovesTheShowWithEverythingThatHangsOnIt) {
    Fixture f;
    Store& store = f.library.store();
    const UnsubscribeOutcome outcome = must(store.unsubscribe(f.show));
    // The 2 stands for the show's episodes "a" and "b"; the empty list means that no file was left
    // undeleted.
    EXPECT_EQ(outcome, (UnsubscribeOutcome{true, 2, {}}));

    for (const char* table :
         {"saved_episodes", "playback_checkpoints", "downloads", "download_partials",
          "episode_chapter_links", "episode_chapters", "episode_transcript_links",
          "episode_transcripts", "subscription_aliases", "subscription_settings", "artwork_cache",
          "pending_file_deletions"}) {
        // The fixture plants rows here for the first show only, so each table must end up empty.
        // For pending_file_deletions that means no deletion is still waiting.
        EXPECT_EQ(f.library.count(table), 0) << table;
    }
    EXPECT_EQ(f.library.rows("SELECT id FROM subscriptions"), (Rows{{f.other}}));
    EXPECT_EQ(f.library.rows("SELECT subscription_id FROM episodes"), (Rows{{f.other}}));
    // q1 pointed at the removed show's "a" and q2 at the other show's "a", so only q2 stays.
    EXPECT_EQ(f.library.rows("SELECT id FROM queue_entries"), (Rows{{"q2"}}));
    EXPECT_EQ(f.library.rows("SELECT subscription_id FROM feed_refresh_state"), (Rows{{f.other}}));
    for (const char* name : {"a.mp3", ".a.part", ".a.meta", ".a.lock", "news.png"}) {
        EXPECT_FALSE(fs::exists(f.media / name)) << name;
    }
    // Each import's subscribe and current flag of its newest item, then the unsubscribe.
    const auto ops = must(store.pending_operations(10));
    // Two imports with two operations each, plus the unsubscribe: 2 * 2 + 1 = 5. An assertion that
    // stops the test, because back() needs a list that is not empty.
    ASSERT_EQ(ops.size(), 5u);
    // The operation names the show by its feed URL, not by the id used in this library.
    EXPECT_EQ(ops.back().kind, (sync::OpKind{sync::OpKind::Unsubscribe{kFeed}}));
    // The show keeps its entry in the sync state, as at() would throw without one; only its
    // subscribes are gone.
    EXPECT_TRUE(must(store.load_sync_state()).shows.at(kFeed).subscribes.empty());

    // Unknown now: nothing is removed and nothing recorded.
    EXPECT_EQ(must(store.unsubscribe(f.show)), (UnsubscribeOutcome{false, 0, {}}));
    EXPECT_EQ(must(store.pending_operation_count()), 5u);
}

TEST(Unsubscribe, RefusedWhileADownloadRuns) {
    Fixture f;
    // Turns the ready download of "a" into a running one; its file stays on disk and must survive
    // the refusal.
    must(
        f.library.db().execute("UPDATE downloads SET status = 'downloading', local_path = NULL "
                               "WHERE episode_id = ?1",
                               f.episode_id(f.show, "a")));
    // Ordered by id, so that the comparison after the refusal does not depend on the order in
    // which rows are stored.
    const auto before = f.library.rows("SELECT * FROM episodes ORDER BY id");
    auto refused = f.library.store().unsubscribe(f.show);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "cancel and join this feed's active downloads before unsubscribing");
    EXPECT_EQ(f.library.rows("SELECT * FROM episodes ORDER BY id"), before);
    EXPECT_EQ(f.library.count("subscriptions"), 2);
    // Two operations for each of the two imports; a refused unsubscribe must not queue a fifth.
    EXPECT_EQ(must(f.library.store().pending_operation_count()), 4u);  // the imports' only
    for (const char* name : {"a.mp3", ".a.part", ".a.meta", ".a.lock", "news.png"}) {
        EXPECT_TRUE(fs::exists(f.media / name)) << name;
    }
}

TEST(Unsubscribe, RacesWithAnImportOnAnotherConnectionBothSucceed) {
    // Both read and then write; each waits for the other's write lock instead of failing busy.
    Fixture f;
    // A second store on the same file gives the importing thread a connection of its own.
    Store other_connection = must(Store::open(f.library.path()));
    std::thread importer([&] {
        for (int i = 0; i < 20; ++i) {
            // Each round brings "a" again and one new episode, "0" to "19". Episodes missing from
            // a later document keep their rows, which the count below relies on.
            must(other_connection.import_feed(
                kOtherFeed, document("Other", {item("a"), item(std::to_string(i))})));
        }
    });
    const UnsubscribeOutcome outcome = must(f.library.store().unsubscribe(f.show));
    // The counts below are exact only once all 20 imports are in.
    importer.join();
    EXPECT_TRUE(outcome.removed);
    EXPECT_EQ(f.library.count("subscriptions"), 1);
    // The other show's "a" and its 20 numbered episodes; the two of the removed show are gone.
    EXPECT_EQ(f.library.count("episodes"), 21);
}

TEST(Unsubscribe, FilesThatCannotBeDeletedAreListedAndTriedAgain) {
    Fixture f;
    // The downloaded file's path now names a directory, which is never deleted.
    fs::remove(f.media / "a.mp3");
    fs::create_directory(f.media / "a.mp3");
    const UnsubscribeOutcome outcome = must(f.library.store().unsubscribe(f.show));
    // Built from the error code's own message, so the expected text follows the platform's
    // wording.
    const std::string failure =
        fmt::format("delete {}: {}", (f.media / "a.mp3").native(),
                    std::make_error_code(std::errc::is_a_directory).message());
    // A file that cannot be deleted does not undo the removal of the show.
    EXPECT_TRUE(outcome.removed);
    EXPECT_EQ(outcome.cleanup_failures, std::vector<std::string>{failure});
    EXPECT_EQ(f.library.rows("SELECT path FROM pending_file_deletions"),
              (Rows{{(f.media / "a.mp3").native()}}));
    // One failure does not stop the cleanup of the remaining files.
    EXPECT_FALSE(fs::exists(f.media / ".a.part"));

    // Removes the empty directory, so nothing is left at that path. The retry counts a missing
    // file as done and drops its row.
    fs::remove(f.media / "a.mp3");
    EXPECT_TRUE(must(f.library.store().retry_file_cleanup()).empty());
    EXPECT_EQ(f.library.count("pending_file_deletions"), 0);
}

TEST(Unsubscribe, AShowWithoutIdentityRecordsNothing) {
    Library library;
    // Enrolled like the fixture, where an unsubscribe does queue an operation, so the empty outbox
    // below is due to the show itself.
    library.enroll();
    testing::exec(library.db(),
                  "INSERT INTO subscriptions (id, feed_url, title) "
                  "VALUES ('s1', 'https://example.com/x', 'No identity')");
    // Removed, with 0 episodes, as the row was inserted without any.
    EXPECT_EQ(must(library.store().unsubscribe("s1")), (UnsubscribeOutcome{true, 0, {}}));
    EXPECT_EQ(library.count("sync_outbox"), 0);
}

TEST(SubscriptionList, TwoOrdersPinnedFirst) {
    Library library;
    Store& store = library.store();
    const auto add = [&](const char* url, const char* title, std::vector<feed::FeedEpisode> items) {
        return must(store.import_feed(url, document(title, std::move(items))));
    };
    const std::string old_show = add("https://a.example/f", "Bravo", {item("x", "2023-01-01")});
    const std::string new_show = add("https://b.example/f", "Delta", {item("x", "2024-06-01")});
    const std::string undated = add("https://c.example/f", "Alpha", {item("x")});
    const std::string empty = must(store.subscribe("https://d.example/f", "Charlie"));
    const std::string pinned = add("https://e.example/f", "Echo", {item("x", "2020-01-01")});
    // The explicit 0 checks that merely having a settings row does not pin a show; the remaining
    // shows have no row at all.
    must(
        library.db().execute("INSERT INTO subscription_settings (subscription_id, pinned) "
                             "VALUES (?1, 1), (?2, 0)",
                             pinned, undated));

    const auto ids = [&](SubscriptionOrder order) {
        std::vector<std::string> result;
        for (const auto& summary : must(store.list_subscriptions(order))) {
            result.push_back(summary.id);
        }
        return result;
    };
    // Echo is pinned and leads although its title sorts last; then Alpha, Bravo, Charlie, Delta.
    EXPECT_EQ(ids(SubscriptionOrder::Title),
              (std::vector<std::string>{pinned, undated, old_show, empty, new_show}));
    // Echo leads again despite the oldest date, 2020. Then come 2024-06 and 2023-01, and after
    // them the undated show and the one without episodes.
    EXPECT_EQ(ids(SubscriptionOrder::NewestEpisode),
              (std::vector<std::string>{pinned, new_show, old_show, undated, empty}));
}

// A show's newest date is that of its newest episode whether it is played or current, and its
// count is of its current unplayed episodes alone.
TEST(SubscriptionList, NewestEpisodeTakesEveryEpisodeAndCountsCurrentUnplayed) {
    Library library;
    Store& store = library.store();
    struct Case {
        const char* title;
        const char* newest_date;
        int played;
        int current;
        // The older episode always adds 1; the newer one adds another only when it is current and
        // unplayed, as in B alone, which gives 2.
        std::uint64_t unplayed;
    };
    // The older episode of each show stays current and unplayed.
    const Case cases[] = {
        {"A", "2024-03-01", 0, 0, 1},
        {"B", "2024-05-01", 0, 1, 2},
        {"C", "2024-02-01", 1, 0, 1},
        {"D", "2024-04-01", 1, 1, 1},
    };
    // The store assigns the ids, so this maps them back to the titles in the table.
    std::map<std::string, std::string> titles;
    for (const Case& c : cases) {
        const std::string url = fmt::format("https://{}.example/f", c.title);
        const std::string id = must(store.import_feed(
            url, document(c.title, {item("old", "2021-01-01"), item("new", c.newest_date)})));
        titles[id] = c.title;
        // Both episodes get their flags written outright, so the cases do not depend on what the
        // import set.
        must(library.db().execute(
            "UPDATE episodes SET current = 1, played = 0 WHERE subscription_id = ?1 "
            "AND publisher_id = 'old'",
            id));
        must(
            library.db().execute("UPDATE episodes SET played = ?2, current = ?3 "
                                 "WHERE subscription_id = ?1 AND publisher_id = 'new'",
                                 id, c.played, c.current));
    }
    std::vector<std::string> order;
    for (const auto& summary : must(store.list_subscriptions(SubscriptionOrder::NewestEpisode))) {
        order.push_back(titles.at(summary.id));
        // Always finds a case, because the titles in the map come from this same table.
        const auto& c = *std::find_if(std::begin(cases), std::end(cases),
                                      [&](const Case& each) { return order.back() == each.title; });
        EXPECT_EQ(summary.unplayed_count, c.unplayed) << c.title;
    }
    // May, April, March, February. If only current unplayed episodes gave the date, A, C and D
    // would all fall back to 2021-01-01.
    EXPECT_EQ(order, (std::vector<std::string>{"B", "D", "A", "C"}));
    // The sum over the four shows: 1 + 2 + 1 + 1.
    EXPECT_EQ(must(store.counts()).current_unplayed, 5u);
}

TEST(SubscriptionList, SummaryFields) {
    Library library;
    Store& store = library.store();
    auto doc = document(
        "News", {item("a", "2024-01-01"), item("b", "2024-01-02"), item("c", "2024-01-03")});
    doc.image_url = "https://img.example.com/news.png";
    const std::string id = must(store.import_feed(kFeed, doc));
    // Every episode current, one of them played: two current unplayed.
    testing::exec(library.db(),
                  "UPDATE episodes SET current = 1; "
                  "UPDATE episodes SET played = 1 WHERE publisher_id = 'a'");
    const fs::path art = library.dir() / "artwork" / "news.png";
    write_file(art, 100);
    must(library.db().execute("INSERT INTO artwork_cache (url, path) VALUES (?1, ?2)",
                              *doc.image_url, art.native()));
    // Subscribed without importing a document, so it has no episodes, artwork or description.
    const std::string empty = must(store.subscribe(kOtherFeed, "Other"));

    auto summaries = must(store.list_subscriptions(SubscriptionOrder::Title));
    ASSERT_EQ(summaries.size(), 2u);
    // Three current episodes less the played "a" leave 2 unplayed.
    EXPECT_EQ(summaries[0], (SubscriptionSummary{id, "News", kFeed, art, 2, false, "About the show",
                                                 "The Host"}));
    EXPECT_EQ(summaries[1],
              (SubscriptionSummary{empty, "Other", kOtherFeed, std::nullopt, 0, false, "", ""}));

    // An empty cached file is no artwork.
    write_file(art, 0);
    // The cache row is unchanged and only the file shrank, so the listing looks at the file itself
    // each time.
    EXPECT_EQ(must(store.list_subscriptions(SubscriptionOrder::Title))[0].artwork_path,
              std::nullopt);
    // A subscription alone leaves no refresh state.
    EXPECT_EQ(must(store.feed_refresh_state(empty)), std::nullopt);
}

}  // namespace
}  // namespace quillora::core
