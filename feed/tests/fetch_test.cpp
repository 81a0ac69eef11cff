#include "quillora/feed/fetch.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "quillora/base/hash.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/base/testing/scripted_server.hpp"
#include "quillora/base/url.hpp"
#include "quillora/feed/address.hpp"
#include "quillora/feed/user_agent.hpp"

namespace quillora::feed {
namespace {

using base::testing::Connection;
using base::testing::HttpServer;
using base::testing::raw_response;
using base::testing::RawRequest;
using base::testing::ScriptedServer;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A small valid feed; `padding` bytes of comment make it exactly as long as a test needs.
std::string feed_text(const std::string& title = "Fetched Show", std::size_t padding = 0) {
    std::string text =
        "<rss xmlns:itunes='http://www.itunes.com/dtds/podcast-1.0.dtd'><channel><title>" + title +
        "</title><itunes:new-feed-url>https://new.example/feed</itunes:new-feed-url>"
        "<item><title>One</title><enclosure url='audio/one.mp3' type='audio/mpeg'/></item>";
    if (padding > 0) text += "<!--" + std::string(padding, 'x') + "-->";
    return text + "</channel></rss>";
}

// A feed of exactly `size` bytes.
std::string feed_of_size(std::size_t size) {
    std::size_t bare = feed_text().size() + 7;  // the comment's "<!--" and "-->"
    return feed_text("Fetched Show", size - bare);
}

std::string ok_with_length(const std::string& body) {
    return raw_response(200, {"Content-Length: " + std::to_string(body.size())}, body);
}

ScriptedServer answering(std::string bytes) {
    return ScriptedServer([bytes](const RawRequest&, Connection& c) { c.send(bytes); });
}

std::string error_of(std::string_view url) {
    auto fetched = fetch(url);
    return fetched ? "(fetched)" : fetched.error().to_string();
}

// curl names how long a failed connection took ("after 0 ms"), which differs between two tries.
std::string without_elapsed_time(const std::string& error) {
    static const std::regex elapsed(R"( after \d+ ms)");
    return std::regex_replace(error, elapsed, " after some ms");
}

// /hop/N redirects to /hop/N-1 with the status of ?status= (302 by default); /hop/0 is the feed.
// /relative/... redirects with relative Locations.
HttpServer feed_server() {
    return HttpServer([](httplib::Server& s) {
        s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            int n = std::stoi(req.matches[1]);
            if (n == 0) {
                res.set_content(feed_text(), "application/rss+xml");
                return;
            }
            res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 302;
            std::string next = "/hop/" + std::to_string(n - 1);
            if (req.has_param("then")) next += "?status=" + req.get_param_value("then");
            res.set_header("Location", next);
        });
        s.Get("/relative/start", [](const httplib::Request&, httplib::Response& res) {
            res.status = 307;
            res.set_header("Location", "/relative/a/b/here");
        });
        s.Get("/relative/a/b/here", [](const httplib::Request&, httplib::Response& res) {
            res.status = 303;
            res.set_header("Location", "../../feed.xml");
        });
        s.Get("/relative/feed.xml", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(feed_text("Relative"), "application/rss+xml");
        });
        s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "ftp://files.example/feed.xml");
        });
        s.Get("/no-location",
              [](const httplib::Request&, httplib::Response& res) { res.status = 301; });
        s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            res.set_content("no feed here", "text/plain");
        });
    });
}

