#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "quillora/base/http.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/base/testing/scripted_server.hpp"

namespace quillora::base::http {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::raw_response;
using testing::RawRequest;
using testing::ScriptedServer;

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + i % 23);
    return text;
}

// A server that answers every request with the same bytes.
ScriptedServer answering(std::string bytes) {
    return ScriptedServer([bytes](const RawRequest&, Connection& c) { c.send(bytes); });
}

HttpResult<std::string> fetch(const std::string& url, std::uint64_t cap, Options options = {}) {
    Client client(options);
    QUILLORA_TRY(Response response, client.get(url));
    return response.read_body(cap);
}

TEST(HttpClient, ReadsAWellFormedAnswer) {
    std::string user_agent, accept_encoding;
    testing::HttpServer server([&](httplib::Server& s) {
        s.Get("/feed", [&](const httplib::Request& req, httplib::Response& res) {
            user_agent = req.get_header_value("User-Agent");
            accept_encoding = req.get_header_value("Accept-Encoding");
            res.set_header("ETag", "\"v1\"");
            res.set_content("<rss/>", "application/rss+xml");
        });
    });
    Client client;
    auto response = client.get(server.url("/feed#fragment"), {{"User-Agent", "Quillora/test"}});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->url(), server.url("/feed"));
    EXPECT_EQ(response->header("etag"), "\"v1\"");
    EXPECT_EQ(response->header("CONTENT-TYPE"), "application/rss+xml");
    EXPECT_EQ(response->content_length(), 6u);
    EXPECT_EQ(response->header("x-missing"), std::nullopt);
    auto body = response->read_body(1024);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, "<rss/>");
    EXPECT_EQ(user_agent, "Quillora/test");
    EXPECT_EQ(accept_encoding, "gzip");
}

TEST(HttpClient, AHeaderKeepsNoLineBreak) {
    // A bare CR inside a header line ends nothing: it is read as a space, in values and folded
    // continuations alike.
    auto server = answering(
        "HTTP/1.1 200 OK\r\nX-Odd: a\rb\r\nX-Folded: one\r\n two\rthree\r\n"
        "Content-Length: 2\r\n\r\nok");
    Client client;
    auto response = client.get(server.url());
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->header("x-odd"), "a b");
    EXPECT_EQ(response->header("x-folded"), "one two three");
    for (const Header& header : response->headers()) {
        EXPECT_EQ(header.name.find_first_of("\r\n"), std::string::npos) << header.name;
        EXPECT_EQ(header.value.find_first_of("\r\n"), std::string::npos) << header.value;
    }
    EXPECT_EQ(*response->read_body(16), "ok");
}

TEST(HttpClient, PostsItsBodyWhole) {
    // One body below curl's in-memory threshold, one far above it (sent without waiting for
    // "100 Continue").
    for (std::size_t size : {std::size_t{2}, std::size_t{3} << 20}) {
        const std::string sent(size, 'x');
        std::string method, received, content_type, expect;
        testing::HttpServer server([&](httplib::Server& s) {
            s.Post("/ops", [&](const httplib::Request& req, httplib::Response& res) {
                method = req.method;
                received = req.body;
                content_type = req.get_header_value("Content-Type");
                expect = req.get_header_value("Expect");
                res.status = 201;
                res.set_content("{\"ok\":true}", "application/json");
            });
        });
        Client client;
        auto response =
            client.post(server.url("/ops"), sent, {{"Content-Type", "application/json"}});
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status(), 201);
        EXPECT_EQ(*response->read_body(1024), "{\"ok\":true}");
        EXPECT_EQ(method, "POST");
        EXPECT_EQ(received.size(), sent.size());
        EXPECT_EQ(received, sent);
        EXPECT_EQ(content_type, "application/json");
        EXPECT_EQ(expect, "");
    }
}

TEST(HttpClient, ReturnsErrorStatusesAndRedirectsWithoutFollowing) {
    std::atomic<int> target_hits = 0;
    testing::HttpServer server([&](httplib::Server& s) {
        s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            res.set_header("Location", "/target");
        });
        s.Get("/target", [&](const httplib::Request&, httplib::Response&) { ++target_hits; });
    });
    Client client;
    for (int status : {301, 302, 303, 304, 307, 308, 404, 500}) {
        auto response = client.get(server.url("/status/" + std::to_string(status)));
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status(), status);
        EXPECT_EQ(response->header("location"), "/target");
    }
    EXPECT_EQ(target_hits, 0);
}

