// The sync server client: the request frame, the kinds of failed replies, the reply cap, the
// address check and the two account requests, against loopback servers.

#include "quillora/core/sync_client/sync_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "quillora/base/json_value.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/base/testing/scripted_server.hpp"
#include "quillora/sync/testing/sync_server.hpp"

namespace quillora::core::sync_client {
namespace {

using base::json::Value;
using base::testing::HttpServer;
using base::testing::ScriptedServer;
using sync::testing::SyncServer;

// A server that answers every request to `path` with one status and body, and keeps what it got.
struct AnsweringServer {
    struct Seen {
        std::string method;
        std::string authorization;
        bool has_authorization = false;
        std::string content_type;
        std::string body;
    };

    AnsweringServer(int status, std::string body, std::string content_type = "application/json")
        : server([this, status, body, content_type](httplib::Server& s) {
              const auto answer = [=, this](const httplib::Request& req, httplib::Response& res) {
                  {
                      std::lock_guard lock(mutex);
                      seen.push_back({req.method, req.get_header_value("Authorization"),
                                      req.has_header("Authorization"),
                                      req.get_header_value("Content-Type"), req.body});
                  }
                  res.status = status;
                  res.set_content(body, content_type);
              };
              s.Get(".*", answer);
              s.Post(".*", answer);
          }) {}

    std::string url() const { return server.url(""); }

    std::mutex mutex;
    std::vector<Seen> seen;
    HttpServer server;
};

SyncResult<Value> request(const std::string& base, std::string_view method = "GET",
                          std::optional<std::string> token = std::nullopt,
                          std::optional<Value> body = std::nullopt) {
    SyncHttpClient client(base);
    return sync_request(client, method, "/v1/test", token, std::move(body));
}

// A JSON object of exactly `size` bytes.
std::string json_of_size(std::size_t size) {
    const std::string head = R"({"libraries":[],"pad":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(SyncErrorKinds, StatusAndCodeChooseTheKindInOrder) {
    struct Case {
        int status;
        std::string_view code;
        SyncErrorKind kind;
    };
    const Case cases[] = {
        {401, "", SyncErrorKind::SignedOut},
        {401, "wrong_device", SyncErrorKind::SignedOut},  // the status rule comes first
        {403, "unauthorized", SyncErrorKind::SignedOut},
        {400, "unsupported_schema", SyncErrorKind::UpdateRequired},
        {409, "sequence_reuse", SyncErrorKind::SequenceReuse},
        {413, "sequence_reuse", SyncErrorKind::SequenceReuse},  // codes before the 413 rule
        {403, "wrong_device", SyncErrorKind::WrongDevice},
        {413, "", SyncErrorKind::PayloadTooLarge},
        {413, "payload_too_large", SyncErrorKind::PayloadTooLarge},
        {500, "", SyncErrorKind::Server},
        {302, "", SyncErrorKind::Server},
        {400, "Unauthorized", SyncErrorKind::Server},  // codes are compared exactly
        {409, "snapshot_required", SyncErrorKind::Server},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.status, c.code));
        EXPECT_EQ(sync_error_kind_for(c.status, c.code), c.kind);
    }
    const std::pair<SyncErrorKind, std::string_view> names[] = {
        {SyncErrorKind::NotEnrolled, "NotEnrolled"},
        {SyncErrorKind::SignedOut, "SignedOut"},
        {SyncErrorKind::UpdateRequired, "UpdateRequired"},
        {SyncErrorKind::SequenceReuse, "SequenceReuse"},
        {SyncErrorKind::WrongDevice, "WrongDevice"},
        {SyncErrorKind::PayloadTooLarge, "PayloadTooLarge"},
        {SyncErrorKind::Network, "Network"},
        {SyncErrorKind::Server, "Server"},
    };
    for (const auto& [kind, name] : names)
        EXPECT_EQ(sync_error_kind_name(kind), name);
}