// The digest kept with an import is read again by later refreshes: its form never changes. Two
// XXH64 hashes of the body, seeded by the hashes (seeds 0 and 1) of the address and the charset
// with its "=" (nothing without one), each after a line break. The earlier form, which stored
// libraries hold until their next import, is the SHA-256 of the three.
TEST(Fetch, BodyDigestsKeepTheirForm) {
    const auto form = [](std::string_view named, std::string_view body) {
        return fmt::format("{:016x}{:016x}", base::xxh64(body, base::xxh64(named, 0)),
                           base::xxh64(body, base::xxh64(named, 1)));
    };
    EXPECT_EQ(body_digest("https://example.com/feed", "utf-8", "<rss/>"),
              form("https://example.com/feed\n=utf-8\n", "<rss/>"));
    EXPECT_EQ(body_digest("https://example.com/feed", std::nullopt, "<rss/>"),
              form("https://example.com/feed\n\n", "<rss/>"));
    EXPECT_EQ(body_digest("https://example.com/feed", std::nullopt, "<rss/>").size(), 32u);
    EXPECT_NE(body_digest("https://example.com/feed", "", "<rss/>"),
              body_digest("https://example.com/feed", std::nullopt, "<rss/>"));
    EXPECT_NE(body_digest("https://example.com/feed", std::nullopt, "<rss/>"),
              body_digest("https://example.com/feed", std::nullopt, "<rss />"));
    EXPECT_EQ(earlier_body_digest("https://example.com/feed", "utf-8", "<rss/>"),
              base::sha256_hex("https://example.com/feed\n=utf-8\n<rss/>"));
    EXPECT_EQ(earlier_body_digest("https://example.com/feed", std::nullopt, "<rss/>"),
              base::sha256_hex("https://example.com/feed\n\n<rss/>"));
    EXPECT_EQ(earlier_body_digest("https://example.com/feed", std::nullopt, "<rss/>").size(),
              kEarlierDigestLength);
}

TEST(Fetch, FollowsUpToFiveRedirects) {
    auto server = feed_server();
    auto five = fetch_conditional(server.url("/hop/5"), std::nullopt, std::nullopt);
    ASSERT_TRUE(five) << five.error().to_string();
    const auto& fetched = std::get<FetchedFeed>(*five);
    EXPECT_EQ(fetched.final_url, server.url("/hop/0"));
    EXPECT_EQ(fetched.document.title, "Fetched Show");
    // Relative addresses in the feed resolve against the final address.
    EXPECT_EQ(fetched.document.episodes[0].enclosure_url, server.url("/hop/audio/one.mp3"));
    EXPECT_EQ(fetched.new_feed_url, "https://new.example/feed");
    EXPECT_FALSE(fetched.permanent_redirect);

    EXPECT_EQ(error_of(server.url("/hop/6")), "feed redirects more than five times");

    auto relative = fetch_conditional(server.url("/relative/start"), std::nullopt, std::nullopt);
    ASSERT_TRUE(relative) << relative.error().to_string();
    EXPECT_EQ(std::get<FetchedFeed>(*relative).final_url, server.url("/relative/feed.xml"));
    EXPECT_EQ(std::get<FetchedFeed>(*relative).document.title, "Relative");

    EXPECT_EQ(error_of(server.url("/to-ftp")),
              "feed redirect target is not a usable http/https address: only HTTP and HTTPS "
              "feed/media URLs are supported");
    EXPECT_EQ(error_of(server.url("/no-location")), "redirect response has no Location header");
}

TEST(Fetch, PermanentRedirectOnlyWhenEveryHopIsPermanent) {
    auto server = feed_server();
    struct Case {
        std::string path;
        bool permanent;
    } cases[] = {
        {"/hop/0", false},
        {"/hop/1?status=301", true},
        {"/hop/2?status=308&then=301", true},
        {"/hop/1?status=302", false},
        {"/hop/2?status=302&then=301", false},  // a temporary first hop keeps the old address
        {"/hop/2?status=301&then=307", false},
    };
    for (const auto& c : cases) {
        auto result = fetch_conditional(server.url(c.path), std::nullopt, std::nullopt);
        ASSERT_TRUE(result) << c.path << ": " << result.error().to_string();
        EXPECT_EQ(std::get<FetchedFeed>(*result).permanent_redirect, c.permanent) << c.path;
    }
}