TEST(HttpClient, BodyCapHoldsWithAndWithoutContentLength) {
    const std::string body = pattern(300 * 1024);  // beyond the size at which reading pauses
    testing::HttpServer server([&](httplib::Server& s) {
        s.Get("/sized", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/octet-stream");
        });
        s.Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [&](std::size_t, httplib::DataSink& sink) {
                                                 sink.write(body.data(), body.size());
                                                 sink.done();
                                                 return true;
                                             });
        });
    });
    for (const char* path : {"/sized", "/chunked"}) {
        SCOPED_TRACE(path);
        auto exact = fetch(server.url(path), body.size());
        ASSERT_TRUE(exact) << exact.error().message;
        EXPECT_EQ(*exact, body);
        auto over = fetch(server.url(path), body.size() - 1);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().kind, ErrorKind::BodyTooLarge);
    }
}

TEST(HttpClient, StreamsTheBodyInOrderThroughSmallReads) {
    const std::string body = pattern(1024 * 1024 + 17);
    auto server =
        answering(raw_response(200, {"Content-Length: " + std::to_string(body.size())}, body));
    Client client;
    auto response = client.get(server.url());
    ASSERT_TRUE(response);
    std::string received;
    char buffer[1000];
    while (true) {
        auto n = response->read(buffer, sizeof buffer);
        ASSERT_TRUE(n) << n.error().message;
        if (*n == 0) break;
        received.append(buffer, *n);
    }
    EXPECT_EQ(received, body);
}

TEST(HttpClient, ReadsOfEverySizeTakeTheBodyInOrder) {
    // Large reads take what arrives straight into their buffer; small ones leave the rest of a
    // piece for the next read. Mixed, they must still give every byte once, in order.
    const std::string body = pattern(4 * 1024 * 1024 + 17);
    auto server =
        answering(raw_response(200, {"Content-Length: " + std::to_string(body.size())}, body));
    Client client;
    auto response = client.get(server.url());
    ASSERT_TRUE(response);
    std::string received;
    std::vector<char> buffer(1024 * 1024);
    const std::size_t sizes[] = {10, buffer.size(), 1000, 70'000, buffer.size()};
    for (std::size_t i = 0;; ++i) {
        auto n = response->read(buffer.data(), sizes[i % std::size(sizes)]);
        ASSERT_TRUE(n) << n.error().message;
        if (*n == 0) break;
        received.append(buffer.data(), *n);
    }
    EXPECT_EQ(received, body);
}

TEST(HttpClient, DecodesGzipAndCapsTheDecodedBody) {
    const std::string text = pattern(100 * 1024);
    const std::string compressed = testing::gzip(text);
    auto plain = answering(raw_response(
        200, {"Content-Encoding: gzip", "Content-Length: " + std::to_string(compressed.size())},
        compressed));
    auto decoded = fetch(plain.url(), text.size());
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, text);

    // 8 MiB of zeros in about 8 KiB: reading stops at the 1 MiB cap.
    const std::string bomb = testing::gzip(std::string(8 * 1024 * 1024, '\0'));
    auto bomb_server = answering(raw_response(
        200, {"Content-Encoding: gzip", "Content-Length: " + std::to_string(bomb.size())}, bomb));
    auto capped = fetch(bomb_server.url(), 1024 * 1024);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().kind, ErrorKind::BodyTooLarge);

    // Far more than the reader's own cap allows: what the network gives decodes faster than it
    // is read. A few hundred bytes, gzip twice over, decode to 64 MiB at one read of the
    // network; what waits unread is held up to 32 MiB, and more ends the transfer, with a kind
    // and a text of its own rather than the reader's.
    const std::string twice = testing::gzip(testing::gzip(std::string(64 * 1024 * 1024, '\0')));
    auto twice_server = answering(raw_response(
        200, {"Content-Encoding: gzip, gzip", "Content-Length: " + std::to_string(twice.size())},
        twice));
    auto held = fetch(twice_server.url(), std::uint64_t{1} << 30);
    ASSERT_FALSE(held) << held->size();
    EXPECT_EQ(held.error().kind, ErrorKind::BodyTooLarge);
    EXPECT_EQ(held.error().message, "response body decodes to more than 32 MiB unread");

    auto broken =
        answering(raw_response(200, {"Content-Encoding: gzip"}, "this is not gzip at all"));
    auto failed = fetch(broken.url(), 1024);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ErrorKind::Decompression);
    EXPECT_EQ(failed.error().message.rfind("gzip decompression failed: ", 0), 0u)
        << failed.error().message;

    // The encoding is named in the message only in printable words: the message is stored and
    // shown.
    for (const std::string& named :
         {std::string("gz\x01\x1b[31mip"), std::string("gzip\xC3\xA9"), std::string(200, 'x')}) {
        auto odd = answering(raw_response(200, {"Content-Encoding: " + named}, "body"));
        auto refused = fetch(odd.url(), 1024);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::Decompression);
        EXPECT_EQ(refused.error().message.rfind("content decompression failed: ", 0), 0u)
            << refused.error().message;
    }
    auto named = answering(raw_response(200, {"Content-Encoding: X-Squash"}, "body"));
    auto refused = fetch(named.url(), 1024);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.rfind("x-squash decompression failed: ", 0), 0u)
        << refused.error().message;
}