TEST(ServerAddress, IsCheckedAndNormalised) {
    struct Case {
        std::string_view input;
        std::string_view expected;  // the address, or the start of the error text
        bool valid;
    };
    const Case cases[] = {
        {"  https://Sync.Example.com/  ", "https://sync.example.com", true},
        {"https://sync.example.com:443", "https://sync.example.com", true},
        {"https://sync.example.com:8443/", "https://sync.example.com:8443", true},
        {"https://sync.example.com/api/", "https://sync.example.com/api", true},
        {"https://sync.example.com/api///", "https://sync.example.com/api", true},
        {"http://localhost:8080/", "http://localhost:8080", true},
        {"http://127.0.0.1:5000", "http://127.0.0.1:5000", true},
        {"http://[::1]:5000/", "http://[::1]:5000", true},
        {"http://sync.example.com", "refusing a plain http:// server address except on loopback",
         false},
        {"http://localhost.example.com",
         "refusing a plain http:// server address except on loopback", false},
        {"ftp://sync.example.com", "server address must be https (got ftp)", false},
        {"file:///etc/passwd", "server address must be https (got file)", false},
        {"", "invalid server address", false},
        {"   ", "invalid server address", false},
        {"sync.example.com", "invalid server address", false},
        {"https://user@sync.example.com", "server address must not contain a user name", false},
        {"https://user:secret@sync.example.com",
         "server address must not contain a user name or password", false},
        {"http://evil.example@127.0.0.1", "server address must not contain a user name", false},
        {"https://sync.example.com/?next=x", "server address must not contain a query", false},
        {"https://sync.example.com?", "server address must not contain a query", false},
        {"https://sync.example.com/#top", "server address must not contain a fragment", false},
        {"https://sync.example.com#", "server address must not contain a fragment", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const auto result = validate_server_url(c.input);
        if (c.valid) {
            ASSERT_TRUE(result) << result.error().to_string();
            EXPECT_EQ(*result, c.expected);
        } else {
            ASSERT_FALSE(result) << *result;
            EXPECT_TRUE(result.error().to_string().starts_with(c.expected))
                << result.error().to_string();
        }
    }
}

TEST(SyncRequest, FramesGetAndPostWithTheBearerToken) {
    AnsweringServer server(200, R"({"ok":true})");
    Value body = Value::object();
    body["z"] = 1;
    body["a"] = "two";

    auto got = request(server.url(), "GET", "secret-token", body);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["ok"], true);
    ASSERT_TRUE(request(server.url(), "POST", "secret-token", body));
    ASSERT_TRUE(request(server.url(), "POST"));
    ASSERT_TRUE(request(server.url(), "DELETE", "secret-token"));  // anything but POST is a GET

    std::lock_guard lock(server.mutex);
    ASSERT_EQ(server.seen.size(), 4u);
    EXPECT_EQ(server.seen[0].method, "GET");
    EXPECT_EQ(server.seen[0].authorization, "Bearer secret-token");
    EXPECT_EQ(server.seen[0].body, "");  // a body given with GET is not sent
    EXPECT_EQ(server.seen[0].content_type, "");
    EXPECT_EQ(server.seen[1].method, "POST");
    EXPECT_EQ(server.seen[1].authorization, "Bearer secret-token");
    EXPECT_EQ(server.seen[1].content_type, "application/json");
    EXPECT_EQ(server.seen[1].body, R"({"z":1,"a":"two"})");  // members in the order added
    EXPECT_EQ(server.seen[2].body, "{}");
    EXPECT_FALSE(server.seen[2].has_authorization);
    EXPECT_EQ(server.seen[3].method, "GET");
}

