// The playback handoff client: its strict reader of the state reply, its two requests against the
// loopback sync server, and the library's side (the client of a library, episodes on the wire).

#include "quillora/core/sync_client/handoff.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "episode_support.hpp"
#include "quillora/base/hash.hpp"
#include "quillora/base/json_value.hpp"
#include "quillora/core/outbox/outbox.hpp"
#include "quillora/sync/testing/sync_server.hpp"

namespace quillora::core::sync_client::handoff {
namespace {

using base::json::Value;
using sync::testing::SyncServer;
using testing::must;

constexpr std::string_view episode_json =
    R"({"id":"e1","identity":"https://example.com/feed\u001eguid-1","title":"One"})";
constexpr std::string_view device_json =
    R"({"kind":"phone","id":"d2","name":"Phone","current":false})";

// The arguments go into the text as they are, without quoting, so a case can pass a wrong token
// such as 1.5 or a quoted "1". `updated` brings its own leading comma: an empty one drops the
// field with its comma, and a longer one can add a further field after it.
std::string now_playing_json(std::string_view position = "1500",
                             std::string_view updated = R"(,"updated_at_ms":99)",
                             std::string_view device = device_json) {
    // Doubled braces print as one brace. The arguments follow the order of the fields in the text,
    // not the order of the parameters.
    return fmt::format(
        R"({{"episode":{},"device":{},"session_id":"s1","position_ms":{},"speed":1.25,)"
        R"("status":"playing"{}}})",
        episode_json, device, position, updated);
}

// `from` must occur in `text`: otherwise find gives npos and replace throws std::out_of_range,
// which fails the test rather than letting a case run on unchanged text.
std::string replace_first(std::string text, std::string_view from, std::string_view to) {
    return text.replace(text.find(from), from.size(), to);
}

// Each case is a whole reply text with the state it must read as. Most accepted texts share one
// expected value, so the object form, the array form and the cleaned device name are all held to
// the same result.
TEST(HandoffState, IsReadStrictly) {
    // The members stand in the order that the array form of the reply uses, as the "positional
    // records" case shows. The speed 1.25 is exact in binary, so comparing it needs no tolerance.
    const NowPlaying playing{{"e1", "https://example.com/feed\x1eguid-1", "One"},
                             {"phone", "d2", "Phone", false},
                             "s1",
                             1500,
                             1.25,
                             "playing",
                             99};
    // The kind is empty because the by_device object below has none: a missing kind is accepted,
    // while a missing name is refused in the cases.
    const PauseRequest pause{{"e1", "https://example.com/feed\x1eguid-1", "One"},
                             {"", "d3", "Tablet", false},
                             "s0",
                             7,
                             8};
    const std::string pause_json =
        fmt::format(R"({{"episode":{},"by_device":{{"id":"d3","name":"Tablet","current":false}},)"
                    R"("session_id":"s0","created_at_ms":7,"expires_at_ms":8}})",
                    episode_json);
    // An expected State{} and no expected state are different outcomes: the first is a readable
    // reply in which nothing plays and nobody asks for a pause, the second is an error.
    struct Case {
        std::string name;
        std::string text;
        std::optional<State> expected;  // none: refused
    };
    const Case cases[] = {
        {"empty object", "{}", State{}},
        {"null now playing", R"({"now_playing":null})", State{}},
        {"both null", R"({"now_playing":null,"pause_request":null})", State{}},
        {"both null as an array", "[null,null]", State{}},
        {"unknown keys", R"({"later":{"a":[1]},"now_playing":null})", State{}},
        {"now playing", fmt::format(R"({{"now_playing":{}}})", now_playing_json()),
         State{playing, std::nullopt}},
        {"both",
         fmt::format(R"({{"now_playing":{},"pause_request":{}}})", now_playing_json(), pause_json),
         State{playing, pause}},
        {"positional records",
         R"([[["e1","https://example.com/feed\u001eguid-1","One"],["phone","d2","Phone",false],)"
         R"("s1",1500,1.25,"playing",99],null])",
         State{playing, std::nullopt}},
        {"integer speed",
         replace_first(fmt::format(R"({{"now_playing":{}}})", now_playing_json()), "1.25", "1"),
         State{NowPlaying{playing.episode, playing.device, "s1", 1500, 1.0, "playing", 99},
               std::nullopt}},
        {"device name with control characters",
         fmt::format(R"({{"now_playing":{}}})",
                     now_playing_json("1500", R"(,"updated_at_ms":99)",
                                      R"({"kind":"phone","id":"d2","name":"Ph\none\u0007",)"
                                      R"("current":false})")),
         State{playing, std::nullopt}},
        {"negative position", fmt::format(R"({{"now_playing":{}}})", now_playing_json("-1")),
         std::nullopt},
        {"fractional position", fmt::format(R"({{"now_playing":{}}})", now_playing_json("1.5")),
         std::nullopt},
        {"position 1.0", fmt::format(R"({{"now_playing":{}}})", now_playing_json("1.0")),
         std::nullopt},
        {"position 1e3", fmt::format(R"({{"now_playing":{}}})", now_playing_json("1e3")),
         std::nullopt},
        {"position as text", fmt::format(R"({{"now_playing":{}}})", now_playing_json("\"1\"")),
         std::nullopt},
        {"no updated_at_ms", fmt::format(R"({{"now_playing":{}}})", now_playing_json("1500", "")),
         std::nullopt},
        {"repeated state key",
         fmt::format(R"({{"now_playing":null,"now_playing":{}}})", now_playing_json()),
         std::nullopt},
        {"repeated field",
         fmt::format(R"({{"now_playing":{}}})",
                     now_playing_json("1500", R"(,"updated_at_ms":99,"status":"recent")")),
         std::nullopt},
        {"device without name",
         fmt::format(R"({{"now_playing":{}}})", now_playing_json("1500", R"(,"updated_at_ms":99)",
                                                                 R"({"id":"d2","current":false})")),
         std::nullopt},
        {"device current as text",
         fmt::format(R"({{"now_playing":{}}})",
                     now_playing_json("1500", R"(,"updated_at_ms":99)",
                                      R"({"id":"d2","name":"P","current":"no"})")),
         std::nullopt},
        {"pause without expiry",
         fmt::format(R"({{"pause_request":{}}})",
                     pause_json.substr(0, pause_json.find(R"(,"expires_at_ms")")) + "}"),
         std::nullopt},
        {"short array", "[null]", std::nullopt},
        {"long array", "[null,null,null]", std::nullopt},
        {"null", "null", std::nullopt},
        {"number", "5", std::nullopt},
        {"text", "\"{}\"", std::nullopt},
        {"empty", "", std::nullopt},
        {"two values", "{} {}", std::nullopt},
        {"HTML", "<html></html>", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_state(c.text);
        if (c.expected) {
            // This has to be an ASSERT, as the next line dereferences the result. The error text
            // is only evaluated when the assertion fails, so a readable state is never asked for
            // its error.
            ASSERT_TRUE(read) << read.error().to_string();
            EXPECT_EQ(*read, *c.expected);
        } else {
            EXPECT_FALSE(read) << c.text;
        }
    }
}

// The id is the hash of the whole identity, separator included, so two devices that know the same
// feed and guid arrive at the same id without asking the server.
TEST(HandoffEpisodes, AreNamedByTheHashOfTheirIdentity) {
    const EpisodeRef ref = episode_ref("https://example.com/feed\x1eguid-1");
    EXPECT_EQ(ref.id, base::sha256_hex("https://example.com/feed\x1eguid-1"));
    // The line above compares against the same hash function, so this checks the form on its own:
    // regex_match must cover the whole string, 64 lowercase hex digits.
    EXPECT_TRUE(std::regex_match(ref.id, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(ref.identity, "https://example.com/feed\x1eguid-1");
    // An identity carries no title, so the reference leaves it empty.
    EXPECT_EQ(ref.title, "");
}

// The id the wire gives an episode.
const std::string kWireId = base::sha256_hex("https://example.com/feed\x1eguid-1");

// Each client gets an HTTP client of its own but may share the device's token, so several clients
// with different libraries can act for one device. Without a library, requests name none.
Client client_of(const SyncServer& server, const SyncServer::Enrolment& device,
                 std::optional<std::string> library) {
    return Client(SyncHttpClient(server.url()), device.token, std::move(library));
}

TEST(HandoffClient, AsksForTheStateOfItsLibrary) {
    SyncServer server;
    const auto device = server.enroll("Laptop");
    Client with_library = client_of(server, device, device.library_id);
    auto state = with_library.state();
    ASSERT_TRUE(state) << state.error().message;
    // Nobody has reported any playback to this server yet, so the state is readable and empty.
    EXPECT_EQ(*state, State{});
    Client without_library = client_of(server, device, std::nullopt);
    ASSERT_TRUE(without_library.state());
    // The id holds a space, an ampersand, an equals sign and a character outside ASCII. Put into
    // the query unescaped, "&x=" would start a second parameter.
    Client odd_library = client_of(server, device, "lib 1&x=é");
    const auto refused = odd_library.state();
    ASSERT_FALSE(refused);
    // The message is put together from the server's own text, its error code and the HTTP status.
    EXPECT_EQ(refused.error().message, "no such library (unknown_library, HTTP 404)");

    const auto seen = server.requests();
    // The requests are read by index below, so a wrong count has to end the test here. The refused
    // request is among them, since it was the server that turned it down.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/v1/state");
    EXPECT_EQ(seen[0].query, "library=" + device.library_id);
    EXPECT_EQ(seen[0].authorization, "Bearer " + device.token);
    // With no library the parameter is left out altogether, rather than sent as an empty
    // "library=".
    EXPECT_EQ(seen[1].query, "");
    // The space becomes a plus sign, & becomes %26, = becomes %3D, and é becomes its two UTF-8
    // bytes, %C3%A9.
    EXPECT_EQ(seen[2].query, "library=lib+1%26x%3D%C3%A9");
}

TEST(HandoffClient, PassesFailuresOnAndRefusesInvalidStates) {
    SyncServer server;
    const auto device = server.enroll("Laptop");
    Client client = client_of(server, device, std::nullopt);
    struct Case {
        SyncServer::Canned answer;
        SyncErrorKind kind;
        std::string message;
    };
    // A reply with status 200 is still an error if its body is no valid state, whether it breaks a
    // field rule, is empty or is a web page put in the way by a network. A 401 gives SignedOut, so
    // callers can tell it from other failures. The 503 page holds no error code, which leaves the
    // place before the comma empty in "(, HTTP 503)".
    const Case cases[] = {
        {SyncServer::Canned::json(200,
                                  fmt::format(R"({{"now_playing":{}}})", now_playing_json("-1"))),
         SyncErrorKind::Server, "invalid playback handoff state"},
        {SyncServer::Canned::json(200, ""), SyncErrorKind::Server,
         "invalid playback handoff state"},
        {SyncServer::Canned::html(200, "<html>sign in to the Wi-Fi</html>"), SyncErrorKind::Server,
         "invalid playback handoff state"},
        {SyncServer::Canned::json(401,
                                  R"({"error":{"code":"unauthorized","message":"token revoked"}})"),
         SyncErrorKind::SignedOut, "token revoked (unauthorized, HTTP 401)"},
        {SyncServer::Canned::html(503, "<html>down</html>"), SyncErrorKind::Server,
         "sync server error (, HTTP 503)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        server.answer("GET", "/v1/state", c.answer);
        const auto state = client.state();
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error().kind, c.kind);
        EXPECT_EQ(state.error().message, c.message);
    }
}

TEST(HandoffClient, ChecksAPresenceBeforeSendingIt) {
    SyncServer server;
    const auto device = server.enroll("Laptop");
    Client client = client_of(server, device, std::nullopt);
    // This presence is valid in every field, and each case changes one of them, so a refusal can
    // only come from that field. Its position 0 also shows that the lowest position is accepted.
    const Presence good{kWireId, "s1", 0, 1.0, true};
    struct Case {
        std::string name;
        Presence presence;
        bool sent;
    };
    // Works on a copy, so no change carries over from one case into the next.
    const auto with = [&](auto change) {
        Presence presence = good;
        change(presence);
        return presence;
    };
    // Both ends of the speed range belong to it: 0.5 and 3.0 are sent, 0.49 and 3.01 are not. Not
    // a number needs its own case because every ordered comparison with it is false, so a check of
    // the form "below 0.5 or above 3.0" would let it pass.
    const Case cases[] = {
        {"slowest", with([](Presence& p) { p.speed = 0.5; }), true},
        {"fastest", with([](Presence& p) { p.speed = 3.0; }), true},
        {"too slow", with([](Presence& p) { p.speed = 0.49; }), false},
        {"too fast", with([](Presence& p) { p.speed = 3.01; }), false},
        {"infinite", with([](Presence& p) { p.speed = std::numeric_limits<double>::infinity(); }),
         false},
        {"not a number", with([](Presence& p) { p.speed = std::nan(""); }), false},
        {"negative position", with([](Presence& p) { p.position_ms = -1; }), false},
        {"no session", with([](Presence& p) { p.session_id.clear(); }), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the count afresh, so the check after the inner loop sees the requests of this
        // case alone.
        server.clear_requests();
        // Reports and takeovers are held to the same rules, so each presence is tried as both.
        for (bool takeover : {false, true}) {
            const auto sent = client.publish_presence(c.presence, takeover);
            if (c.sent) {
                EXPECT_TRUE(sent) << sent.error().message;
            } else {
                ASSERT_FALSE(sent);
                EXPECT_EQ(sent.error().kind, SyncErrorKind::Server);
                EXPECT_EQ(sent.error().message, "invalid playback presence");
            }
        }
        // A valid presence gives two requests, one for each value of takeover. Zero for the others
        // shows that they are refused on the device, before anything reaches the server.
        EXPECT_EQ(server.requests().size(), c.sent ? 2u : 0u);
    }
}

TEST(HandoffClient, SendsReportsAndTakeoversInTheirWireForm) {
    SyncServer server;
    const auto device = server.enroll("Laptop");
    Client with_library = client_of(server, device, device.library_id);
    Client without_library = client_of(server, device, std::nullopt);
    ASSERT_TRUE(with_library.publish_presence({kWireId, "s1", 1234, 1.5, false}, false));
    // The presence says it is playing, but a takeover leaves that field out of its action, as
    // checked below.
    ASSERT_TRUE(with_library.publish_presence({kWireId, "s1", 1234, 1.0, true}, true));
    ASSERT_TRUE(without_library.publish_presence({kWireId, "s1", 0, 2.0, true}, false));

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    std::vector<Value> bodies;
    for (const auto& request : seen) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/v1/actions");
        EXPECT_EQ(request.content_type, "application/json");
        EXPECT_EQ(request.authorization, "Bearer " + device.token);
        // The test server answered these with its own logic, not a canned reply, so the status
        // shows that it accepts the bodies.
        EXPECT_EQ(request.status, 200);
        bodies.push_back(must(base::json::parse_json(request.body)));
    }
    // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (const Value& body : bodies) {
        ASSERT_TRUE(body.is_object());
        std::vector<std::string> keys;
        for (const auto& [key, value] : body.items())
            keys.push_back(key);
        // The vectors compare in order, so this also fixes the order of the keys in the body. The
        // library key is there in all three bodies, even the one sent without a library.
        EXPECT_EQ(keys, (std::vector<std::string>{"request_id", "library", "action"}));
        EXPECT_TRUE(std::regex_match(body["request_id"].get<std::string>(), uuid));
    }
    // Each call makes a new request id, even for the same episode and session.
    EXPECT_NE(bodies[0]["request_id"], bodies[1]["request_id"]);
    EXPECT_NE(bodies[1]["request_id"], bodies[2]["request_id"]);
    const std::string first = seen[0].body;
    // The request id is random, so the text is compared from the library key on. Comparing text
    // rather than parsed values also fixes the field order and the way numbers are written, such
    // as 1.5. The four closing braces in the format print as two, ending the action and the body.
    EXPECT_EQ(first.substr(first.find(R"(,"library")")),
              fmt::format(R"(,"library":"{}","action":{{"episode_id":"{}","session_id":"s1",)"
                          R"("position_ms":1234,"speed":1.5,"playing":false,)"
                          R"("type":"playback.report"}}}})",
                          device.library_id, kWireId));
    // The five are the episode, the session, the position, the speed and the type; a report adds
    // playing as its sixth.
    EXPECT_EQ(bodies[1]["action"].size(), 5u);
    EXPECT_EQ(bodies[1]["action"]["type"], "playback.takeover");
    EXPECT_FALSE(bodies[1]["action"].contains("playing"));
    EXPECT_EQ(bodies[0]["action"].size(), 6u);
    // Unlike the query of a state request, which drops the parameter, the body keeps the key and
    // sets it to null.
    EXPECT_TRUE(bodies[2]["library"].is_null());

    // A reply the device does not read is not judged, but a failed one is passed on.
    server.answer("POST", "/v1/actions", SyncServer::Canned::html(200, "<html>thanks</html>"));
    // The same kind of page makes state() fail, because there the body is the answer; here the
    // status alone decides.
    EXPECT_TRUE(with_library.publish_presence({kWireId, "s1", 0, 1.0, true}, false));
    server.answer("POST", "/v1/actions",
                  SyncServer::Canned::json(
                      401, R"({"error":{"code":"unauthorized","message":"signed out"}})"));
    const auto refused = with_library.publish_presence({kWireId, "s1", 0, 1.0, true}, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SyncErrorKind::SignedOut);
}

// --- The library's side --------------------------------------------------------------------

using testing::add_episode;
using testing::add_show;
using testing::EpisodeRow;
using testing::Library;
using testing::ShowRow;

// The result has two layers: the outer one fails when the configuration is wrong, and the inner
// one is empty when handoff is merely off. The steps add the address, the token and the library id
// one after another to pass through both.
TEST(HandoffLibrary, BuildsTheClientOfASignedInLibrary) {
    SyncServer server;
    const auto device = server.enroll("Laptop");
    Library library;
    FileTokenStore tokens;

    // A server address without a token: handoff is off, and that is no error.
    must(library.store().set_sync_meta_value(sync_meta::server_url, server.url()));
    auto off = library.store().handoff_client(tokens, library.path());
    ASSERT_TRUE(off) << off.error().to_string();
    EXPECT_FALSE(*off);

    // Tokens are kept by library path, so the path given here must be the one later passed to
    // handoff_client.
    must(tokens.set(library.path(), device.token));
    must(library.store().set_sync_meta_value(sync_meta::library_id, device.library_id));
    auto on = library.store().handoff_client(tokens, library.path());
    ASSERT_TRUE(on) << on.error().to_string();
    // Both layers have to be checked before the client is used: the outer result may hold an
    // error, and the inner value may be empty.
    ASSERT_TRUE(*on);
    EXPECT_EQ((*on)->library(), device.library_id);
    ASSERT_TRUE((*on)->state());
    EXPECT_EQ(server.requests().back().query, "library=" + device.library_id);

    // The stored address is checked again.
    for (const std::string stored :
         {"http://sync.example.com", "https://user:pw@sync.example.com", "ftp://x"}) {
        // The token and the library id are still in place, so the address alone causes the
        // refusal: http to a remote host, a user and password within the address, and a scheme
        // that is not for the web. Each one is an error, not handoff being off.
        must(library.store().set_sync_meta_value(sync_meta::server_url, stored));
        const auto refused = library.store().handoff_client(tokens, library.path());
        EXPECT_FALSE(refused) << stored;
    }

    // The token is still stored, yet this is an error: a missing address counts as not configured,
    // while a missing token only turns handoff off.
    must(library.db().execute("DELETE FROM sync_meta WHERE key = 'server_url'"));
    const auto unconfigured = library.store().handoff_client(tokens, library.path());
    ASSERT_FALSE(unconfigured);
    EXPECT_EQ(unconfigured.error().to_string(), "no sync server configured");
}

TEST(HandoffLibrary, TranslatesBetweenLocalEpisodesAndWireIdentities) {
    Library library;
    ShowRow synced;
    synced.id = "s1";
    // This becomes the part of the identity before the separator; the episode's own id becomes the
    // part after it.
    synced.sync_id = "https://example.com/feed";
    add_show(library, synced);
    ShowRow unsynced;  // no sync identity
    unsynced.id = "s2";
    add_show(library, unsynced);
    for (const auto& [id, show] :
         {std::pair{"guid-1", "s1"}, std::pair{"guid\x1etwo", "s1"}, std::pair{"guid-3", "s2"}}) {
        EpisodeRow episode;
        episode.id = id;
        episode.show = show;
        add_episode(library, episode);
    }
    Store& store = library.store();

    const auto ref = must(store.handoff_episode("guid-1"));
    ASSERT_TRUE(ref);
    EXPECT_EQ(*ref, episode_ref("https://example.com/feed\x1eguid-1"));
    // An episode whose show has no sync identity cannot be named to other devices. That is an
    // empty result, not an error, and so is an episode the library does not have.
    EXPECT_EQ(must(store.handoff_episode("guid-3")), std::nullopt);
    EXPECT_EQ(must(store.handoff_episode("missing")), std::nullopt);

    struct Case {
        std::string identity;
        std::optional<std::string> episode;
    };
    const Case cases[] = {
        {"https://example.com/feed\x1eguid-1", "guid-1"},
        {"https://example.com/feed\x1eguid\x1etwo", "guid\x1etwo"},  // split at the first
        {"https://example.com/feed\x1eguid-9", std::nullopt},
        {"https://other.example.com/feed\x1eguid-1", std::nullopt},
        {"https://example.com/feed guid-1", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identity);
        EXPECT_EQ(must(store.handoff_local_episode(c.identity)), c.episode);
    }
    // A round trip.
    EXPECT_EQ(must(store.handoff_local_episode(ref->identity)), "guid-1");
}

}  // namespace
}  // namespace quillora::core::sync_client::handoff
