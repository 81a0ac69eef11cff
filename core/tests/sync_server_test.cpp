// Every request of the sync protocol through the sync client against the loopback sync server,
// with the server's error answers: enrolment, the operation log, pulls, snapshots,
// acknowledgements and playback handoff.

#include "quillora/sync/testing/sync_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "quillora/base/hash.hpp"
#include "quillora/base/json_value.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/base/uuid.hpp"
#include "quillora/core/outbox/outbox.hpp"
#include "quillora/core/sync_client/handoff.hpp"
#include "quillora/core/sync_client/sync_client.hpp"
#include "quillora/sync/op_json.hpp"
#include "quillora/sync/state_json.hpp"

namespace quillora::core::sync_client {
namespace {

using base::json::Value;
using sync::testing::SyncServer;

// A device that makes operations the way the library does: each on the state it has applied.
struct Author {
    // Must be the id the server gave at enrolment when the operations are pushed: the server
    // refuses an operation whose device is not the one the token belongs to.
    std::string device;
    // Holds each operation this author has made or been given through apply. The next operation's
    // sequence and context come from it, so a test that wants an author to have seen another
    // device's work applies that work here first.
    sync::State state;

    // Makes the operation from the current state and at once applies it to that state, so a second
    // call follows the first: from an empty state the calls give sequences 1, 2, 3. The number is
    // used up here even if the operation is never pushed or the server refuses it.
    sync::Op next(sync::OpKind kind) {
        sync::Op op = new_operation(state, device, std::move(kind));
        EXPECT_TRUE(state.apply(op));
        return op;
    }
};

sync::OpKind subscribe(std::string show) {
    return sync::OpKind{sync::OpKind::Subscribe{std::move(show), "A show"}};
}

// The flag is always true; a test that needs the opposite edits a copy of the operation.
sync::OpKind played(std::string show, std::string publisher_id) {
    return sync::OpKind{
        sync::OpKind::SetPlayed{sync::EpisodeKey{std::move(show), std::move(publisher_id)}, true}};
}

// Wraps the operations, in the order given, as the body of a push. The order matters, since the
// server wants each sequence to follow the one before.
Value ops_body(const std::vector<sync::Op>& ops) {
    // Starting from an explicit array makes an empty list come out as [] instead of null; the
    // oversized body further down is built from an empty list.
    Value list = Value::array();
    for (const sync::Op& op : ops)
        list.push_back(sync::op_to_value(op));
    Value body = Value::object();
    body["ops"] = std::move(list);
    return body;
}

// One enrolled device with its own HTTP client. Tests fill in the server and the enrolment, and
// the client takes its address from the server, so the server member has to stay declared before
// it. The server is only referred to and must outlive this object.
struct Connected {
    SyncServer& server;
    SyncServer::Enrolment device;
    SyncHttpClient client{server.url()};

    // Signs each request with the device's own token, so which Connected is used decides which
    // device the server sees.
    SyncResult<Value> get(std::string_view path) {
        return sync_request(client, "GET", path, device.token);
    }
    SyncResult<Value> post(std::string_view path, Value body) {
        return sync_request(client, "POST", path, device.token, std::move(body));
    }
    // On success the result holds acked_seq, the highest sequence the server now has from this
    // device.
    SyncResult<Value> push(const std::vector<sync::Op>& ops) {
        return post("/v1/ops", ops_body(ops));
    }
};

TEST(SyncServerProtocol, EnrolsDevicesByCode) {
    SyncServer server("Home");
    const std::string work = server.add_library("Work");
    SyncHttpClient client(server.url());
    // The code is for the second library, not the one the server started with, so the library_id
    // checked below can only have come from the code.
    const std::string code = server.issue_code(work);

    Value body = Value::object();
    body["code"] = code;
    body["name"] = "Laptop";
    // A device has no token before it is enrolled, so none is passed.
    auto enrolled = sync_request(client, "POST", "/v1/devices", std::nullopt, body);
    ASSERT_TRUE(enrolled) << enrolled.error().message;
    EXPECT_TRUE((*enrolled)["device_id"].is_string());
    EXPECT_TRUE((*enrolled)["token"].is_string());
    EXPECT_EQ((*enrolled)["library_id"], work);
    EXPECT_EQ((*enrolled)["library_name"], "Work");
    // The latest request in the server's log is the enrolment, and it must have gone out without
    // an Authorization header.
    EXPECT_FALSE(server.requests().back().authorization);

    // The new token signs requests in; the code is spent.
    const std::string token = (*enrolled)["token"].get<std::string>();
    EXPECT_TRUE(fetch_server_libraries(server.url(), token));
    // The same body again, so the only thing that has changed is that its code has been used.
    const auto again = sync_request(client, "POST", "/v1/devices", std::nullopt, body);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, SyncErrorKind::Server);
    EXPECT_EQ(again.error().message, "sign-in code is not valid (invalid_code, HTTP 400)");
    // With no body there is no code to judge, and the answer is invalid_request instead of
    // invalid_code.
    const auto empty = sync_request(client, "POST", "/v1/devices", std::nullopt);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().message.ends_with("(invalid_request, HTTP 400)"));