TEST(SyncRequest, FailedRepliesCarryKindAndMessage) {
    struct Case {
        int status;
        std::string body;
        std::string content_type;
        SyncErrorKind kind;
        std::string message;
    };
    const Case cases[] = {
        {401, R"({"error":{"code":"wrong_device","message":"token revoked"}})", "application/json",
         SyncErrorKind::SignedOut, "token revoked (wrong_device, HTTP 401)"},
        {413, R"({"error":{"code":"sequence_reuse","message":"taken"}})", "application/json",
         SyncErrorKind::SequenceReuse, "taken (sequence_reuse, HTTP 413)"},
        {413, "", "text/plain", SyncErrorKind::PayloadTooLarge, "sync server error (, HTTP 413)"},
        {502, "<html><body>Bad gateway</body></html>", "text/html", SyncErrorKind::Server,
         "sync server error (, HTTP 502)"},
        {409, R"({"error":{"code":"snapshot_required"}})", "application/json",
         SyncErrorKind::Server, "sync server error (snapshot_required, HTTP 409)"},
        {400, R"({"error":{"code":7,"message":["x"]}})", "application/json", SyncErrorKind::Server,
         "sync server error (, HTTP 400)"},
        {500, R"({"error":{"code":"unsupported_schema","message":"update"}} {})",
         "application/json", SyncErrorKind::Server, "sync server error (, HTTP 500)"},
        // Texts of the server lose their control characters before they are shown.
        {403, "{\"error\":{\"code\":\"wrong\\u0007_device\",\"message\":\"line\\none\\r\"}}",
         "application/json", SyncErrorKind::Server, "lineone (wrong_device, HTTP 403)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        AnsweringServer server(c.status, c.body, c.content_type);
        const auto got = request(server.url(), "POST", "secret-token");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, c.kind);
        EXPECT_EQ(got.error().message, c.message);
        EXPECT_EQ(got.error().retry_after_seconds, std::nullopt);
    }
}

TEST(SyncRequest, ServerTextsAreCutAndNeverShowTheToken) {
    const std::string token = "tok-1234567890";
    // Once plainly, once split by a control character, which goes before the token is looked for.
    const std::string echoed = fmt::format(
        R"({{"error":{{"code":"bad","message":"refused Bearer {} and tok-12345\u00016789{}"}}}})",
        token, "0");
    AnsweringServer echoing(400, echoed);
    const auto got = request(echoing.url(), "GET", token);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message,
              "refused Bearer [device token] and [device token] (bad, HTTP 400)");

    // A token at the place of the cut leaves no part of itself.
    AnsweringServer long_echo(400, fmt::format(R"({{"error":{{"code":"bad","message":"{} {}"}}}})",
                                               std::string(190, 'm'), token));
    const auto cut = request(long_echo.url(), "GET", token);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message.find("tok-"), std::string::npos) << cut.error().message;
    EXPECT_TRUE(cut.error().message.starts_with(std::string(190, 'm') + " [device \u2026 (bad"))
        << cut.error().message;

    EXPECT_EQ(server_text(std::string("a\x01"
                                      "b\x7f\xc2\x85"
                                      "c\td\n")),
              "abcd");
    EXPECT_EQ(server_text(std::string(500, 'e')), std::string(199, 'e') + "\u2026");
    EXPECT_EQ(server_text(std::string(200, 'e')), std::string(200, 'e'));
    // Characters are counted, not bytes.
    std::string accents;
    for (int i = 0; i < 300; ++i)
        accents += "\xc3\xa9";
    EXPECT_EQ(server_text(accents), accents.substr(0, 199 * 2) + "\u2026");
}

TEST(SyncRequest, SuccessfulRepliesMustBeJsonWithinTheCap) {
    struct Case {
        std::string name;
        std::string body;
        bool ok;
        std::string message;  // of the failure
    };
    const Case cases[] = {
        {"exactly 4 MiB", json_of_size(max_reply_bytes), true, ""},
        {"4 MiB and one byte", json_of_size(max_reply_bytes + 1), false,
         "sync server reply is larger than 4194304 bytes"},
        {"a value and a line feed", "{\"a\":1}\n", true, ""},
        {"empty", "", true, ""},
        {"a second value", "{\"a\":1} {\"b\":2}", false, "sync server reply is not JSON: "},
        {"HTML", "<html>captive portal</html>", false, "sync server reply is not JSON: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnsweringServer server(200, c.body);
        const auto got = request(server.url());
        if (c.ok) {
            ASSERT_TRUE(got) << got.error().message;
            if (c.body.empty()) {
                EXPECT_TRUE(got->is_null());
            }
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, SyncErrorKind::Server);
            EXPECT_TRUE(got.error().message.starts_with(c.message)) << got.error().message;
        }
    }
    // Over the cap with an error status, the body is not read: the default message.
    AnsweringServer failing(
        500, R"({"error":{"code":"x","message":")" + std::string(max_reply_bytes, 'y') + "\"}}");
    const auto got = request(failing.url());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "sync server error (, HTTP 500)");
}