TEST(HttpClient, ACallersAcceptEncodingReplacesTheGzipOffer) {
    auto server = answering(raw_response(200, {"Content-Length: 2"}, "ok"));
    Client client;
    auto response = client.get(server.url(), {{"Accept-Encoding", "identity"}});
    ASSERT_TRUE(response);
    ASSERT_TRUE(response->read_body(10));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("accept-encoding"), "identity");
}

TEST(HttpClient, ReportsBrokenBodiesByKind) {
    struct Case {
        const char* name;
        ScriptedServer::Script script;
        std::vector<ErrorKind> kinds;
        const char* message;  // exact text, or empty
    };
    const std::string head100 = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    const Case cases[] = {
        {"short body",
         [&](const RawRequest&, Connection& c) { c.send(head100 + "only ten.."); },
         {ErrorKind::UnexpectedEnd},
         "response ended before Content-Length"},
        {"reset during the body",
         [&](const RawRequest&, Connection& c) {
             c.send(head100 + "partial");
             c.wait(50ms);
             c.reset();
         },
         {ErrorKind::ConnectionReset, ErrorKind::UnexpectedEnd},
         ""},
        {"chunked body cut short",
         [](const RawRequest&, Connection& c) {
             c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
         },
         {ErrorKind::UnexpectedEnd, ErrorKind::ConnectionReset},
         ""},
        {"bad chunk size",
         [](const RawRequest&, Connection& c) {
             c.send(
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n");
         },
         {ErrorKind::ConnectionReset, ErrorKind::MalformedResponse},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        Client client;
        auto response = client.get(server.url());
        ASSERT_TRUE(response) << response.error().message;
        auto body = response->read_body(1024);
        ASSERT_FALSE(body);
        EXPECT_NE(std::find(c.kinds.begin(), c.kinds.end(), body.error().kind), c.kinds.end())
            << body.error().message;
        if (*c.message) {
            EXPECT_EQ(body.error().message, c.message);
        }
    }
}

TEST(HttpClient, RefusesAnswersThatAreNotHttp) {
    struct Case {
        const char* name;
        std::string bytes;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"closed without an answer", "", ErrorKind::ConnectionReset},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", ErrorKind::MalformedResponse},
        {"bad status line", "HTTP/1.1 abc\r\n\r\n", ErrorKind::MalformedResponse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = answering(c.bytes);
        Client client;
        auto response = client.get(server.url());
        ASSERT_FALSE(response) << "status " << response->status();
        EXPECT_EQ(response.error().kind, c.kind) << response.error().message;
    }
}

TEST(HttpClient, KeepsEachTimeLimit) {
    // The server holds back its answer (or the rest of its body) far longer than any limit. The
    // limits leave connecting a generous second, so a loaded machine does not hit the connect
    // limit first.
    auto slow_head = ScriptedServer([](const RawRequest&, Connection& c) { c.wait(10s); });
    auto slow_body = ScriptedServer([](const RawRequest&, Connection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        c.send_slowly(pattern(1000), 1, 50ms);
    });
    auto limit = [](auto member, auto value) {
        Options options;
        options.timeouts.*member = value;
        return options;
    };
    struct Case {
        const char* name;
        const ScriptedServer& server;
        Options options;
        std::string expected;
    };
    const Case cases[] = {
        {"head limit", slow_head, limit(&Timeouts::head, 1000ms), "timeout: response head"},
        {"total limit before the head", slow_head, limit(&Timeouts::total, 1000ms),
         "timeout: response head"},
        {"body limit", slow_body, limit(&Timeouts::body, 1000ms), "timeout: body"},
        {"total limit in the body", slow_body, limit(&Timeouts::total, 1500ms), "timeout: body"},
        {"body rate", slow_body, limit(&Timeouts::body_rate, MinimumRate{1000, 300ms}),
         "timeout: body stalled below 1000 bytes a second for 0.3 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = fetch(c.server.url(), 10'000, c.options);
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().kind, ErrorKind::Timeout);
        EXPECT_EQ(body.error().message, c.expected);
    }
}

// A reader that stops taking the body pauses the transfer: that time is not the server's, and the
// rate is measured again from the moment the reader takes more. The server sends most of the body
// at once and the rest a moment after the reader takes more, within a window of the rate.
TEST(HttpClient, TimeAReaderTakesDoesNotCountAgainstTheBodyRate) {
    const std::string body = pattern(1024 * 1024 + 64 * 1024);
    std::atomic<bool> reading_again = false;
    auto server = ScriptedServer([&](const RawRequest&, Connection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        c.send(std::string_view(body).substr(0, 1024 * 1024));
        for (int waited = 0; !reading_again && waited < 1000; ++waited)
            std::this_thread::sleep_for(10ms);
        c.wait(300ms);
        c.send(std::string_view(body).substr(1024 * 1024));
    });
    Options options;
    // Far more than loopback brings before the pause, so that time counted across the pause
    // would fail the transfer at once.
    options.timeouts.body_rate = MinimumRate{100 * 1024 * 1024, 1000ms};
    Client client(options);
    auto response = client.get(server.url());
    ASSERT_TRUE(response) << response.error().message;
    // The first part lies ready, so that the transfer takes more than the reader wants at once
    // and pauses.
    std::this_thread::sleep_for(200ms);
    std::string received;
    char piece[16 * 1024];
    while (received.size() < 256 * 1024) {
        auto n = response->read(piece, sizeof piece);
        ASSERT_TRUE(n) << n.error().message;
        ASSERT_GT(*n, 0u);
        received.append(piece, *n);
    }
    std::this_thread::sleep_for(1200ms);
    reading_again = true;
    auto rest = response->read_body(body.size());
    ASSERT_TRUE(rest) << rest.error().message;
    EXPECT_EQ(received + *rest, body);
}

TEST(HttpClient, NamesFailuresBeforeAnyAnswer) {
    struct Case {
        std::string url;
        ErrorKind kind;
        std::string phrase;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(base::testing::closed_port()) + "/",
         ErrorKind::ConnectionFailed, "connection failed"},
        {"http://quillora-test.invalid/feed", ErrorKind::HostNotFound, "host not found"},
        {"ftp://127.0.0.1/feed", ErrorKind::InvalidUrl, "unusable address"},
        {"file:///etc/passwd", ErrorKind::InvalidUrl, "unusable address"},
        {"not an address", ErrorKind::InvalidUrl, "unusable address"},
        {"http://user:secret@127.0.0.1:1/", ErrorKind::InvalidUrl, "embedded credentials"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Client client;
        auto response = client.get(c.url);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, c.kind);
        EXPECT_NE(response.error().message.find(c.phrase), std::string::npos)
            << response.error().message;
    }
}

TEST(HttpClient, SendsNoHeaderThatALineBreakWouldSplit) {
    // A value taken from elsewhere (a server's token, a stored validator) must not end its header
    // and start one of its own: such a request is refused before anything is sent, and a clean
    // value still goes through on the same client.
    std::vector<RawRequest> seen;
    std::mutex seen_mutex;
    ScriptedServer server([&](const RawRequest& request, Connection& c) {
        {
            std::lock_guard lock(seen_mutex);
            seen.push_back(request);
        }
        c.send(raw_response(200, {}, "ok"));
    });
    const Headers broken[] = {
        {{"Authorization", "Bearer t\r\nX-Injected: 1"}},
        {{"Authorization", "Bearer t\nX-Injected: 1"}},
        {{"Authorization", "Bearer t\rX-Injected: 1"}},
        {{"Authorization", std::string("Bearer t\0X-Injected: 1", 23)}},
        {{"X-Name\r\nX-Injected", "1"}},
    };
    Client client;
    for (const Headers& headers : broken) {
        SCOPED_TRACE(headers.front().name + ": " + headers.front().value);
        auto response = client.get(server.url("/"), headers);
        ASSERT_FALSE(response);
        EXPECT_NE(response.error().message.find("line break"), std::string::npos)
            << response.error().message;
    }
    auto clean = client.get(server.url("/"), {{"Authorization", "Bearer t\tX"}});
    ASSERT_TRUE(clean) << clean.error().message;
    EXPECT_EQ(*clean->read_body(16), "ok");
    std::lock_guard lock(seen_mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.front().header("Authorization"), "Bearer t\tX");
    EXPECT_EQ(seen.front().header("X-Injected"), std::nullopt);
}

TEST(HttpClient, RefusesServersItCannotVerify) {
    testing::SelfSignedHttpsServer server([](httplib::Server& s) {
        s.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("x", "text/plain");
        });
    });
    Client client;
    auto response = client.get(server.url("/"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ErrorKind::Tls) << response.error().message;
}

TEST(HttpClient, TakesTheProxyFromTheEnvironment) {
    auto proxy = answering(raw_response(200, {"Content-Length: 9"}, "via proxy"));
    setenv("http_proxy", proxy.url().c_str(), 1);
    auto body = fetch("http://feed.example.test/rss", 100);
    unsetenv("http_proxy");
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, "via proxy");
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "http://feed.example.test/rss");
}

}  // namespace
}  // namespace quillora::base::http
