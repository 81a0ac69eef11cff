#include "quillora/core/downloads/library_refresh.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "download_support.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/core/lock.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::HttpServer;
using testing::must;
using testing::rows;
using testing::TempDir;
using testing::write_text;
using Rows = std::vector<std::vector<std::string>>;

std::string feed_xml(const std::string& title, const std::vector<std::string>& items) {
    std::string xml = "<rss><channel><title>" + title + "</title>";
    for (const std::string& item : items) {
        xml += "<item><guid>" + item + "</guid><title>" + item + "</title><enclosure url='/audio/" +
               item + ".mp3' type='audio/mpeg'/></item>";
    }
    return xml + "</channel></rss>";
}

// Feeds at /feed/{name} listing the episodes "{name}-1" and "{name}-2", audio at /audio/{x}.mp3
// (except "missing"), and a feed that fails at /feed/broken.
HttpServer podcast_host() {
    return HttpServer([](httplib::Server& s) {
        s.Get(R"(/feed/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
            const std::string name = req.matches[1];
            if (name == "broken") {
                res.status = 500;
                return;
            }
            // As real hosts do: an entity tag, and 304 to a request that names it.
            const std::string etag = "\"" + name + "\"";
            res.set_header("ETag", etag);
            if (req.get_header_value("If-None-Match") == etag) {
                res.status = 304;
                return;
            }
            res.set_content(feed_xml("Show " + name, {name + "-1", name + "-2"}),
                            "application/rss+xml");
        });
        // As many podcast hosts do: every feed sent whole, with no validators at all.
        s.Get(R"(/plain/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
            const std::string name = req.matches[1];
            res.set_content(feed_xml("Show " + name, {name + "-1", name + "-2"}),
                            "application/rss+xml");
        });
        s.Get(R"(/audio/([\w-]+)\.mp3)", [](const httplib::Request& req, httplib::Response& res) {
            if (req.matches[1] == "missing") {
                res.status = 404;
                return;
            }
            res.set_content("audio of " + std::string(req.matches[1]), "audio/mpeg");
        });
    });
}

class LibraryRefresh : public ::testing::Test {
  protected:
    LibraryRefresh() {
        registry = must(LibraryRegistry::load_or_create(base_database));
        b = must(registry.create("B"));
        c = must(registry.create("C"));
    }

    Store open(const LibraryEntry& entry) { return must(Store::open(entry.path)); }
    // The test's own connection on a library's file.
    sqlite::Connection sql(const LibraryEntry& entry) {
        return testing::side_connection(entry.path);
    }

    void subscribe(const LibraryEntry& entry, const std::string& feed) {
        auto store = open(entry);
        must(store.subscribe(host.url("/feed/" + feed), "Not yet fetched"));
    }

    // Runs the worker on this thread, checks that it sent its one event and gives the failures
    // the event reports.
    std::vector<std::string> refresh(std::vector<LibraryEntry> libraries) {
        auto [sender, receiver] = base::channel<RefreshEvent>();
        refresh_worker(std::move(sender), base_database, std::move(libraries));
        auto event = receiver.try_recv();
        EXPECT_TRUE(event.has_value());
        EXPECT_TRUE(receiver.finished());
        std::vector<std::string> failures;
        missing.clear();
        if (event) {
            for (const base::Error& failure : event->failures)
                failures.push_back(failure.to_string());
            for (const LibraryOpenError& gone : event->missing)
                missing.emplace_back(gone.name, gone.path);
        }
        return failures;
    }
    // The libraries the last refresh found missing, by name and path.
    std::vector<std::pair<std::string, fs::path>> missing;

    Rows shows(const LibraryEntry& entry) {
        auto db = sql(entry);
        return rows(db, "SELECT title FROM subscriptions ORDER BY title");
    }

    Rows downloads(const LibraryEntry& entry) {
        auto db = sql(entry);
        return rows(db,
                    "SELECT e.publisher_id, d.status FROM downloads d "
                    "JOIN episodes e ON e.id = d.episode_id ORDER BY d.rowid");
    }

    HttpServer host = podcast_host();
    TempDir dir;
    fs::path base_database = dir / "quillora.sqlite";
    LibraryRegistry registry;
    LibraryEntry b;
    LibraryEntry c;
};