    // A sibling code minted with the token enrols another device into the library it names.
    const auto sibling = mint_sibling_code(server.url(), token, std::nullopt, "Kids");
    ASSERT_TRUE(sibling) << sibling.error().to_string();
    // Only the code is replaced; the second device enrols under the same name, which the server
    // accepts.
    body["code"] = sibling->code;
    auto second = sync_request(client, "POST", "/v1/devices", std::nullopt, body);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ((*second)["library_id"], sibling->library_id);
    EXPECT_EQ((*second)["library_name"], "Kids");
}

TEST(SyncServerProtocol, RefusesRequestsWithoutAValidToken) {
    SyncServer server;
    const auto device = server.enroll("Laptop");
    SyncHttpClient client(server.url());
    // A request with no token and one with a token the server never gave out must look the same to
    // the client: both end as SignedOut with the same message.
    const std::optional<std::string> tokens[] = {std::nullopt, std::string("token-unknown")};
    for (const auto& token : tokens) {
        const auto got = sync_request(client, "GET", "/v1/snapshot", token);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, SyncErrorKind::SignedOut);
        EXPECT_EQ(got.error().message, "missing or invalid device token (unauthorized, HTTP 401)");
    }
    // The token works just before it is revoked, which ties the refusal that follows to the
    // revocation.
    ASSERT_TRUE(sync_request(client, "GET", "/v1/snapshot", device.token));
    server.revoke(device.device_id);
    const auto revoked = sync_request(client, "GET", "/v1/snapshot", device.token);
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().kind, SyncErrorKind::SignedOut);

    // The token here is already revoked, yet the answer is 404 and not 401: the server looks at
    // the path before it looks at the token.
    const auto unknown = sync_request(client, "GET", "/v1/nothing", device.token);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "no such endpoint (not_found, HTTP 404)");
}

TEST(SyncServerProtocol, AppendsOperationsThatFollowAndRefusesTheRest) {
    SyncServer server;
    Connected laptop{server, server.enroll("Laptop")};
    Connected phone{server, server.enroll("Phone")};
    // Starts from an empty state under the laptop's id, so its first two operations carry
    // sequences 1 and 2.
    Author author{laptop.device.device_id, {}};
    const sync::Op first = author.next(subscribe("https://example.com/feed"));
    const sync::Op second = author.next(played("https://example.com/feed", "guid-1"));

    auto pushed = laptop.push({first, second});
    ASSERT_TRUE(pushed) << pushed.error().message;
    // One number answers the whole batch: 2 is the sequence of the last operation taken.
    EXPECT_EQ(*pushed, Value::parse(R"({"acked_seq":2})"));

    // An identical resend is acknowledged again and not appended twice.
    pushed = laptop.push({second});
    ASSERT_TRUE(pushed) << pushed.error().message;
    EXPECT_EQ((*pushed)["acked_seq"], 2);
    // Compares the whole log, so a second copy of the resent operation or a changed order would
    // show.
    EXPECT_EQ(server.operations(laptop.device.library_id), (std::vector<sync::Op>{first, second}));

    // Another operation under a used number; the same one sent again (same id) was taken above.
    sync::Op reused = second;
    // A new id under sequence 2 makes this a different operation and not a resend.
    reused.id = "5d6e7f80-91a2-4b3c-8d4e-5f6071829304";
    reused.kind = played("https://example.com/feed", "guid-2");
    // Takes sequence 3, the number the server expects next, so the schema version is all that is
    // wrong with it. It also moves the author's state on to 3, which is why that state is built
    // anew further down.
    sync::Op newer_schema = author.next(played("https://example.com/feed", "guid-3"));
    newer_schema.schema_version = 2;
    // Made under the phone's id but pushed with the laptop's token.
    Author stranger{phone.device.device_id, {}};
    const sync::Op foreign = stranger.next(subscribe("https://example.com/other"));
    sync::Op gap = first;
    // Sequence and context are changed together: a context of 4 is right for sequence 5, since an
    // operation's context counts its own device's operations before it. What is left to refuse is
    // that the log ends at 2, so 3 and 4 are absent.
    gap.seq = 5;
    gap.context = sync::VersionVector();
    gap.context.set(gap.device, 4);
    // The next number, under a context that says its device had merged only the first.
    sync::Op mismatched = second;
    mismatched.id = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
    // The number follows the log's 2, but the context copied from the second operation still
    // counts one earlier operation of this device where sequence 3 needs two.
    mismatched.seq = 3;
    struct Case {
        std::string name;
        std::vector<sync::Op> ops;
        SyncErrorKind kind;
        std::string message;
    };
    // The client turns some server codes into error kinds of their own and leaves the rest as
    // Server, so both the kind and the full message are checked.
    const Case cases[] = {
        {"a used sequence",
         {reused},
         SyncErrorKind::SequenceReuse,
         "sequence 2 of this device is taken (sequence_reuse, HTTP 409)"},
        {"another schema",
         {newer_schema},
         SyncErrorKind::UpdateRequired,
         "operation schema 2 is not supported (unsupported_schema, HTTP 400)"},
        {"another device",
         {foreign},
         SyncErrorKind::WrongDevice,
         "operation belongs to another device (wrong_device, HTTP 403)"},
        {"a gap",
         {gap},
         SyncErrorKind::Server,
         "sequence 5 does not follow 2 (sequence_gap, HTTP 409)"},
        {"a context that does not match",
         {mismatched},
         SyncErrorKind::Server,
         "operation context does not match its sequence (invalid_request, HTTP 400)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = laptop.push(c.ops);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, c.kind);
        EXPECT_EQ(refused.error().message, c.message);
    }
    // None of the five refused pushes added anything to the log.
    EXPECT_EQ(server.operations(laptop.device.library_id).size(), 2u);

    // A batch is taken whole or not at all.
    author.state = sync::State();
    // The emptied state is filled again with just the two operations the server holds. Otherwise
    // it would still count the refused sequence 3, and the next operation would be numbered 4 and
    // refused as a gap.
    ASSERT_TRUE(author.state.apply(first));
    ASSERT_TRUE(author.state.apply(second));
    const sync::Op third = author.next(played("https://example.com/feed", "guid-3"));
    // The first operation of this batch is fine on its own; the second reuses sequence 2. Had the
    // server kept the good one, the log would now hold three.
    EXPECT_FALSE(laptop.push({third, reused}));
    EXPECT_EQ(server.operations(laptop.device.library_id).size(), 2u);
    // The same operation sent alone is taken as sequence 3, so the refused batch left that number
    // free.
    pushed = laptop.push({third});
    ASSERT_TRUE(pushed);
    EXPECT_EQ((*pushed)["acked_seq"], 3);

    // An operation with nothing but a sequence cannot be read as one, and the client reports that
    // as a plain Server error.
    const auto malformed = laptop.post("/v1/ops", Value::parse(R"({"ops":[{"seq":1}]})"));
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().kind, SyncErrorKind::Server);
    // The list of operations is empty, so it is the nine mebibytes of padding and not a count of
    // operations that makes the body too large.
    Value oversized = ops_body({});
    oversized["pad"] = std::string(9 * 1024 * 1024, 'x');
    const auto too_large = laptop.post("/v1/ops", std::move(oversized));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().kind, SyncErrorKind::PayloadTooLarge);
}

