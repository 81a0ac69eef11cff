// Texts that came from the sync server, as they are stored and shown: whatever a reply of any
// kind holds, no error text, library name, device name or episode title carries the device token
// or a control character, and none runs on past its cut.

#include <gtest/gtest.h>

#include "quillora/core/sync_client/handoff.hpp"
#include "quillora/core/sync_client/sync_client.hpp"
#include "quillora/core/sync_client/sync_pass.hpp"
#include "quillora/sync/testing/sync_server.hpp"
#include "sync_harness.hpp"

namespace quillora::core {
namespace {

using sync::testing::SyncServer;
using sync_client::FileTokenStore;
using testing::must;
using Canned = SyncServer::Canned;

// The longest text any of these may be, in bytes: fixed phrases around at most two server texts
// (a failed reply's message and code) of 200 characters each.
constexpr std::size_t kLongestText = 500;

// Fails the test when `text` shows the token or holds a control character, or is too long.
void expect_clean(std::string_view text, std::string_view token) {
    EXPECT_EQ(text.find(token), std::string_view::npos) << text;
    // The token's first half is enough to guess the rest from.
    EXPECT_EQ(text.find(token.substr(0, token.size() / 2)), std::string_view::npos) << text;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        EXPECT_FALSE(byte < 0x20 || byte == 0x7F || c1) << "control character at " << i;
    }
    EXPECT_LE(text.size(), kLongestText);
}

// A library signed in at the server, with its device token at hand.
struct Device : testing::SyncPeer {
    explicit Device(SyncServer& server, const testing::FeedCatalogue& catalogue)
        : SyncPeer("laptop", catalogue, /*enrolled=*/false) {
        must(store().sync_sign_in(server.url(), server.issue_code(), tokens, path(), device()));
        token = must(tokens.get(path())).value();
    }
    // One pass; its error text and the stored one must be clean.
    void pass_and_check() {
        const SyncReport report = store().sync_once(std::nullopt, tokens, path());
        ASSERT_TRUE(report.error);
        expect_clean(report.error->message, token);
        expect_clean(
            value("SELECT value FROM sync_meta WHERE key = 'sync_last_error'").value_or(""), token);
    }

    FileTokenStore tokens;
    std::string token;
};

// A JSON string that holds the token, once plainly and once split by control characters, a
// character from each control range and a long tail.
std::string hostile(std::string_view token) {
    const std::size_t half = token.size() / 2;
    return fmt::format(R"(\u001b[31m{}\n\r\u0085{}\u0007{}\u007f{})", token, token.substr(0, half),
                       token.substr(half), std::string(5000, 'x'));
}

TEST(ServerTexts, NoStoredErrorCarriesTheTokenWhateverTheReply) {
    struct Case {
        std::string name;
        std::string method;
        std::string path;
        // The reply, given the device token.
        std::function<Canned(const std::string&)> reply;
    };
    const std::vector<Case> cases = {
        {"error reply to a pull", "GET", "/v1/ops",
         [](const std::string& token) {
             return Canned::json(500, fmt::format(R"({{"error":{{"code":"{0}","message":"{0}"}}}})",
                                                  hostile(token)));
         }},
        {"error reply that signs the device out", "GET", "/v1/ops",
         [](const std::string& token) {
             return Canned::json(401, fmt::format(R"({{"error":{{"code":"{0}","message":"{0}"}}}})",
                                                  hostile(token)));
         }},
        {"error reply to a push", "POST", "/v1/ops",
         [](const std::string& token) {
             return Canned::json(413,
                                 fmt::format(R"({{"error":{{"message":"{}"}}}})", hostile(token)));
         }},
        {"push reply that is not JSON", "POST", "/v1/ops",
         [](const std::string& token) {
             return Canned::html(200, fmt::format("<html>{}\x1b\n{}</html>", token, token));
         }},
        {"pull reply that is not JSON", "GET", "/v1/ops",
         [](const std::string& token) {
             return Canned::json(200, fmt::format(R"({{"ops": [] {}\u0001{}}})", token, token));
         }},
        {"pull reply with a raw token after the value", "GET", "/v1/ops",
         [](const std::string& token) { return Canned::json(200, "{} \x01" + token); }},
        {"snapshot whose cursor is the token", "GET", "/v1/snapshot",
         [](const std::string& token) {
             return Canned::json(200,
                                 fmt::format(R"({{"schema_version":1,"cursor":"{}","state":{{}}}})",
                                             hostile(token)));
         }},
        {"snapshot whose state holds the token where a number belongs", "GET", "/v1/snapshot",
         [](const std::string& token) {
             return Canned::json(
                 200, fmt::format(R"({{"schema_version":"{}","cursor":1,"state":{{}}}})", token));
         }},
        {"snapshot whose state is a name with escapes", "GET", "/v1/snapshot",
         [](const std::string& token) {
             return Canned::json(
                 200,
                 fmt::format(R"({{"schema_version":1,"cursor":1,"state":"{}"}})", hostile(token)));
         }},
        {"error reply to the snapshot", "GET", "/v1/snapshot",
         [](const std::string& token) {
             return Canned::json(503,
                                 fmt::format(R"({{"error":{{"message":"{}"}}}})", hostile(token)));
         }},
    };
    const testing::FeedCatalogue catalogue;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncServer server;
        Device device(server, catalogue);
        if (c.method == "POST") {
            must(device.store().record_operation(
                sync::OpKind{sync::OpKind::Subscribe{"https://show.example/feed.xml", "Show"}}));
        }
        server.answer(c.method, c.path, c.reply(device.token));
        device.pass_and_check();
    }
}