TEST_F(LibraryRefresh, RefreshesEveryFeedOfEachLibraryInTurn) {
    subscribe(b, "bee");
    subscribe(b, "broken");
    subscribe(c, "sea");
    const auto failures = refresh({b, c});
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(
        failures[0].starts_with("refresh library B: refresh " + host.url("/feed/broken") + ": "))
        << failures[0];
    EXPECT_EQ(shows(b), (Rows{{"Not yet fetched"}, {"Show bee"}}));
    EXPECT_EQ(shows(c), (Rows{{"Show sea"}}));
    auto db = sql(b);
    EXPECT_EQ(rows(db, "SELECT count(*) FROM episodes"), (Rows{{"2"}}));
    // The imports left their rows for the search index's next write, which the refresh made
    // when its imports were done.
    EXPECT_EQ(
        rows(db,
             "SELECT (SELECT last_rowid FROM episode_search_mark), "
             "(SELECT max(rowid) FROM episodes), (SELECT count(*) FROM episode_search_fresh)"),
        (Rows{{"2", "2", "0"}}));
}

// The feeds of every library the refresh takes go to their host over one connection, kept from
// feed to feed and from library to library; and the refresh holds nothing of the library open in
// the window: a person's write there goes through while one of the refresh's fetches waits.
TEST_F(LibraryRefresh, FeedsShareAConnectionAndTheOpenLibraryIsLeftAlone) {
    std::mutex mutex;
    std::set<int> connections;
    std::promise<void> held_asked;
    std::promise<void> written;
    std::shared_future<void> answer_held = written.get_future().share();
    HttpServer feeds([&](httplib::Server& s) {
        s.Get(R"(/feed/(\w+))", [&](const httplib::Request& req, httplib::Response& res) {
            const std::string name = req.matches[1];
            {
                const std::lock_guard lock(mutex);
                connections.insert(req.remote_port);
            }
            if (name == "held") {
                held_asked.set_value();
                // Bounded, so that a failing test cannot hang the server's shutdown.
                answer_held.wait_for(60s);
            }
            res.set_content(feed_xml("Show " + name, {name + "-1"}), "application/rss+xml");
        });
    });
    for (const auto& [entry, feed] : {std::pair{b, "bee"}, {b, "wasp"}, {c, "held"}, {c, "sea"}})
        must(open(entry).subscribe(feeds.url(std::string("/feed/") + feed), "Not yet fetched"));

    std::vector<std::string> failures;
    std::thread worker([&] {
        // As the window runs it: the refresh's stores are background work.
        const BackgroundWork background;
        failures = refresh({b, c});
    });
    const bool asked = held_asked.get_future().wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(asked);
    if (asked) {
        auto open_library = must(Store::open(base_database));
        must(open_library.subscribe("https://feeds.example.com/mine.xml", "Mine"));
    }
    written.set_value();
    worker.join();

    EXPECT_EQ(failures, std::vector<std::string>());
    EXPECT_EQ(shows(b), (Rows{{"Show bee"}, {"Show wasp"}}));
    EXPECT_EQ(shows(c), (Rows{{"Show held"}, {"Show sea"}}));
    const std::lock_guard lock(mutex);
    EXPECT_EQ(connections.size(), 1u);
}

TEST_F(LibraryRefresh, AFeedThatHasNotChangedIsNotImportedAgain) {
    subscribe(b, "bee");
    ASSERT_EQ(refresh({b}), std::vector<std::string>());
    {
        auto db = sql(b);
        EXPECT_EQ(rows(db, "SELECT etag FROM feed_refresh_state"), (Rows{{"\"bee\""}}));
        // Behind the refresh's back an episode gets another title, which an import of the
        // feed would give back.
        testing::exec(db, "UPDATE episodes SET title = 'Kept here' WHERE title = 'bee-1'");
        testing::exec(db, "UPDATE feed_refresh_state SET error = 'The feed could not be reached.'");
    }
    ASSERT_EQ(refresh({b}), std::vector<std::string>());
    auto db = sql(b);
    EXPECT_EQ(rows(db, "SELECT title FROM episodes ORDER BY title"),
              (Rows{{"Kept here"}, {"bee-2"}}));
    EXPECT_EQ(rows(db, "SELECT error IS NULL FROM feed_refresh_state"), (Rows{{"1"}}));
}