TEST(SyncServerProtocol, PullsPagesAndSnapshots) {
    SyncServer server;
    Connected laptop{server, server.enroll("Laptop")};
    Connected phone{server, server.enroll("Phone")};
    Author a{laptop.device.device_id, {}};
    Author b{phone.device.device_id, {}};
    std::vector<sync::Op> log;
    log.push_back(a.next(subscribe("https://example.com/feed")));
    log.push_back(a.next(played("https://example.com/feed", "guid-1")));
    // The laptop pushes first, so its operations take places 1 and 2 of the shared log. The order
    // of pushes has to match the order in which the test's own log is filled.
    ASSERT_TRUE(laptop.push({log[0], log[1]}));
    // The phone's author merges the laptop's operations before it makes any, as a device that has
    // pulled them would. From here on its state is the merge of the whole log, which the snapshot
    // check below depends on.
    for (const sync::Op& op : log)
        ASSERT_TRUE(b.state.apply(op));
    log.push_back(b.next(played("https://example.com/feed", "guid-2")));
    log.push_back(b.next(subscribe("https://example.com/other")));
    log.push_back(b.next(played("https://example.com/other", "guid-9")));
    ASSERT_TRUE(phone.push({log[2], log[3], log[4]}));
    // Two pushes of a hundred, the most one push may carry, bring the log to 2 + 3 + 200 = 205
    // operations.
    for (int batch = 0; batch < 2; ++batch) {
        std::vector<sync::Op> ops;
        for (int n = 0; n < 100; ++n) {
            ops.push_back(
                b.next(played("https://example.com/other", fmt::format("{}-{}", batch, n))));
            log.push_back(ops.back());
        }
        ASSERT_TRUE(phone.push(ops));
    }

    // Pages of the client's hundred: next and more lead through the log.
    std::vector<sync::Op> pulled;
    // Zero asks from the start of the log; after that the cursor is the place of the last
    // operation received, and the next page begins just behind it.
    std::uint64_t cursor = 0;
    std::vector<std::pair<std::uint64_t, bool>> pages;
    // The server's answer decides when to stop. A failed page ends the test through the assertion,
    // so the loop does not repeat a request that was refused.
    for (bool more = true; more;) {
        auto page = laptop.get(fmt::format("/v1/ops?after={}&limit=100", cursor));
        ASSERT_TRUE(page) << page.error().message;
        // The operations are read back by the same reader that handles protocol JSON elsewhere, so
        // the comparison with the log also covers the round trip through text.
        const auto read = sync::read_op_value((*page)["ops"].get_ref<const Value::array_t&>());
        pulled.insert(pulled.end(), read.ops.begin(), read.ops.end());
        cursor = (*page)["next"].get<std::uint64_t>();
        more = (*page)["more"].get<bool>();
        pages.emplace_back(cursor, more);
    }
    EXPECT_EQ(pulled, log);
    // Two full pages, then one of five. The flag is already false on the page that reaches 205, so
    // no extra empty request is needed to find the end.
    EXPECT_EQ(pages, (std::vector<std::pair<std::uint64_t, bool>>{
                         {100, true}, {200, true}, {205, false}}));
    // Asking from the very end is not an error: the page is empty and next stays where it was.
    auto empty_page = laptop.get("/v1/ops?after=205&limit=100");
    ASSERT_TRUE(empty_page);
    EXPECT_EQ(*empty_page, Value::parse(R"({"ops":[],"next":205,"more":false})"));

    // The snapshot is the merge of the whole log with the real model.
    auto snapshot_value = phone.get("/v1/snapshot");
    ASSERT_TRUE(snapshot_value) << snapshot_value.error().message;
    auto snapshot = sync::read_snapshot(*snapshot_value);
    ASSERT_TRUE(snapshot) << snapshot.error().to_string();
    EXPECT_EQ(snapshot->schema_version, 1u);
    // The snapshot's cursor is the log's length, so a device that loads the snapshot can go on
    // pulling from there.
    EXPECT_EQ(snapshot->cursor, 205u);
    // The phone's author has applied all 205 operations, so its state is the expected merge; both
    // sides are compared as written JSON.
    EXPECT_EQ(sync::write_state_json(snapshot->state), sync::write_state_json(b.state));

    // Asked for a snapshot, and a cursor the server does not know.
    server.require_snapshot(1);
    // The two paths are refused for different reasons with the same code. The first uses up the
    // single refusal asked for above; the second names place 206 in a log of 205.
    for (const std::string path : {"/v1/ops?after=0&limit=100", "/v1/ops?after=206&limit=100"}) {
        const auto refused = laptop.get(path);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, SyncErrorKind::Server);
        EXPECT_NE(refused.error().message.find("snapshot_required"), std::string::npos);
    }
    // The path refused a moment ago works again, since the demand for a snapshot was for one
    // request.
    EXPECT_TRUE(laptop.get("/v1/ops?after=0&limit=100"));
    // No query at all, a cursor that is not a number and a page size of zero.
    for (const std::string path : {"/v1/ops", "/v1/ops?after=x", "/v1/ops?after=0&limit=0"}) {
        const auto refused = laptop.get(path);
        ASSERT_FALSE(refused) << path;
        EXPECT_TRUE(refused.error().message.ends_with("(invalid_request, HTTP 400)"));
    }

    // From now on the server claims there is more even at the end of the log. A client that
    // trusted the flag alone would ask forever, and this setting lets other tests put it in that
    // spot.
    server.endless_more();
    auto endless = laptop.get("/v1/ops?after=205&limit=100");
    ASSERT_TRUE(endless);
    EXPECT_EQ(*endless, Value::parse(R"({"ops":[],"next":205,"more":true})"));
}

