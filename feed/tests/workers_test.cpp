#include "quillora/feed/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quillora/base/testing/http_server.hpp"

namespace quillora::feed {
namespace {

using base::testing::HttpServer;
using namespace std::chrono_literals;

std::string show_feed(const std::string& title, int episodes) {
    std::string text = "<rss><channel><title>" + title + "</title>";
    for (int i = 0; i < episodes; ++i) {
        text += "<item><title>E" + std::to_string(i) + "</title><pubDate>Mon, " +
                std::to_string(1 + i % 28) +
                " Jan 2024 10:00:00 GMT</pubDate><description>&lt;p&gt;About " + std::to_string(i) +
                "&lt;/p&gt;</description><enclosure url='/a/" + std::to_string(i) +
                ".mp3'/></item>";
    }
    return text + "</channel></rss>";
}

// /show/<title>/<episodes> serves a feed; anything else is 404.
HttpServer shows_server() {
    return HttpServer([](httplib::Server& s) {
        s.Get(R"(/show/(\w+)/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(show_feed(req.matches[1], std::stoi(req.matches[2])),
                            "application/rss+xml");
        });
    });
}

// /feed serves a feed of one episode and counts its requests.
HttpServer counting_server(std::atomic<int>& requests) {
    return HttpServer([&requests](httplib::Server& s) {
        s.Get("/feed", [&requests](const httplib::Request&, httplib::Response& res) {
            ++requests;
            res.set_content(show_feed("Any", 1), "application/rss+xml");
        });
    });
}

