#include "quillora/feed/redirects.hpp"

#include <gtest/gtest.h>

#include "quillora/base/testing/http_server.hpp"
#include "quillora/base/testing/scripted_server.hpp"

namespace quillora::feed {
namespace {

using base::testing::Connection;
using base::testing::raw_response;
using base::testing::RawRequest;
using base::testing::ScriptedServer;

const RedirectPolicy kFeedPolicy{5, "download podcast feed", "feed redirects more than five times",
                                 "feed redirect target is not a usable http/https address"};

// /hop/N answers with a redirect (the status given by ?status=, 302 by default) to /hop/N-1;
// /hop/0 answers 200. /to?location=X redirects to X as given.
base::testing::HttpServer redirect_server() {
    return base::testing::HttpServer([](httplib::Server& s) {
        s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const int n = std::stoi(req.matches[1]);
            if (n == 0) {
                res.set_content("arrived", "text/plain");
                return;
            }
            res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 302;
            res.set_header("Location", "/hop/" + std::to_string(n - 1));
        });
        s.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 301;
            res.set_header("Location", req.get_param_value("location"));
        });
        s.Get(R"(/dir/(.*))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.path, "text/plain");
        });
    });
}

base::Result<FollowedResponse> follow(const std::string& url,
                                      const RedirectPolicy& policy = kFeedPolicy) {
    base::http::Client client;
    return get_following_redirects(client, url, {}, policy);
}

TEST(Redirects, FollowsAChainUpToTheLimit) {
    auto server = redirect_server();
    auto five = follow(server.url("/hop/5"));
    ASSERT_TRUE(five) << five.error().to_string();
    EXPECT_EQ(five->final_url, server.url("/hop/0"));
    EXPECT_EQ(five->redirect_statuses, (std::vector<int>{302, 302, 302, 302, 302}));
    EXPECT_EQ(*five->response.read_body(100), "arrived");

    auto six = follow(server.url("/hop/6"));
    ASSERT_FALSE(six);
    EXPECT_EQ(six.error().to_string(), "feed redirects more than five times");

    const RedirectPolicy sidecar{10, "download transcript",
                                 "transcript redirects more than 10 times",
                                 "transcript redirect target is not http/https"};
    EXPECT_TRUE(follow(server.url("/hop/10"), sidecar));
    EXPECT_EQ(follow(server.url("/hop/11"), sidecar).error().to_string(),
              "transcript redirects more than 10 times");

    auto permanent = follow(server.url("/hop/1?status=308"));
    ASSERT_TRUE(permanent);
    EXPECT_EQ(permanent->redirect_statuses, (std::vector<int>{308}));
}

TEST(Redirects, ResolvesRelativeLocations) {
    auto server = redirect_server();
    const std::string base = server.url("");
    const std::pair<std::string, std::string> cases[] = {
        {"/dir/a/b", "/dir/a/b"},
        {"dir/x?y=1", "/dir/x?y=1"},
        {"../dir/./up/../x", "/dir/x"},
        {"//127.0.0.1:" + std::to_string(server.port()) + "/dir/net", "/dir/net"},
        {base + "/dir/absolute#fragment", "/dir/absolute"},
    };
    for (const auto& [location, path] : cases) {
        SCOPED_TRACE(location);
        httplib::Params params{{"location", location}};
        auto followed = follow(server.url("/to?" + httplib::detail::params_to_query_str(params)));
        ASSERT_TRUE(followed) << followed.error().to_string();
        EXPECT_EQ(followed->final_url, base + path);
    }
}

TEST(Redirects, RefusesUnusableTargets) {
    auto server = redirect_server();
    const std::pair<std::string, std::string> cases[] = {
        {"ftp://127.0.0.1/feed.xml",
         "feed redirect target is not a usable http/https address: only HTTP and HTTPS "
         "feed/media URLs are supported"},
        {"http://user:secret@127.0.0.1/feed",
         "feed redirect target is not a usable http/https address: URLs with embedded "
         "credentials are not supported"},
        {"http://exa mple.com/feed", "redirect Location is invalid: invalid domain character"},
        {"http://[::1/feed", "redirect Location is invalid: invalid IPv6 address"},
    };
    for (const auto& [location, error] : cases) {
        SCOPED_TRACE(location);
        httplib::Params params{{"location", location}};
        auto followed = follow(server.url("/to?" + httplib::detail::params_to_query_str(params)));
        ASSERT_FALSE(followed);
        EXPECT_EQ(followed.error().to_string(), error);
    }
}

TEST(Redirects, NeedsAVisibleAsciiLocation) {
    for (const std::string header : {"X-Other: 1", "Location: /caf\xC3\xA9"}) {
        ScriptedServer server(
            [&](const RawRequest&, Connection& c) { c.send(raw_response(302, {header}, "")); });
        auto followed = follow(server.url());
        ASSERT_FALSE(followed);
        EXPECT_EQ(followed.error().to_string(), "redirect response has no Location header");
    }
}

TEST(Redirects, NamesTheRequestWhenNoAnswerArrives) {
    ScriptedServer server([](const RawRequest&, Connection&) {});
    auto followed = follow(server.url());
    ASSERT_FALSE(followed);
    EXPECT_EQ(followed.error().to_string(),
              "download podcast feed: connection closed without a response");
}

}  // namespace
}  // namespace quillora::feed