TEST(SyncServerProtocol, RecordsAcknowledgements) {
    SyncServer server;
    Connected laptop{server, server.enroll("Laptop")};
    Author a{laptop.device.device_id, {}};
    ASSERT_TRUE(laptop.push({a.next(subscribe("https://example.com/feed"))}));
    // No acknowledgement yet is kept apart from an acknowledgement of cursor 0.
    EXPECT_EQ(server.acknowledged(laptop.device.device_id), std::nullopt);
    auto acked = laptop.post("/v1/ack", Value::parse(R"({"cursor":1})"));
    ASSERT_TRUE(acked) << acked.error().message;
    EXPECT_EQ(server.acknowledged(laptop.device.device_id), 1u);
    // The log holds one operation, so 1 is the highest cursor that can be acknowledged and 2 is
    // already too far.
    const auto beyond = laptop.post("/v1/ack", Value::parse(R"({"cursor":2})"));
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message, "the cursor is beyond the log (invalid_cursor, HTTP 400)");
    EXPECT_FALSE(laptop.post("/v1/ack", Value::parse(R"({"cursor":-1})")));
    // Neither the cursor that was too high nor the negative one replaced the value stored before.
    EXPECT_EQ(server.acknowledged(laptop.device.device_id), 1u);
}

TEST(SyncServerProtocol, HandsPlaybackOver) {
    SyncServer server;
    const auto laptop = server.enroll("Laptop");
    const auto phone = server.enroll("Phone");
    // Show address and publisher id joined by the separator character 0x1e, the same pair that
    // keys the episode in the played operation below.
    const std::string identity = std::string("https://example.com/feed") + '\x1e' + "guid-1";
    server.set_episode_title(identity, "Episode one");
    Author a{laptop.device_id, {}};
    // Put straight into the log without a request, since this test is about handoff and not about
    // pushing.
    ASSERT_TRUE(server.append(laptop.library_id, a.next(subscribe("https://example.com/feed"))));
    ASSERT_TRUE(
        server.append(laptop.library_id, a.next(played("https://example.com/feed", "guid-1"))));
    handoff::Client on_laptop(SyncHttpClient(server.url()), laptop.token, laptop.library_id);
    // The phone names no library while the laptop names its own; the server accepts both.
    handoff::Client on_phone(SyncHttpClient(server.url()), phone.token, std::nullopt);
    const handoff::EpisodeRef episode = handoff::episode_ref(identity);

    auto nothing = on_phone.state();
    ASSERT_TRUE(nothing) << nothing.error().message;
    // Before any device has published, the answer is an empty state and not an error.
    EXPECT_EQ(*nothing, handoff::State{});

    ASSERT_TRUE(
        on_laptop.publish_presence({episode.id, "laptop-session", 61000, 1.5, true}, false));
    auto seen = on_phone.state();
    ASSERT_TRUE(seen) << seen.error().message;
    ASSERT_TRUE(seen->now_playing);
    const handoff::NowPlaying& playing = *seen->now_playing;
    // The laptop sends only the episode's id; the identity and the title in the answer are filled
    // in by the server.
    EXPECT_EQ(playing.episode, (handoff::EpisodeRef{episode.id, identity, "Episode one"}));
    EXPECT_EQ(playing.device, (handoff::Device{"desktop", laptop.device_id, "Laptop", false}));
    EXPECT_EQ(playing.session_id, "laptop-session");
    EXPECT_EQ(playing.position_ms, 61000u);
    EXPECT_EQ(playing.speed, 1.5);
    EXPECT_EQ(playing.status, "playing");
    // A plain report, published with false as its last argument, asks nobody to pause.
    EXPECT_FALSE(seen->pause_request);
    // The laptop is not offered its own presence.
    auto own = on_laptop.state();
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->now_playing);

    // The phone takes over: the laptop is asked to pause its session.
    ASSERT_TRUE(on_phone.publish_presence({episode.id, "phone-session", 61000, 1.5, true}, true));
    auto asked = on_laptop.state();
    ASSERT_TRUE(asked) << asked.error().message;
    ASSERT_TRUE(asked->pause_request);
    // The request names the laptop's own session, not the phone's, so the laptop can tell which of
    // its playbacks is meant.
    EXPECT_EQ(asked->pause_request->session_id, "laptop-session");
    EXPECT_EQ(asked->pause_request->episode.id, episode.id);
    EXPECT_EQ(asked->pause_request->by_device,
              (handoff::Device{"desktop", phone.device_id, "Phone", false}));
    EXPECT_GT(asked->pause_request->expires_at_ms, asked->pause_request->created_at_ms);
    ASSERT_TRUE(asked->now_playing);
    EXPECT_EQ(asked->now_playing->device.id, phone.device_id);
    EXPECT_EQ(asked->now_playing->status, "playing");
    auto phone_view = on_phone.state();
    ASSERT_TRUE(phone_view && phone_view->now_playing);
    EXPECT_EQ(phone_view->now_playing->device.id, laptop.device_id);
    // The laptop has sent nothing since its report of playing; the phone's takeover alone turned
    // its status into recent.
    EXPECT_EQ(phone_view->now_playing->status, "recent");
    EXPECT_FALSE(phone_view->pause_request);

    // A second takeover from the laptop asks the phone, with a later request time.
    ASSERT_TRUE(on_laptop.publish_presence({episode.id, "laptop-2", 0, 1.0, true}, true));
    auto phone_asked = on_phone.state();
    ASSERT_TRUE(phone_asked && phone_asked->pause_request);
    EXPECT_EQ(phone_asked->pause_request->session_id, "phone-session");
    // The times must differ strictly, so that a device can tell a new request from one it has
    // already seen.
    EXPECT_GT(phone_asked->pause_request->created_at_ms, asked->pause_request->created_at_ms);

    // An action sent again under its request id is applied once.
    Value action = Value::parse(fmt::format(
        R"({{"request_id":"0b7d4c7e-1c2a-4f3b-8d9e-5a6b7c8d9e0f","library":null,"action":{{"episode_id":"{}","session_id":"x",)"
        R"("position_ms":5,"speed":1.0,"playing":true,"type":"playback.report"}}}})",
        episode.id));
    // Sends the action by hand, because the test has to choose the request id itself in order to
    // repeat it.
    SyncHttpClient raw(server.url());
    ASSERT_TRUE(sync_request(raw, "POST", "/v1/actions", phone.token, action));
    // Same request id, other content. The resend is accepted, but the session stays x, which shows
    // that the server answers a known id without applying the action again.
    action["action"]["session_id"] = "y";
    ASSERT_TRUE(sync_request(raw, "POST", "/v1/actions", phone.token, action));
    auto after_resend = on_laptop.state();
    ASSERT_TRUE(after_resend && after_resend->now_playing);
    EXPECT_EQ(after_resend->now_playing->session_id, "x");

    const std::string refused_actions[] = {
        R"({"library":null,"action":{}})",
        R"({"request_id":"r-2","library":null,"action":{"episode_id":"e","session_id":"s",)"
        R"("position_ms":-5,"speed":1.0,"playing":true,"type":"playback.report"}})",
        R"({"request_id":"r-3","library":null,"action":{"episode_id":"e","session_id":"s",)"
        R"("position_ms":5,"speed":1.0,"type":"playback.report"}})",
        R"({"request_id":"r-4","library":null,"action":{"episode_id":"e","session_id":"s",)"
        R"("position_ms":5,"speed":1.0,"type":"playback.pause"}})",
    };
    for (const std::string& body : refused_actions) {
        const auto refused =
            sync_request(raw, "POST", "/v1/actions", phone.token, Value::parse(body));
        ASSERT_FALSE(refused) << body;
        EXPECT_TRUE(refused.error().message.ends_with("(invalid_request, HTTP 400)"));
    }
    const std::string other = server.add_library("Work");
    // A fresh id is needed here, or the server would take the action for another resend of the one
    // before.
    action["request_id"] = "1c8e5d8f-2d3b-4a4c-9e0f-6b7c8d9e0f1a";
    action["library"] = other;
    const auto wrong_library = sync_request(raw, "POST", "/v1/actions", phone.token, action);
    ASSERT_FALSE(wrong_library);
    EXPECT_EQ(wrong_library.error().message,
              "the device belongs to another library (wrong_library, HTTP 403)");
}