TEST_F(LibraryRefresh, ABodySentAgainWholeIsNotImportedAgainUntilItsDigestIsCleared) {
    {
        auto store = open(b);
        must(store.subscribe(host.url("/plain/bee"), "Not yet fetched"));
    }
    ASSERT_EQ(refresh({b}), std::vector<std::string>());
    // Behind the refresh's back an episode gets another title, which an import of the feed would
    // give back, and the show an error and an old time of success.
    const auto tamper = [&] {
        auto db = sql(b);
        testing::exec(db, "UPDATE episodes SET title = 'Kept here' WHERE title = 'bee-1'");
        testing::exec(db,
                      "UPDATE feed_refresh_state SET error = 'The feed could not be reached.', "
                      "last_success_at = '2020-01-01T00:00:00.000Z'");
    };
    {
        auto db = sql(b);
        EXPECT_EQ(rows(db,
                       "SELECT etag IS NULL, last_modified IS NULL, length(body_digest) "
                       "FROM feed_refresh_state"),
                  (Rows{{"1", "1", "32"}}));
    }
    tamper();
    ASSERT_EQ(refresh({b}), std::vector<std::string>());
    {
        // The same body: not imported, yet the refresh is recorded.
        auto db = sql(b);
        EXPECT_EQ(rows(db, "SELECT title FROM episodes ORDER BY title"),
                  (Rows{{"Kept here"}, {"bee-2"}}));
        EXPECT_EQ(
            rows(db, "SELECT error IS NULL, last_success_at > '2021' FROM feed_refresh_state"),
            (Rows{{"1", "1"}}));
        // What a migration that needs every feed read again does.
        testing::exec(db,
                      "UPDATE feed_refresh_state SET etag = NULL, last_modified = NULL, "
                      "body_digest = NULL");
    }
    ASSERT_EQ(refresh({b}), std::vector<std::string>());
    auto db = sql(b);
    EXPECT_EQ(rows(db, "SELECT title FROM episodes ORDER BY title"), (Rows{{"bee-1"}, {"bee-2"}}));
    EXPECT_EQ(rows(db, "SELECT length(body_digest) FROM feed_refresh_state"), (Rows{{"32"}}));
}

TEST_F(LibraryRefresh, RunsTwoPendingDownloadsPerLibrary) {
    subscribe(b, "bee");
    subscribe(c, "sea");
    refresh({b, c});
    {
        auto store = open(b);
        auto db = sql(b);
        // "missing" fails on the server; the failed row is never picked again.
        must(db.execute(
            "INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url) "
            "SELECT 'gone', id, 'missing', 'Gone', ?1 FROM subscriptions",
            host.url("/audio/missing.mp3")));
        for (const char* episode : {"gone", "bee-2", "bee-1"}) {
            const auto id = testing::value(
                db, fmt::format("SELECT id FROM episodes WHERE publisher_id = '{}'", episode));
            must(store.queue_download(id.value_or(episode)));
        }
        auto other = open(c);
        auto other_db = sql(c);
        const auto id =
            testing::value(other_db, "SELECT id FROM episodes WHERE publisher_id = 'sea-1'");
        must(other.queue_download(*id));
        must(other.mark_download_failed(*id, "earlier failure"));
    }
    // A failure recorded in its row is not reported again.
    EXPECT_EQ(refresh({b, c}), std::vector<std::string>{});
    EXPECT_EQ(downloads(b),
              (Rows{{"missing", "failed"}, {"bee-2", "ready"}, {"bee-1", "pending"}}));
    EXPECT_EQ(downloads(c), (Rows{{"sea-1", "failed"}}));
    auto db = sql(b);
    EXPECT_EQ(testing::value(db, "SELECT error FROM downloads WHERE status = 'failed'"),
              "audio server returned HTTP 404");
    const auto path = testing::value(db, "SELECT local_path FROM downloads WHERE status = 'ready'");
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(fs::path(*path).parent_path(), fs::canonical(must(registry.media_dir_for(b))));
    EXPECT_EQ(testing::read_text(*path), "audio of bee-2");
}