TEST(Fetch, FailingStatusesAreNotRetried) {
    for (int status : {300, 404, 500}) {
        ScriptedServer server([status](const RawRequest&, Connection& c) {
            c.send(raw_response(status, {"Content-Length: 4"}, "nope"));
        });
        EXPECT_EQ(error_of(server.url()),
                  "feed request failed with HTTP status " + std::to_string(status));
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(Fetch, SizeCap) {
    const std::string exact = feed_of_size(kMaxFeedDownloadBytes);
    ASSERT_EQ(exact.size(), kMaxFeedDownloadBytes);
    const std::string over = feed_of_size(kMaxFeedDownloadBytes + 1);

    auto with_length = answering(ok_with_length(exact));
    EXPECT_EQ(error_of(with_length.url()), "(fetched)");
    auto without_length = answering(raw_response(200, {}, exact));
    EXPECT_EQ(error_of(without_length.url()), "(fetched)");

    auto over_without_length = answering(raw_response(200, {}, over));
    EXPECT_EQ(error_of(over_without_length.url()), "feed exceeds the 10 MiB maximum");

    // A declared length over the cap is refused before any body byte is read: this server never
    // sends the body and would hold the connection open for a minute.
    ScriptedServer over_declared([](const RawRequest&, Connection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 10485761\r\n\r\n");
        c.wait(60s);
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(over_declared.url()), "feed exceeds the 10 MiB maximum");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(over_declared.requests().size(), 1u);
}

TEST(Fetch, CompressedBodies) {
    // A gzip bomb: a small download that decodes far beyond the cap.
    const std::string bomb = base::testing::gzip(feed_text() + std::string(11 << 20, ' '));
    auto bomb_server = answering(raw_response(
        200, {"Content-Encoding: gzip", "Content-Length: " + std::to_string(bomb.size())}, bomb));
    EXPECT_EQ(error_of(bomb_server.url()), "feed exceeds the 10 MiB maximum");

    // The cap counts decoded bytes: a body that decodes to exactly 10 MiB is read, one more byte
    // is refused.
    for (const std::uint64_t size : {kMaxFeedDownloadBytes, kMaxFeedDownloadBytes + 1}) {
        const std::string packed_feed = base::testing::gzip(feed_of_size(size));
        auto server = answering(raw_response(
            200,
            {"Content-Encoding: gzip", "Content-Length: " + std::to_string(packed_feed.size())},
            packed_feed));
        EXPECT_EQ(error_of(server.url()),
                  size == kMaxFeedDownloadBytes ? "(fetched)" : "feed exceeds the 10 MiB maximum")
            << size;
    }

    // The declared length of a compressed body counts wire bytes, not decoded ones.
    const std::string tiny = feed_text("T");
    const std::string packed = base::testing::gzip(tiny);
    ASSERT_NE(packed.size(), tiny.size());
    auto packed_server = answering(raw_response(
        200, {"Content-Encoding: gzip", "Content-Length: " + std::to_string(packed.size())},
        packed));
    EXPECT_EQ(error_of(packed_server.url()), "(fetched)");

    // A body that fails to decode twice is asked for uncompressed the third time.
    ScriptedServer broken_gzip([](const RawRequest& request, Connection& c) {
        if (request.header("accept-encoding") == "identity") {
            c.send(ok_with_length(feed_text("Plain At Last")));
        } else {
            c.send(raw_response(200, {"Content-Encoding: gzip"}, "not gzip at all"));
        }
    });
    auto fetched = fetch(broken_gzip.url());
    ASSERT_TRUE(fetched) << fetched.error().to_string();
    EXPECT_EQ(fetched->title, "Plain At Last");
    EXPECT_EQ(broken_gzip.requests().size(), 3u);
}

TEST(Fetch, ShortBodiesAreRetried) {
    const std::string body = feed_text("Second Try");
    const std::string short_answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body.substr(0, 40);

    ScriptedServer first_fails([&](const RawRequest& request, Connection& c) {
        c.send(request.index == 0 ? short_answer : ok_with_length(body));
    });
    auto fetched = fetch(first_fails.url());
    ASSERT_TRUE(fetched) << fetched.error().to_string();
    EXPECT_EQ(fetched->title, "Second Try");
    EXPECT_EQ(first_fails.requests().size(), 2u);

    auto always_short = answering(short_answer);
    EXPECT_EQ(error_of(always_short.url()),
              "read feed (10 MiB maximum): feed transfer failed after 3 attempt(s): response "
              "ended before Content-Length");
    auto requests = always_short.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].header("accept-encoding"), "identity");
}

TEST(Fetch, ConditionalRequests) {
    ScriptedServer server([](const RawRequest& request, Connection& c) {
        if (request.header("if-none-match") == "\"v1\"") {
            c.send(raw_response(304, {}, ""));
        } else {
            std::string body = feed_text();
            c.send(raw_response(200,
                                {"Content-Length: " + std::to_string(body.size()), "ETag: \"v2\"",
                                 "Last-Modified: Tue, 02 Jan 2024 10:00:00 GMT"},
                                body));
        }
    });
    auto unchanged = fetch_conditional(server.url(), "\"v1\"", "Mon, 01 Jan 2024 00:00:00 GMT");
    ASSERT_TRUE(unchanged) << unchanged.error().to_string();
    EXPECT_TRUE(std::holds_alternative<NotModified>(*unchanged));
    auto first = server.requests().at(0);
    EXPECT_EQ(first.header("if-modified-since"), "Mon, 01 Jan 2024 00:00:00 GMT");
    EXPECT_EQ(first.header("user-agent"), user_agent::app());

    auto changed = fetch_conditional(server.url(), "\"v0\"", std::nullopt);
    ASSERT_TRUE(changed) << changed.error().to_string();
    const auto& fetched = std::get<FetchedFeed>(*changed);
    EXPECT_EQ(fetched.etag, "\"v2\"");
    EXPECT_EQ(fetched.last_modified, "Tue, 02 Jan 2024 10:00:00 GMT");
    EXPECT_EQ(server.requests().at(1).header("if-modified-since"), std::nullopt);

    // Without validators a 304 is no answer at all.
    auto always_304 = answering(raw_response(304, {}, ""));
    EXPECT_EQ(error_of(always_304.url()), "feed request unexpectedly returned 304");

    // After a broken first attempt the plain retry must not get a 304.
    ScriptedServer broken_then_304([](const RawRequest& request, Connection& c) {
        c.send(request.index == 0 ? "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"
                                  : raw_response(304, {}, ""));
    });
    EXPECT_EQ(error_of(broken_then_304.url()),
              "unconditional feed retry unexpectedly returned HTTP status 304");
}

TEST(Fetch, ValidatorsMustBeVisibleAscii) {
    std::string body = feed_text();
    auto server =
        answering(raw_response(200,
                               {"Content-Length: " + std::to_string(body.size()),
                                "ETag: \"caf\xC3\xA9\"", "Last-Modified: Tue,\t02 Jan 2024"},
                               body));
    auto result = fetch_conditional(server.url(), std::nullopt, std::nullopt);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(std::get<FetchedFeed>(*result).etag, std::nullopt);
    EXPECT_EQ(std::get<FetchedFeed>(*result).last_modified, "Tue,\t02 Jan 2024");
}

// A feed that is not UTF-8 is read in the charset the response names when it declares none.
TEST(Fetch, ReadsTheCharsetTheResponseNames) {
    const std::string latin1_text = feed_text("Caf\xE9");
    auto server =
        answering(raw_response(200,
                               {"Content-Type: application/rss+xml; Charset=\"ISO-8859-1\"",
                                "Content-Length: " + std::to_string(latin1_text.size())},
                               latin1_text));
    auto fetched = fetch(server.url());
    ASSERT_TRUE(fetched) << fetched.error().to_string();
    EXPECT_EQ(fetched->title, "Caf\u00e9");

    auto unsupported =
        answering(raw_response(200,
                               {"Content-Type: text/xml;charset=utf-7",
                                "Content-Length: " + std::to_string(latin1_text.size())},
                               latin1_text));
    EXPECT_EQ(error_of(unsupported.url()), "feed encoding \"utf-7\" is not supported");
}

TEST(Fetch, Failures) {
    const std::string latin1_text = feed_text("Caf\xE9");
    auto latin1 = answering(ok_with_length(latin1_text));
    EXPECT_EQ(error_of(latin1.url()), "feed must be UTF-8: invalid UTF-8 sequence at byte " +
                                          std::to_string(latin1_text.find('\xE9')));

    // Strict decoding: overlong forms, surrogates and code points past U+10FFFF are refused.
    const std::pair<std::string, bool> titles[] = {
        {"\xF0\x9F\x8E\x99 Mic", true}, {"\xC0\xAF", false},     {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false},    {"\xE2\x82 cut", false}, {"\xEF\xBF\xBD", true},
    };
    ScriptedServer by_path([&](const RawRequest& request, Connection& c) {
        c.send(ok_with_length(feed_text(titles[std::stoi(request.target.substr(1))].first)));
    });
    for (std::size_t i = 0; i < std::size(titles); ++i) {
        std::string error = error_of(by_path.url("/" + std::to_string(i)));
        EXPECT_EQ(error == "(fetched)", titles[i].second) << i << ": " << error;
    }

    auto not_a_feed = answering(ok_with_length("<html><body>Moved</body></html>"));
    EXPECT_EQ(
        error_of(not_a_feed.url()),
        "the address is a web page, not a podcast feed: expected an RSS or Atom podcast feed");

    EXPECT_EQ(error_of("feeds.example.com/rss"),
              "enter a complete HTTP or HTTPS URL: " +
                  base::Url::parse("feeds.example.com/rss").error().to_string());
    EXPECT_EQ(error_of("ftp://feeds.example.com/rss"),
              "only HTTP and HTTPS feed/media URLs are supported");

    // Nothing listens on the port of a server that has stopped.
    std::string gone_url;
    {
        auto gone = answering("");
        gone_url = gone.url();
    }
    EXPECT_THAT(error_of(gone_url), StartsWith("download podcast feed: connection failed"));
}

// Every failure says what happened, so that each can be told in its own words.
// Error texts that earlier versions stored for a show, each with the kind it tells.
TEST(Fetch, StoredErrorTextsTellTheirKind) {
    const std::pair<std::string_view, std::optional<FeedFailure>> cases[] = {
        {"feed encoding \"UTF-32\" is not supported", FeedFailure::EncodingRefused},
        {"feed must be UTF-8: invalid UTF-8 sequence at byte 38", FeedFailure::EncodingRefused},
        {"refresh https://a.example/feed: feed request failed with HTTP status 410",
         FeedFailure::Gone},
        {"feed request failed with HTTP status 502", FeedFailure::ServerError},
        {"read feed (10 MiB maximum): feed transfer failed after 3 attempt(s): connection reset: "
         "Recv failure",
         FeedFailure::ShortBody},
        {"download podcast feed: host not found: Could not resolve host: nothing.invalid",
         FeedFailure::HostNotFound},
        {"import feed: database or disk is full", FeedFailure::DiskFull},
        {"TLS failed: SSL certificate problem", FeedFailure::Tls},
        {"something nobody wrote", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, kind] : cases)
        EXPECT_EQ(stored_failure_kind(text), kind) << text;
}

// An address the person typed is checked as fetching checks it, with the same kind.
TEST(Fetch, AnUnusableAddressIsOfTheBadAddressKind) {
    for (const std::string_view address :
         {"htp:/nothing", "feeds.example.com/rss", "https://user:secret@a.example/feed", ""}) {
        const auto checked = feed_address(address);
        ASSERT_FALSE(checked.has_value()) << address;
        EXPECT_EQ(checked.error().kind, FeedFailure::BadAddress) << address;
        EXPECT_EQ(checked.error().error.to_string(), http_url(address).error().to_string());
    }
    EXPECT_EQ(feed_address(" https://a.example/feed#top ").value(), "https://a.example/feed");
}

TEST(Fetch, EachFailureHasItsKind) {
    auto feeds = feed_server();
    const std::string latin1_text = feed_text("Caf\xE9");
    const std::string body = feed_text();
    // Far beyond what a decoder may hold back while the reader catches up.
    const std::string bomb = base::testing::gzip(feed_text() + std::string(128 << 20, '\0'));
    const std::string short_answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body.substr(0, 40);
    ScriptedServer answers([&](const RawRequest& request, Connection& c) {
        if (request.target == "/utf7") {
            c.send(raw_response(200,
                                {"Content-Type: text/xml;charset=utf-7",
                                 "Content-Length: " + std::to_string(latin1_text.size())},
                                latin1_text));
        } else if (request.target == "/latin1") {
            c.send(ok_with_length(latin1_text));
        } else if (request.target == "/huge") {
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 10485761\r\n\r\n");
        } else if (request.target == "/short") {
            c.send(short_answer);
        } else if (request.target == "/page") {
            c.send(ok_with_length("<html><body>Moved</body></html>"));
        } else if (request.target == "/garbage") {
            c.send("this is not HTTP\r\n\r\n");
        } else if (request.target == "/bomb") {
            c.send(raw_response(200, {"Content-Encoding: gzip"}, bomb));
        } else if (request.target == "/huge-head") {
            c.send("HTTP/1.1 200 OK\r\nX-Padding: " + std::string(8 << 20, 'a') +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        }
    });
    std::string stopped_url;
    {
        auto stopped = answering("");
        stopped_url = stopped.url();
    }
    const struct {
        std::string url;
        FeedFailure kind;
    } cases[] = {
        {answers.url("/utf7"), FeedFailure::EncodingRefused},
        {answers.url("/latin1"), FeedFailure::EncodingRefused},
        {answers.url("/huge"), FeedFailure::TooLarge},
        {answers.url("/short"), FeedFailure::ShortBody},
        {answers.url("/page"), FeedFailure::NotAFeed},
        {answers.url("/garbage"), FeedFailure::BrokenAnswer},
        {answers.url("/bomb"), FeedFailure::TooLarge},
        {answers.url("/huge-head"), FeedFailure::BrokenAnswer},
        {"htp:/nothing", FeedFailure::BadAddress},
        {feeds.url("/hop/6"), FeedFailure::RedirectLoop},
        {feeds.url("/no-location"), FeedFailure::BadRedirect},
        {feeds.url("/to-ftp"), FeedFailure::BadRedirect},
        {feeds.url("/status/404"), FeedFailure::NotFound},
        {feeds.url("/status/410"), FeedFailure::Gone},
        {feeds.url("/status/503"), FeedFailure::ServerError},
        {feeds.url("/status/429"), FeedFailure::ServerError},
        {feeds.url("/status/403"), FeedFailure::RefusedStatus},
        {"feeds.example.com/rss", FeedFailure::BadAddress},
        {stopped_url, FeedFailure::ConnectionFailed},
    };
    for (const auto& [url, kind] : cases) {
        auto fetched = fetch_feed(url);
        ASSERT_FALSE(fetched.has_value()) << url;
        EXPECT_EQ(fetched.error().kind, kind) << url << ": " << fetched.error().error.to_string();
        // The error is the one fetch gives (curl's "after N ms" may differ between two tries).
        EXPECT_EQ(without_elapsed_time(fetched.error().error.to_string()),
                  without_elapsed_time(error_of(url)))
            << url;
        // Stored as text, as earlier versions kept it, the error still tells its kind.
        EXPECT_EQ(stored_failure_kind("refresh " + url + ": " + fetched.error().error.to_string()),
                  kind)
            << url;
    }

    const FeedFailure passing[] = {FeedFailure::Timeout,      FeedFailure::ServerError,
                                   FeedFailure::ShortBody,    FeedFailure::BrokenAnswer,
                                   FeedFailure::HostNotFound, FeedFailure::ConnectionFailed};
    for (const FeedFailure kind : passing)
        EXPECT_TRUE(is_transient(kind));
    for (const FeedFailure kind :
         {FeedFailure::NotFound, FeedFailure::TooLarge, FeedFailure::EncodingRefused,
          FeedFailure::RedirectLoop, FeedFailure::DiskFull, FeedFailure::NotAFeed})
        EXPECT_FALSE(is_transient(kind));
}

TEST(TransientTransferError, Texts) {
    TransientTransferError error{base::Error("connection reset: by peer"), 3};
    EXPECT_EQ(error.message(), "feed transfer failed after 3 attempt(s)");
    EXPECT_EQ(error.to_error().to_string(),
              "feed transfer failed after 3 attempt(s): connection reset: by peer");
    EXPECT_EQ(error.debug_string(),
              "TransientTransferError { source: \"connection reset: by peer\", attempts: 3 }");
}

}  // namespace
}  // namespace quillora::feed