TEST(ServerTexts, NamesAndTitlesFromTheServerAreCleaned) {
    const testing::FeedCatalogue catalogue;
    SyncServer server;
    Device device(server, catalogue);
    const std::string& token = device.token;
    const std::string name = hostile(token);

    // The account's libraries and a sibling code's library.
    server.answer(
        "GET", "/v1/libraries",
        Canned::json(200, fmt::format(R"({{"libraries":[{{"id":"l1","name":"{}"}}]}})", name)));
    const auto libraries = must(sync_client::fetch_server_libraries(server.url(), token));
    ASSERT_EQ(libraries.size(), 1u);
    expect_clean(libraries[0].name, token);
    server.answer("POST", "/v1/devices/sibling",
                  Canned::json(200, fmt::format(R"({{"code":"c","library_id":"l1",)"
                                                R"("library_name":"{}"}})",
                                                name)));
    const auto sibling =
        must(sync_client::mint_sibling_code(server.url(), token, "l1", std::nullopt));
    expect_clean(sibling.library_name, token);

    // The handoff state: another device's name and its episode's title.
    const std::string episode = fmt::format(R"({{"id":"e","identity":"i","title":"{}"}})", name);
    const std::string other = fmt::format(R"({{"id":"d2","name":"{}","current":false}})", name);
    server.answer("GET", "/v1/state",
                  Canned::json(200, fmt::format(R"({{"now_playing":{{"episode":{0},"device":{1},)"
                                                R"("session_id":"s","position_ms":1,"speed":1.0,)"
                                                R"("status":"playing","updated_at_ms":1}},)"
                                                R"("pause_request":{{"episode":{0},)"
                                                R"("by_device":{1},"session_id":"s",)"
                                                R"("created_at_ms":1,"expires_at_ms":2}}}})",
                                                episode, other)));
    sync_client::handoff::Client handoff(sync_client::sync_http_client(server.url()), token,
                                         std::nullopt);
    const auto state = handoff.state();
    ASSERT_TRUE(state) << state.error().message;
    ASSERT_TRUE(state->now_playing && state->pause_request);
    expect_clean(state->now_playing->device.name, token);
    expect_clean(state->now_playing->episode.title, token);
    expect_clean(state->pause_request->by_device.name, token);
    expect_clean(state->pause_request->episode.title, token);
    EXPECT_TRUE(state->now_playing->device.name.starts_with("[31m[device token][device token]"))
        << state->now_playing->device.name;

    // The sign-in reply names the library with the token it brings.
    const std::string fresh = "fresh-token-0123456789abcdef";
    server.answer("POST", "/v1/devices",
                  Canned::json(200, fmt::format(R"({{"device_id":"d9","token":"{}",)"
                                                R"("library_name":"{}"}})",
                                                fresh, hostile(fresh))));
    testing::SyncPeer other_peer("desktop", catalogue, /*enrolled=*/false);
    FileTokenStore tokens;
    must(other_peer.store().sync_sign_in(server.url(), "code", tokens, other_peer.path(),
                                         "desktop"));
    expect_clean(
        other_peer.value("SELECT value FROM sync_meta WHERE key = 'library_name'").value_or(""),
        fresh);
}

TEST(ServerTexts, EveryOccurrenceOfTheTokenIsHidden) {
    const struct {
        std::string_view text;
        std::string_view token;
        std::string_view shown;
    } cases[] = {
        {"aaab", "aab", "a[device token]"},
        {"abababc", "ababc", "ab[device token]"},
        {"aaaa", "aa", "[device token][device token]"},
        {"aaa", "aa", "[device token]a"},
        {"xa\x01"
         "ab",
         "aab", "x[device token]"},
        {"no token here", "secret", "no token here"},
        {"secret", "", "secret"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sync_client::server_text(c.text, c.token), c.shown) << c.text;
    }
    // The reply that repeats the token 200,000 times, hidden in one pass.
    const std::string token(43, 't');
    std::string repeated;
    for (int i = 0; i < 200'000; ++i)
        repeated += token;
    const std::string shown = sync_client::server_text(repeated, token);
    EXPECT_TRUE(shown.starts_with("[device token][device token]")) << shown;
    expect_clean(shown, token);
}

}  // namespace
}  // namespace quillora::core