TEST(FeedFetchWorker, SendsOneResultPerAddressInOrder) {
    auto server = shows_server();
    auto [tx, rx] = base::channel<FeedFetchResult>();
    const std::vector<std::string> urls = {server.url("/show/First/2"), server.url("/missing"),
                                           "  " + server.url("/show/Third/1")};
    start_feed_fetch_worker(std::move(tx), urls);

    std::vector<FeedFetchResult> results;
    while (auto result = rx.recv())
        results.push_back(std::move(*result));
    ASSERT_EQ(results.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(results[i].feed_url, urls[i]);
    ASSERT_TRUE(results[0].outcome);
    EXPECT_EQ(results[0].outcome->title, "First");
    ASSERT_FALSE(results[1].outcome);
    EXPECT_EQ(results[1].outcome.error().to_string(), "feed request failed with HTTP status 404");
    EXPECT_EQ(results[1].failure, FeedFailure::NotFound);
    ASSERT_TRUE(results[2].outcome);
    EXPECT_EQ(results[2].outcome->title, "Third");
}

TEST(FeedFetchWorker, StopsWhenNobodyReceives) {
    std::atomic<int> requests = 0;
    auto server = counting_server(requests);
    auto [tx, rx] = base::channel<FeedFetchResult>();
    { auto gone = std::move(rx); }
    feed_fetch_worker(std::move(tx),
                      {server.url("/feed"), server.url("/feed"), server.url("/feed")});
    EXPECT_EQ(requests, 1);
}

TEST(FeedFetchWorker, FetchesNoFurtherThanItsBacklogAllowsAndEndsWhenItCloses) {
    std::atomic<int> requests = 0;
    auto server = counting_server(requests);
    auto [tx, rx] = base::channel<FeedFetchResult>();
    auto backlog = std::make_shared<FetchBacklog>(2);
    std::thread worker([&, tx = std::move(tx)]() mutable {
        feed_fetch_worker(std::move(tx), std::vector<std::string>(4, server.url("/feed")), backlog);
    });

    // Two fetched feeds wait: the third is not asked for until one is taken in.
    ASSERT_TRUE(rx.recv_for(30s));
    ASSERT_TRUE(rx.recv_for(30s));
    EXPECT_FALSE(rx.recv_for(100ms));
    EXPECT_EQ(requests, 2);
    backlog->take();
    ASSERT_TRUE(rx.recv_for(30s));
    EXPECT_EQ(requests, 3);

    // Closed while it waits, the fetch ends without the fourth.
    backlog->close();
    worker.join();
    EXPECT_EQ(requests, 3);
    EXPECT_FALSE(rx.recv_for(0ms));
}

// /feed serves the feed of `title` with an ETag and a Last-Modified date and answers 304 to a
// request that names either; /stale answers 304 to every request, as a broken cache may.
HttpServer validating_server(const std::string& title) {
    return HttpServer([title](httplib::Server& s) {
        s.Get("/feed", [title](const httplib::Request& req, httplib::Response& res) {
            const std::string etag = "\"" + title + "\"";
            const std::string date = "Mon, 01 Jun 2026 06:00:00 GMT";
            res.set_header("ETag", etag);
            res.set_header("Last-Modified", date);
            if (req.get_header_value("If-None-Match") == etag ||
                (!req.has_header("If-None-Match") &&
                 req.get_header_value("If-Modified-Since") == date)) {
                res.status = 304;
                return;
            }
            res.set_content(show_feed(title, 2), "application/rss+xml");
        });
        s.Get("/stale", [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
    });
}

TEST(FeedFetchWorker, AFeedUnchangedSinceItsValidatorsIsNotSentAgain) {
    auto server = validating_server("Harbour");
    const std::string date = "Mon, 01 Jun 2026 06:00:00 GMT";
    struct Case {
        const char* name;
        FeedRequest request;
        bool not_modified;
    };
    const Case cases[] = {
        {"no validators", {server.url("/feed"), std::nullopt, std::nullopt}, false},
        {"the entity tag", {server.url("/feed"), "\"Harbour\"", std::nullopt}, true},
        {"the date alone", {server.url("/feed"), std::nullopt, date}, true},
        {"another entity tag", {server.url("/feed"), "\"Older\"", date}, false},
    };
    for (const Case& c : cases) {
        auto [tx, rx] = base::channel<FeedFetchResult>();
        feed_fetch_worker(std::move(tx), std::vector<FeedRequest>{c.request});
        auto result = rx.recv();
        ASSERT_TRUE(result) << c.name;
        ASSERT_TRUE(result->outcome) << c.name << ": " << result->outcome.error().to_string();
        EXPECT_EQ(result->not_modified, c.not_modified) << c.name;
        if (c.not_modified) {
            EXPECT_TRUE(result->outcome->episodes.empty()) << c.name;
        } else {
            // A body comes with the validators to name next time.
            EXPECT_EQ(result->outcome->title, "Harbour") << c.name;
            EXPECT_EQ(result->etag, "\"Harbour\"") << c.name;
            EXPECT_EQ(result->last_modified, date) << c.name;
        }
    }
}

// What the fetch worker gives for one request.
FeedFetchResult fetch_one(FeedRequest request) {
    auto [tx, rx] = base::channel<FeedFetchResult>();
    feed_fetch_worker(std::move(tx), std::vector<FeedRequest>{std::move(request)});
    auto result = rx.recv();
    EXPECT_TRUE(result);
    return std::move(*result);
}

// Servers that send every feed whole, with no validators: a body equal to the one whose digest
// the request names is not read again, and any other body is, with its own digest.
TEST(FeedFetchWorker, ABodySentAgainWholeIsNotReadAgain) {
    auto server = shows_server();
    const std::string url = server.url("/show/Harbour/3");
    const FeedFetchResult first = fetch_one({url, std::nullopt, std::nullopt});
    ASSERT_TRUE(first.outcome) << first.outcome.error().to_string();
    EXPECT_FALSE(first.not_modified);
    ASSERT_TRUE(first.body_digest);
    EXPECT_EQ(first.body_digest->size(), 32u);
    EXPECT_EQ(first.etag, std::nullopt);

    const FeedFetchResult again = fetch_one({url, std::nullopt, std::nullopt, first.body_digest});
    ASSERT_TRUE(again.outcome) << again.outcome.error().to_string();
    EXPECT_TRUE(again.not_modified);
    EXPECT_TRUE(again.outcome->episodes.empty());
    EXPECT_EQ(again.body_digest, std::nullopt);

    // A changed feed, and the same body from another address, are read.
    for (const std::string& other :
         {server.url("/show/Harbour/4"), server.url("/show/Harbour/03")}) {
        const FeedFetchResult changed =
            fetch_one({other, std::nullopt, std::nullopt, first.body_digest});
        ASSERT_TRUE(changed.outcome) << other << ": " << changed.outcome.error().to_string();
        EXPECT_FALSE(changed.not_modified) << other;
        EXPECT_EQ(changed.outcome->title, "Harbour") << other;
        EXPECT_NE(changed.body_digest, first.body_digest) << other;
    }
}

// A library stores the digest of its last import in the form of the build that imported: one
// in the earlier form still names its body, which is then not read again; a changed body is read
// and given the digest of the current form.
TEST(FeedFetchWorker, ADigestOfTheEarlierFormStillNamesItsBody) {
    auto server = shows_server();
    const std::string url = server.url("/show/Harbour/3");
    // The server names no character set.
    const std::string earlier = earlier_body_digest(url, std::nullopt, show_feed("Harbour", 3));

    const FeedFetchResult same = fetch_one({url, std::nullopt, std::nullopt, earlier});
    ASSERT_TRUE(same.outcome) << same.outcome.error().to_string();
    EXPECT_TRUE(same.not_modified);
    EXPECT_EQ(same.body_digest, std::nullopt);

    const FeedFetchResult changed =
        fetch_one({server.url("/show/Harbour/4"), std::nullopt, std::nullopt, earlier});
    ASSERT_TRUE(changed.outcome) << changed.outcome.error().to_string();
    EXPECT_FALSE(changed.not_modified);
    ASSERT_TRUE(changed.body_digest);
    EXPECT_EQ(changed.body_digest->size(), 32u);
}

// A refresh's feeds from one host go over one connection, kept from one request to the next; a
// host that closes it after a request is reached again on a new one.
TEST(FeedFetchWorker, FeedsOfOneHostShareAConnection) {
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "kept alive" : "closed after each answer");
        std::mutex mutex;
        std::set<int> connections;
        HttpServer server([&](httplib::Server& s) {
            s.Get(R"(/show/(\w+)/(\d+))",
                  [&, kept](const httplib::Request& req, httplib::Response& res) {
                      {
                          const std::lock_guard lock(mutex);
                          connections.insert(req.remote_port);
                      }
                      if (!kept) res.set_header("Connection", "close");
                      res.set_content(show_feed(req.matches[1], std::stoi(req.matches[2])),
                                      "application/rss+xml");
                  });
        });
        auto [tx, rx] = base::channel<FeedFetchResult>();
        feed_fetch_worker(std::move(tx), std::vector<std::string>{server.url("/show/One/1"),
                                                                  server.url("/show/Two/2"),
                                                                  server.url("/show/Three/3")});
        int fetched = 0;
        while (auto result = rx.recv()) {
            ASSERT_TRUE(result->outcome) << result->outcome.error().to_string();
            ++fetched;
        }
        EXPECT_EQ(fetched, 3);
        const std::lock_guard lock(mutex);
        EXPECT_EQ(connections.size(), kept ? 1u : 3u);
    }
}

TEST(FeedFetchWorker, A304ToARequestWithoutValidatorsIsAFailure) {
    auto server = validating_server("Harbour");
    auto [tx, rx] = base::channel<FeedFetchResult>();
    feed_fetch_worker(std::move(tx), {server.url("/stale")});
    auto result = rx.recv();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->not_modified);
    ASSERT_FALSE(result->outcome);
    EXPECT_EQ(result->outcome.error().to_string(), "feed request unexpectedly returned 304");
    EXPECT_EQ(result->failure, FeedFailure::RefusedStatus);
}