TEST(SyncRequest, RedirectsAreNotFollowed) {
    std::atomic<int> elsewhere_hits = 0;
    HttpServer elsewhere([&](httplib::Server& s) {
        s.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
            ++elsewhere_hits;
            res.set_content("{}", "application/json");
        });
        s.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
            ++elsewhere_hits;
            res.set_content("{}", "application/json");
        });
    });
    SyncServer server;
    const auto device = server.enroll("laptop");
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        server.answer("GET", "/v1/libraries",
                      SyncServer::Canned::redirect(status, elsewhere.url("/v1/libraries")));
        SyncHttpClient client(server.url());
        const auto got = sync_request(client, "GET", "/v1/libraries", device.token);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, SyncErrorKind::Server);
        EXPECT_EQ(got.error().message, fmt::format("sync server error (, HTTP {})", status));
    }
    EXPECT_EQ(elsewhere_hits, 0);
}

TEST(SyncRequest, NoResponseIsANetworkFailure) {
    base::testing::SelfSignedHttpsServer unverified([](httplib::Server& s) {
        s.Get(".*", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{}", "application/json");
        });
    });
    ScriptedServer cut_short([](const base::testing::RawRequest&, base::testing::Connection& c) {
        c.send(base::testing::raw_response(200, {"Content-Length: 100"}, "{\"a\":"));
    });
    ScriptedServer dropped(
        [](const base::testing::RawRequest&, base::testing::Connection& c) { c.reset(); });
    const std::string cases[] = {
        fmt::format("http://127.0.0.1:{}", base::testing::closed_port()),
        unverified.url(""),
        cut_short.url(""),
        dropped.url(""),
    };
    for (const std::string& url : cases) {
        SCOPED_TRACE(url);
        const auto got = request(url, "GET", "secret-token");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, SyncErrorKind::Network);
        EXPECT_TRUE(got.error().message.starts_with("cannot reach the sync server: "))
            << got.error().message;
        EXPECT_EQ(got.error().message.find("secret-token"), std::string::npos);
    }
}

TEST(SyncRequest, TheBaseAddressIsCheckedOnEveryRequest) {
    AnsweringServer server(200, "{}");
    const std::string with_password =
        "http://user:pw@" + server.url().substr(std::string_view("http://").size());
    const std::string cases[] = {with_password, "http://sync.example.com", server.url() + "?x=1"};
    for (const std::string& base : cases) {
        SCOPED_TRACE(base);
        const auto got = request(base, "GET", "token");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, SyncErrorKind::Server);
    }
    SyncHttpClient client(server.url());
    const auto no_slash = sync_request(client, "GET", "v1/state", std::string("token"));
    ASSERT_FALSE(no_slash);
    EXPECT_EQ(no_slash.error().kind, SyncErrorKind::Server);
    std::lock_guard lock(server.mutex);
    EXPECT_TRUE(server.seen.empty());
}