TEST(SyncServerProtocol, IsAsStrictAsTheProtocol) {
    SyncServer server;
    Connected laptop{server, server.enroll("Laptop")};
    // What the client sends is taken.
    ASSERT_TRUE(laptop.get("/v1/ops?after=0&limit=100"));
    // In an empty log 0 is the end, so it may be acknowledged.
    ASSERT_TRUE(laptop.post("/v1/ack", Value::parse(R"({"cursor":0})")));

    // Anything framed otherwise is refused, however readable.
    httplib::Client raw("127.0.0.1", std::stoi(server.url().substr(server.url().rfind(':') + 1)));
    const httplib::Headers as_client = {{"Authorization", "Bearer " + laptop.device.token},
                                        {"User-Agent", "Quillora/0.2.3 (Linux)"}};
    httplib::Headers anonymous = as_client;
    anonymous.erase("User-Agent");
    // Each request is wrapped in a function and goes out only when the loop below reaches it; the
    // functions capture by reference and must not outlive the test.
    const struct {
        const char* name;
        std::function<httplib::Result()> send;
    } cases[] = {
        {"no user agent", [&] { return raw.Get("/v1/ops?after=0&limit=100", anonymous); }},
        {"another query", [&] { return raw.Get("/v1/ops?limit=100&after=0", as_client); }},
        {"an extra query key", [&] { return raw.Get("/v1/ops?after=0&limit=100&x=1", as_client); }},
        {"a query on the snapshot", [&] { return raw.Get("/v1/snapshot?full=1", as_client); }},
        {"a POST of text",
         [&] { return raw.Post("/v1/ack", as_client, R"({"cursor":0})", "text/plain"); }},
        {"an extra body key",
         [&] {
             // The same body without x was taken above, so the extra key is the whole difference.
             return raw.Post("/v1/ack", as_client, R"({"cursor":0,"x":1})", "application/json");
         }},
        {"action keys in another order",
         [&] {
             return raw.Post(
                 "/v1/actions", as_client,
                 R"({"library":null,"request_id":"0b7d4c7e-1c2a-4f3b-8d9e-5a6b7c8d9e0f",)"
                 R"("action":{"episode_id":"e","session_id":"s","position_ms":5,)"
                 R"("speed":1.0,"playing":true,"type":"playback.report"}})",
                 "application/json");
         }},
        {"a request id that is no UUID",
         [&] {
             return raw.Post("/v1/actions", as_client,
                             R"({"request_id":"r-1","library":null,"action":{"episode_id":"e",)"
                             R"("session_id":"s","position_ms":5,"speed":1.0,"playing":true,)"
                             R"("type":"playback.report"}})",
                             "application/json");
         }},
        {"a takeover that says whether it plays",
         [&] {
             return raw.Post("/v1/actions", as_client,
                             R"({"request_id":"0b7d4c7e-1c2a-4f3b-8d9e-5a6b7c8d9e0f",)"
                             R"("library":null,"action":{"episode_id":"e","session_id":"s",)"
                             R"("position_ms":5,"speed":1.0,"playing":true,)"
                             R"("type":"playback.takeover"}})",
                             "application/json");
         }},
    };
    for (const auto& c : cases) {
        const httplib::Result result = c.send();
        // This says only that an answer arrived; an HTTP error status still counts as a result,
        // and the status is checked next.
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->status, 400) << c.name;
        EXPECT_NE(result->body.find("invalid_request"), std::string::npos) << c.name;
    }
}