TEST(FeedPreviewWorker, SendsThePreviewWithItsRequestNumber) {
    auto server = shows_server();
    auto [tx, rx] = base::channel<FeedPreviewResult>();
    start_feed_preview_worker(tx, server.url("/show/Big/25"), 7);
    start_feed_preview_worker(std::move(tx), server.url("/nothing"), 8);

    std::vector<FeedPreviewResult> results;
    while (auto result = rx.recv_for(30s))
        results.push_back(std::move(*result));
    ASSERT_EQ(results.size(), 2u);
    if (results[0].generation != 7) std::swap(results[0], results[1]);

    EXPECT_EQ(results[0].generation, 7u);
    ASSERT_TRUE(results[0].outcome) << results[0].outcome.error().to_string();
    const PreviewedFeed& previewed = *results[0].outcome;
    EXPECT_EQ(previewed.preview.title, "Big");
    EXPECT_EQ(previewed.preview.episode_count, 25u);
    EXPECT_EQ(previewed.preview.episodes.size(), 10u);
    EXPECT_EQ(previewed.preview.episodes[0].title, "E24");
    EXPECT_EQ(previewed.preview.episodes[0].summary, "About 24");
    EXPECT_EQ(previewed.document.episodes[0].title, "E0");

    EXPECT_EQ(results[1].generation, 8u);
    ASSERT_FALSE(results[1].outcome);
    EXPECT_EQ(results[1].outcome.error().to_string(), "feed request failed with HTTP status 404");
    EXPECT_EQ(results[1].failure, FeedFailure::NotFound);
}

}  // namespace
}  // namespace quillora::feed