TEST(ServerLibraries, AreListedInTheServersOrder) {
    SyncServer server("Home");
    const std::string work = server.add_library("Work");
    const auto device = server.enroll("laptop");

    auto libraries = fetch_server_libraries(" " + server.url("/") + " ", device.token);
    ASSERT_TRUE(libraries) << libraries.error().to_string();
    EXPECT_EQ(*libraries, (std::vector<ServerLibrary>{{server.default_library_id(), "Home", true},
                                                      {work, "Work", false}}));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/v1/libraries");
    EXPECT_EQ(seen[0].authorization, "Bearer " + device.token);

    struct Case {
        std::string body;
        int status;
        std::string error;  // empty: the expected list below
        SyncErrorKind kind = SyncErrorKind::Server;
    };
    const Case cases[] = {
        {R"({"libraries":[{"id":"a"},{"id":"b","name":"B\u0000!","is_default":true,"x":1}]})", 200,
         ""},
        {R"({"libraries":[{"id":"a"},{"name":"no id"}]})", 200, "server library has no id"},
        {R"({"libraries":[{"id":5}]})", 200, "server library has no id"},
        {R"({"libraries":{}})", 200, "server library list has no libraries array"},
        {"", 200, "server library list has no libraries array"},
        {"[]", 200, "server library list has no libraries array"},
        {R"({"error":{"code":"unauthorized","message":"who?"}})", 403,
         "list server libraries failed (SignedOut): who? (unauthorized, HTTP 403)",
         SyncErrorKind::SignedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        server.answer("GET", "/v1/libraries", SyncServer::Canned::json(c.status, c.body));
        const auto got = fetch_server_libraries(server.url(), device.token);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().to_string();
            EXPECT_EQ(*got, (std::vector<ServerLibrary>{{"a", "", false}, {"b", "B!", true}}));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().to_string(), c.error);
            EXPECT_EQ(got.error().kind, c.kind);
        }
    }

    const auto refused = fetch_server_libraries("ftp://sync.example.com", device.token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "server address must be https (got ftp)");
    EXPECT_EQ(refused.error().kind, SyncErrorKind::Server);
    // Nothing listens on the discard port: no answer at all.
    const auto unreachable = fetch_server_libraries("http://127.0.0.1:9", device.token);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().kind, SyncErrorKind::Network);
}

TEST(SiblingCodes, AreMintedForAnExistingOrANewLibrary) {
    SyncServer server("Home");
    const std::string work = server.add_library("Work");
    const auto device = server.enroll("laptop");

    auto joined = mint_sibling_code(server.url(), device.token, work, std::nullopt);
    ASSERT_TRUE(joined) << joined.error().to_string();
    EXPECT_EQ(joined->library_id, work);
    EXPECT_EQ(joined->library_name, "Work");
    EXPECT_FALSE(joined->code.empty());

    auto created = mint_sibling_code(server.url(), device.token, std::nullopt, "Kids");
    ASSERT_TRUE(created) << created.error().to_string();
    EXPECT_EQ(created->library_name, "Kids");
    auto libraries = fetch_server_libraries(server.url(), device.token);
    ASSERT_TRUE(libraries);
    ASSERT_EQ(libraries->size(), 3u);
    EXPECT_EQ((*libraries)[2], (ServerLibrary{created->library_id, "Kids", false}));

    const auto seen = server.requests();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/v1/devices/sibling");
    EXPECT_EQ(seen[0].body, fmt::format(R"({{"library_id":"{}","library_name":null}})", work));
    EXPECT_EQ(seen[1].body, R"({"library_id":null,"library_name":"Kids"})");

    const auto unknown = mint_sibling_code(server.url(), device.token, "lib-404", std::nullopt);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(),
              "sibling enrolment failed (Server): no such library (unknown_library, HTTP 404)");

    struct Case {
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {R"({"library_id":"x"})", "sibling response has no code"},
        {R"({"code":"c","library_id":1})", "sibling response has no library id"},
        {"null", "sibling response has no code"},
    };
    for (const Case& c : cases) {
        server.answer("POST", "/v1/devices/sibling", SyncServer::Canned::json(200, c.body));
        const auto got = mint_sibling_code(server.url(), device.token, work, std::nullopt);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().to_string(), c.error);
    }
    server.answer("POST", "/v1/devices/sibling",
                  SyncServer::Canned::json(200, R"({"code":"c","library_id":"x"})"));
    const auto nameless = mint_sibling_code(server.url(), device.token, work, std::nullopt);
    ASSERT_TRUE(nameless);
    EXPECT_EQ(*nameless, (SiblingCode{"c", "x", ""}));
}

}  // namespace
}  // namespace quillora::core::sync_client