// A GET sent over a socket of the test's own, as written: the answer's status line and body.
std::string raw_exchange(const SyncServer& server, const std::string& request) {
    // The port follows the last colon of the address; searching from the front would stop at the
    // colon of the scheme.
    const int port = std::stoi(server.url().substr(server.url().rfind(':') + 1));
    // A bare socket sends the bytes exactly as written, where an HTTP library would add or correct
    // headers itself.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address go into the structure in network byte order.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[4096];
    // Reads until the server closes the connection or an error occurs, and does not look at the
    // answer's length. The request therefore has to ask for Connection: close, or this loop would
    // wait on a connection kept open.
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return answer;
}

// A GET that announces a body is refused whether or not one follows: a chunked body of no bytes
// leaves the server nothing to read, and only the announcement tells.
TEST(SyncServerProtocol, RefusesAGetThatAnnouncesABody) {
    SyncServer server;
    Connected laptop{server, server.enroll("Laptop")};
    // Ends after the last header line, without the blank line that closes the headers, so that
    // each case can add a header of its own first.
    const std::string head =
        "GET /v1/snapshot HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Authorization: Bearer " +
        laptop.device.token + "\r\nUser-Agent: Quillora/0.2.3 (Linux)\r\nConnection: close\r\n";
    // With only the blank line added the same head is answered with 200, so the refusals below
    // come from the announced body. A result of 0 from rfind at position 0 means that the answer
    // starts with this text.
    ASSERT_EQ(raw_exchange(server, head + "\r\n").rfind("HTTP/1.1 200", 0), 0u);
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"a chunked body of no bytes", head + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"a body of its length", head + "Content-Length: 2\r\n\r\n{}"},
    };
    for (const auto& c : cases) {
        const std::string answer = raw_exchange(server, c.request);
        EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << c.name << ": " << answer;
        EXPECT_NE(answer.find("invalid_request"), std::string::npos) << c.name;
    }
}