TEST_F(LibraryRefresh, ADownloadFailureThatNoRowShowsIsReported) {
    subscribe(b, "bee");
    refresh({b});
    {
        auto store = open(b);
        auto db = sql(b);
        must(db.execute(
            "INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url) "
            "SELECT 'gone', id, 'missing', 'Gone', ?1 FROM subscriptions",
            host.url("/audio/missing.mp3")));
        must(store.queue_download("gone"));
        testing::exec(db,
                      "CREATE TRIGGER refuse_failed BEFORE UPDATE ON downloads "
                      "WHEN NEW.status = 'failed' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    }
    EXPECT_EQ(refresh({b}), std::vector<std::string>{
                                "refresh library B: download episode gone: audio server returned "
                                "HTTP 404; also record failed download: disk full"});
    EXPECT_EQ(downloads(b), (Rows{{"missing", "downloading"}}));
}

TEST_F(LibraryRefresh, SkipsLibrariesThatCannotBeOpenedOrAreOpenElsewhere) {
    subscribe(c, "sea");
    LibraryEntry missing;
    missing.id = "broken";
    missing.name = "Broken";
    missing.path = dir / "broken-dir";
    fs::create_directories(missing.path);
    const auto failures = refresh({missing, c});
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].starts_with("refresh library Broken: ")) << failures[0];
    EXPECT_EQ(shows(c), (Rows{{"Show sea"}}));

    // Something else holds B (here this process, as a sync of it would): it is left alone, and C
    // is still refreshed.
    subscribe(b, "bee");
    subscribe(c, "other");
    {
        auto held = LibraryLock::acquire(b.path, "a sync");
        ASSERT_TRUE(held.has_value());
        // Open elsewhere is no failure.
        EXPECT_EQ(refresh({b, c}), std::vector<std::string>{});
    }
    EXPECT_EQ(shows(b), (Rows{{"Not yet fetched"}}));
    EXPECT_EQ(shows(c), (Rows{{"Show other"}, {"Show sea"}}));
}

// A library whose file is gone, or whose whole folder is, is reported by name and path, and
// nothing is made in its place: no folder, no lock file, no empty database.
TEST_F(LibraryRefresh, AMissingLibraryIsReportedAndNotMadeAgain) {
    subscribe(c, "sea");
    fs::remove(b.path);
    LibraryEntry gone;
    gone.id = "0d3f7a10-5b6c-4d2e-9f80-a1b2c3d4e5f6";
    gone.name = "Gone";
    gone.path = dir / "elsewhere" / "libraries" / (gone.id + ".sqlite");
    EXPECT_EQ(
        refresh({b, gone, c}),
        (std::vector<std::string>{
            fmt::format("refresh library B: Library \"B\" was not found at {}.", b.path.string()),
            fmt::format("refresh library Gone: Library \"Gone\" was not found at {}.",
                        gone.path.string())}));
    EXPECT_EQ(missing,
              (std::vector<std::pair<std::string, fs::path>>{{"B", b.path}, {"Gone", gone.path}}));
    EXPECT_FALSE(fs::exists(b.path));
    EXPECT_FALSE(fs::exists(b.path.string() + ".lock"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    EXPECT_EQ(shows(c), (Rows{{"Show sea"}}));
}

// A show removed while the worker fetches its feed stays removed: the server holds its answer
// until the test has unsubscribed.
TEST_F(LibraryRefresh, AShowRemovedDuringItsFetchDoesNotComeBack) {
    std::promise<void> requested;
    std::once_flag first_request;
    std::promise<void> unsubscribed;
    std::shared_future<void> answer = unsubscribed.get_future().share();
    HttpServer held([&](httplib::Server& s) {
        s.Get("/held", [&](const httplib::Request&, httplib::Response& res) {
            std::call_once(first_request, [&] { requested.set_value(); });
            // Bounded, so that a failing test cannot hang the server's shutdown.
            answer.wait_for(60s);
            res.set_content(feed_xml("Show held", {"held-1"}), "application/rss+xml");
        });
    });
    auto store = open(b);
    const std::string show = must(store.subscribe(held.url("/held"), "Held"));

    auto [sender, receiver] = base::channel<RefreshEvent>();
    std::thread worker([&, sender = std::move(sender)]() mutable {
        refresh_worker(std::move(sender), base_database, {b});
    });
    const bool asked = requested.get_future().wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(asked);
    if (asked) must(store.unsubscribe(show));
    unsubscribed.set_value();
    worker.join();
    const auto event = receiver.try_recv();
    ASSERT_TRUE(event.has_value());
    // A show removed on purpose is no failure of the refresh.
    EXPECT_TRUE(event->failures.empty());

    EXPECT_EQ(shows(b), Rows{});
    auto db = sql(b);
    EXPECT_EQ(rows(db, "SELECT count(*) FROM episodes"), (Rows{{"0"}}));
}

TEST_F(LibraryRefresh, AnUnreadableRegistryChangesNothing) {
    subscribe(b, "bee");
    write_text(registry.file_path, "{ damaged");
    const auto failures = refresh({b});
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].starts_with("refresh other libraries: parse " +
                                        registry.file_path.string() + ": "))
        << failures[0];
    EXPECT_EQ(shows(b), (Rows{{"Not yet fetched"}}));
}

}  // namespace
}  // namespace quillora::core