// Each request the client never sends is refused with the protocol's status and error code, so
// that a client that sends it fails against the server; a canned answer does not skip the checks.
TEST(SyncServerProtocol, RefusesWhatTheClientNeverSends) {
    SyncServer server;
    Connected laptop{server, server.enroll("Laptop")};
    Connected phone{server, server.enroll("Phone")};
    Author a{laptop.device.device_id, {}};
    // Sequence 1, pushed at once so that the log has something for the later operations to follow.
    const sync::Op first = a.next(subscribe("https://example.com/feed"));
    ASSERT_TRUE(laptop.push({first}));
    // Sequence 2, valid but held back. The cases send altered forms of it, and one of them sends
    // the operation itself.
    const sync::Op second = a.next(played("https://example.com/feed", "guid-1"));
    // An episode's id is the SHA-256 of its identity in hex. The escape ends before guid because g
    // is not a hex digit; a publisher id starting with a digit or a letter from a to f would be
    // drawn into it and need a split literal.
    const std::string episode = base::sha256_hex("https://example.com/feed\x1eguid-1");

    httplib::Client raw("127.0.0.1", std::stoi(server.url().substr(server.url().rfind(':') + 1)));
    const std::string agent = "Quillora/0.2.3 (Linux)";
    const httplib::Headers as_client = {{"Authorization", "Bearer " + laptop.device.token},
                                        {"User-Agent", agent}};
    // Takes the body as finished text, so spaces, the order of keys and repeated keys reach the
    // server untouched. Going through a JSON value would lose some of them.
    const auto post = [&](const char* path, const std::string& body) {
        return raw.Post(path, as_client, body, "application/json");
    };
    // Takes one operation already written as JSON and adds the wrapper without any spaces, as the
    // protocol wants it.
    const auto push = [&](const std::string& op) {
        return post("/v1/ops", R"({"ops":[)" + op + "]}");
    };
    // The operation's JSON with its members reversed, or with one more.
    Value reversed = Value::object();
    {
        const Value value = sync::op_to_value(second);
        std::vector<std::string> keys;
        // The keys are collected first so that they can be walked backwards. This has an effect
        // because the JSON value keeps its members in the order they were added.
        for (const auto& item : value.items())
            keys.push_back(item.key());
        for (auto key = keys.rbegin(); key != keys.rend(); ++key)
            reversed[*key] = value[*key];
    }
    Value extended = sync::op_to_value(second);
    extended["note"] = "x";
    sync::Op changed = second;
    // Id and sequence stay those of the second operation and only the flag differs, so the server
    // has to compare contents to tell it from a resend.
    std::get<sync::OpKind::SetPlayed>(changed.kind.change).played = false;
    // Each call draws a new request id, so no case can be passed over as a resend of an earlier
    // one. Episode, session and speed are the parts the cases put wrong.
    const auto action = [&](const std::string& episode_id, const char* session, double speed) {
        return fmt::format(R"({{"request_id":"{}","library":null,"action":{{"episode_id":"{}",)"
                           R"("session_id":"{}","position_ms":5,"speed":{},"playing":true,)"
                           R"("type":"playback.report"}}}})",
                           base::new_uuid_v4(), episode_id, session, speed);
    };
    // Sequences 3 to 103. By the time this batch is sent an earlier case has put sequence 2 in the
    // log, so the operations do follow it and only their number, one over a hundred, is too much.
    std::vector<sync::Op> batch;
    for (int n = 0; n < 101; ++n)
        batch.push_back(a.next(played("https://example.com/feed", fmt::format("bulk-{}", n))));

    // The cases run in this order on one server and are not independent: the resend case leaves
    // the second operation in the log, and the checks after the loop count on that.
    const struct {
        const char* rule;
        std::function<httplib::Result()> send;
        int status;
        const char* code;
    } cases[] = {
        {"an operation with its keys reversed",
         [&] { return push(base::json::json_value_text(reversed)); }, 400, "invalid_request"},
        {"an operation with a key of its own",
         [&] { return push(base::json::json_value_text(extended)); }, 400, "invalid_request"},
        {"a body with spaces",
         [&] { return post("/v1/ops", R"({"ops": [)" + sync::op_to_json(second) + "]}"); }, 400,
         "invalid_request"},
        {"an operation resent with other content",
         [&] {
             // Puts the second operation in the log; its answer is not looked at here, but the log
             // is checked after the loop. The altered copy sent next then meets a used sequence
             // and gets 409.
             post("/v1/ops", R"({"ops":[)" + sync::op_to_json(second) + "]}");
             return push(sync::op_to_json(changed));
         },
         409, "sequence_reuse"},
        {"a User-Agent that only begins like the client's",
         [&] {
             return raw.Get("/v1/snapshot", {{"Authorization", "Bearer " + laptop.device.token},
                                             {"User-Agent", "Quillora/evil"}});
         },
         400, "invalid_request"},
        {"a GET with a body",
         [&] {
             // Built by hand so that a body can go out with a GET.
             httplib::Request request;
             request.method = "GET";
             request.path = "/v1/snapshot";
             request.headers = as_client;
             request.set_header("Content-Type", "application/json");
             request.body = "{}";
             return raw.send(request);
         },
         400, "invalid_request"},
        {"a key given twice", [&] { return post("/v1/ack", R"({"cursor":0,"cursor":1})"); }, 400,
         "invalid_request"},
        {"a sign-in with an Authorization header",
         [&] {
             // The code is freshly issued and good, so the refusal is due to the Authorization
             // header that post adds to every request.
             return post("/v1/devices",
                         fmt::format(R"({{"code":"{}","name":"Evil"}})", server.issue_code()));
         },
         400, "invalid_request"},
        {"a push of 101 operations",
         [&] { return post("/v1/ops", base::json::json_value_text(ops_body(batch))); }, 413,
         "payload_too_large"},
        {"a page of another size", [&] { return raw.Get("/v1/ops?after=0&limit=7", as_client); },
         400, "invalid_request"},
        {"a percent-encoded cursor",
         [&] { return raw.Get("/v1/ops?after=%30&limit=100", as_client); }, 400, "invalid_request"},
        {"a presence at speed 10", [&] { return post("/v1/actions", action(episode, "s", 10)); },
         400, "invalid_request"},
        {"a presence of no episode",
         [&] { return post("/v1/actions", action("not-an-episode", "s", 1.0)); }, 400,
         "invalid_request"},
        {"a presence of no session", [&] { return post("/v1/actions", action(episode, "", 1.0)); },
         400, "invalid_request"},
        {"a request a canned answer waits for",
         [&] {
             // Sets up a 200 answer and then sends a request without the client's User-Agent. The
             // expected 400 shows that the checks run before a canned answer is given out.
             server.answer("GET", "/v1/libraries", SyncServer::Canned::json(200, "{}"));
             return raw.Get("/v1/libraries", {{"Authorization", "Bearer " + laptop.device.token}});
         },
         400, "invalid_request"},
    };
    for (const auto& c : cases) {
        const httplib::Result result = c.send();
        ASSERT_TRUE(result) << c.rule;
        EXPECT_EQ(result->status, c.status) << c.rule;
        const auto body = base::json::parse_json(result->body);
        // Stays null when the answer is not a JSON object with an error member.
        const Value* error =
            body && body->is_object() && body->contains("error") ? &body->at("error") : nullptr;
        const bool coded = error && error->is_object() && error->contains("code");
        // An answer without a code is compared as a null value, so the case fails with the body
        // printed instead of the lookup throwing.
        EXPECT_EQ(coded ? error->at("code") : Value(), c.code) << c.rule << ": " << result->body;
    }
    // Nothing of it was taken: the log holds the first operation and the resent second one, and
    // no presence is offered to the other device.
    const auto log = server.operations(laptop.device.library_id);
    ASSERT_EQ(log.size(), 2u);
    // The log kept the operation as first sent; the copy with the flag turned over did not replace
    // it.
    EXPECT_EQ(log[1], second);
    handoff::Client on_phone(SyncHttpClient(server.url()), phone.device.token,
                             phone.device.library_id);
    const auto state = on_phone.state();
    ASSERT_TRUE(state);
    // The phone would see any presence the laptop had managed to publish, so an empty answer
    // covers all the refused actions at once.
    EXPECT_FALSE(state->now_playing);
}

TEST(SyncServerProtocol, OffersAStoppedDeviceForThirtySecondsOnly) {
    SyncServer server;
    const auto laptop = server.enroll("Laptop");
    const auto phone = server.enroll("Phone");
    handoff::Client on_laptop(SyncHttpClient(server.url()), laptop.token, laptop.library_id);
    handoff::Client on_phone(SyncHttpClient(server.url()), phone.token, phone.library_id);
    // Any text will do here, because only the shape of the id matters; the episode is in no log.
    const std::string id = base::sha256_hex("show-episode");
    ASSERT_TRUE(on_laptop.publish_presence({id, "s", 1000, 1.0, true}, false));
    // Moves the server's own clock, so the test does not have to wait.
    server.advance_clock(std::chrono::minutes(5));
    auto state = on_phone.state();
    ASSERT_TRUE(state && state->now_playing);
    EXPECT_EQ(state->now_playing->status, "playing") << "a playing device stays playing";

    // The same session reported as not playing. The time for which a stopped device is still
    // offered counts from this report.
    ASSERT_TRUE(on_laptop.publish_presence({id, "s", 2000, 1.0, false}, false));
    server.advance_clock(std::chrono::seconds(29));
    state = on_phone.state();
    ASSERT_TRUE(state && state->now_playing);
    EXPECT_EQ(state->now_playing->status, "recent");
    // Makes 31 seconds since the stop. With the check at 29 this brackets the limit without
    // resting on the exact boundary.
    server.advance_clock(std::chrono::seconds(2));
    state = on_phone.state();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->now_playing);
}

TEST(SyncServerProtocol, KnobsDelayAndLogRequests) {
    SyncServer server;
    Connected laptop{server, server.enroll("Laptop")};
    server.delay(std::chrono::milliseconds(300), "/v1/snapshot");
    // Taken from the steady clock, which a change of the system's time does not disturb.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(laptop.get("/v1/snapshot"));
    // Only a lower bound is checked, so a slow machine cannot make this fail.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

    // The last argument is the number of requests the canned answer serves.
    server.answer("GET", "/v1/libraries", SyncServer::Canned::json(503, "{}", 1));
    EXPECT_FALSE(laptop.get("/v1/libraries"));
    EXPECT_TRUE(laptop.get("/v1/libraries"));  // the canned answer was for one request
    const auto seen = server.requests();
    // The snapshot and the two library requests. Enrolling through the server object is a direct
    // call and leaves no entry.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].path, "/v1/snapshot");
    // A canned answer is logged like any other, with the status that was sent.
    EXPECT_EQ(seen[1].status, 503);
    EXPECT_EQ(seen[2].status, 200);
}

}  // namespace
}  // namespace quillora::core::sync_client
