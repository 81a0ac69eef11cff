// Signing a library in at the loopback sync server, adopting device credentials (and what a new
// identity resets), the sign-in thread and the browser callback's keys.

#include "quillora/core/sync_client/sign_in.hpp"

#include <gtest/gtest.h>

#include <map>
#include <variant>

#include "quillora/base/json_value.hpp"
#include "quillora/sync/testing/sync_server.hpp"
#include "sync_harness.hpp"

namespace quillora::core {
namespace {

using sync::testing::SyncServer;
using sync_client::DeviceCredentials;
using sync_client::FileTokenStore;
using testing::FeedCatalogue;
using testing::must;

std::optional<std::string> meta(testing::Library& library, const std::string& key) {
    return library.value("SELECT value FROM sync_meta WHERE key = '" + key + "'");
}

// Syncs the peer until it has nothing left to send, fetch or backfill.
void settle_peer(testing::SyncPeer& peer, FileTokenStore& tokens) {
    for (int round = 0; round < 10; ++round) {
        const SyncReport report = peer.store().sync_once(std::nullopt, tokens, peer.path());
        ASSERT_FALSE(report.error) << report.error->message;
        peer.fetch_shows();
        if (must(peer.store().pending_operation_count()) == 0 && !report.played_backfill_pending &&
            report.shows_to_fetch.empty())
            return;
    }
    ADD_FAILURE() << "did not settle";
}

TEST(SyncSignIn, StoresTheIdentityServerAndToken) {
    SyncServer server("Home");
    testing::Library library;
    FileTokenStore tokens;
    const std::string device = must(library.store().sync_sign_in(
        server.url("/"), server.issue_code(), tokens, library.path(), "Laptop"));

    EXPECT_EQ(meta(library, "device_id"), device);
    EXPECT_EQ(meta(library, "server_url"), server.url());
    EXPECT_EQ(meta(library, "library_id"), server.default_library_id());
    EXPECT_EQ(meta(library, "library_name"), "Home");
    EXPECT_EQ(meta(library, "cursor"), "0");
    EXPECT_EQ(meta(library, "played_rowid"), "0");
    const auto token = must(tokens.get(library.path()));
    ASSERT_TRUE(token);
    // The database keeps no copy of the token.
    EXPECT_EQ(library.value("SELECT count(*) FROM sync_meta WHERE value = '" + *token + "'"), "0");
    const auto request = server.requests().back();
    EXPECT_EQ(request.path, "/v1/devices");
    EXPECT_EQ(request.authorization, std::nullopt);
    EXPECT_EQ(must(base::json::parse_json(request.body))["name"], "Laptop");
}

TEST(SyncSignIn, RefusalsAreNamed) {
    SyncServer server;
    testing::Library library;
    FileTokenStore tokens;
    const auto refused = [&](std::string_view address, std::string_view code) {
        auto result = library.store().sync_sign_in(address, code, tokens, library.path(), "Laptop");
        EXPECT_FALSE(result);
        return result ? std::string() : result.error().to_string();
    };
    EXPECT_EQ(refused(server.url(), "no-such-code").rfind("sign-in failed (", 0), 0u);
    EXPECT_NE(refused("http://example.com", "code").find("loopback"), std::string::npos);

    server.answer("POST", "/v1/devices", SyncServer::Canned::json(200, R"({"token": "t"})", 1));
    EXPECT_EQ(refused(server.url(), "code"), "server sign-in response has no device id");
    server.answer("POST", "/v1/devices", SyncServer::Canned::json(200, R"({"device_id": "d"})", 1));
    EXPECT_EQ(refused(server.url(), "code"), "server sign-in response has no token");
    EXPECT_EQ(meta(library, "device_id"), std::nullopt);
    EXPECT_FALSE(tokens.has_token(library.path()));

    auto adopted = library.store().sync_adopt_credentials(
        server.url(), DeviceCredentials{"d", "", std::nullopt, std::nullopt}, tokens,
        library.path());
    ASSERT_FALSE(adopted);
    EXPECT_EQ(adopted.error().to_string(), "missing device credential");
}

TEST(SyncSignIn, RefusesATokenThatIsNotPrintableHeaderText) {
    // The token goes into the Authorization header of every later request: a line break in it
    // would let the server write headers of its own into them.
    SyncServer server;
    testing::Library library;
    FileTokenStore tokens;
    for (const std::string_view token : {R"(t\r\nX-Injected: 1)", R"(t\nX-Injected: 1)", R"(t\rX)",
                                         R"(t\u0000X)", R"(t\tX)", R"(t\u007fX)", R"(t\u00e9)"}) {
        SCOPED_TRACE(token);
        server.answer("POST", "/v1/devices",
                      SyncServer::Canned::json(
                          200, fmt::format(R"({{"device_id": "d", "token": "{}"}})", token), 1));
        auto result =
            library.store().sync_sign_in(server.url(), "code", tokens, library.path(), "Laptop");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(),
                  "server sign-in response has a token that is not printable text");
        EXPECT_EQ(meta(library, "device_id"), std::nullopt);
        EXPECT_FALSE(tokens.has_token(library.path()));
    }
    auto adopted = library.store().sync_adopt_credentials(
        server.url(), DeviceCredentials{"d", "t\r\nX-Injected: 1", std::nullopt, std::nullopt},
        tokens, library.path());
    ASSERT_FALSE(adopted);
    EXPECT_EQ(adopted.error().to_string(), "the device token is not printable text");
    EXPECT_FALSE(tokens.has_token(library.path()));

    // A token of every printable byte is taken as it is.
    server.answer("POST", "/v1/devices",
                  SyncServer::Canned::json(200, R"({"device_id": "d", "token": "a b~!=/+"})", 1));
    must(library.store().sync_sign_in(server.url(), "code", tokens, library.path(), "Laptop"));
    EXPECT_EQ(must(tokens.get(library.path())), "a b~!=/+");
}

TEST(SyncSignIn, AdoptingCredentialsKeepsOrResetsTheBookkeeping) {
    const FeedCatalogue catalogue = [] {
        FeedCatalogue c;
        c.add_show(0, {"e0", "e1"});
        return c;
    }();
    SyncServer server;
    testing::SyncPeer library("unused", catalogue, /*enrolled=*/false);
    FileTokenStore tokens;
    const auto adopt = [&](const std::string& device, std::optional<std::string> library_id) {
        must(library.store().sync_adopt_credentials(
            server.url(), DeviceCredentials{device, "token-" + device, library_id, "Home"}, tokens,
            library.path()));
    };
    adopt("device-1", "lib-1");
    must(library.store().import_feed(catalogue.feeds()[0],
                                     catalogue.document_of(catalogue.feeds()[0])));
    must(library.store().set_sync_meta_value(sync_meta::cursor, "7"));
    must(library.store().set_sync_meta_value(sync_meta::played_rowid, "5"));
    const auto pending = library.count("sync_outbox");
    ASSERT_GT(pending, 0);

    // The same identity again keeps the outbox and the marks, and takes the new settings.
    adopt("device-1", std::nullopt);
    EXPECT_EQ(library.count("sync_outbox"), pending);
    EXPECT_EQ(meta(library, "played_rowid"), "5");
    EXPECT_EQ(meta(library, "library_id"), std::nullopt);
    EXPECT_EQ(must(tokens.get(library.path())), "token-device-1");

    // A new identity with nothing unsent on the same server keeps the state and the cursor.
    must(library.store().mark_operations_acked(1000));
    const sync::State state = must(library.store().load_sync_state());
    adopt("device-2", std::nullopt);
    EXPECT_EQ(meta(library, "cursor"), "7");
    EXPECT_EQ(meta(library, "played_rowid"), "0");
    EXPECT_EQ(library.count("sync_outbox"), 0);
    EXPECT_EQ(must(library.store().load_sync_state()), state);

    // A new identity while operations are unsent starts over: empty state, cursor 0, and the
    // library's own data recorded again by the backfills.
    must(library.store().set_played(*library.episode(catalogue.feeds()[0], "e1"), true));
    must(library.db().execute(
        "INSERT INTO sync_pending (device, seq, op_json) VALUES ('x', 9, '{}')"));
    adopt("device-3", std::nullopt);
    EXPECT_EQ(meta(library, "cursor"), "0");
    EXPECT_EQ(meta(library, "played_rowid"), "0");
    EXPECT_EQ(library.count("sync_pending"), 0);
    const sync::State fresh = must(library.store().load_sync_state());
    EXPECT_EQ(fresh.version.get("device-1"), 0u);
    EXPECT_EQ(fresh.version.get("device-2"), 0u);
    EXPECT_GT(fresh.version.get("device-3"), 0u);
    ASSERT_EQ(fresh.subscriptions().size(), 1u);
    EXPECT_EQ(fresh.subscriptions()[0].first, catalogue.feeds()[0]);
}

TEST(SyncSignIn, ADeviceReEnrolledWithUnsentChangesStillConverges) {
    FeedCatalogue catalogue;
    catalogue.add_show(0, {"e0", "e1", "e2"});
    catalogue.add_show(1, {"e0", "e1"});
    SyncServer server;
    testing::SyncPeer a("a", catalogue, false);
    testing::SyncPeer b("b", catalogue, false);
    FileTokenStore tokens;
    const auto sign_in = [&](testing::SyncPeer& peer) {
        must(peer.store().sync_sign_in(server.url(), server.issue_code(), tokens, peer.path(),
                                       peer.device()));
    };
    const auto settle = [&](testing::SyncPeer& peer) { settle_peer(peer, tokens); };
    must(a.store().import_feed(catalogue.feeds()[0], catalogue.document_of(catalogue.feeds()[0])));
    sign_in(a);
    sign_in(b);
    settle(a);
    settle(b);

    // Changes that never reach the server, then a new identity for the same library.
    must(b.store().import_feed(catalogue.feeds()[1], catalogue.document_of(catalogue.feeds()[1])));
    must(b.store().set_played(*b.episode(catalogue.feeds()[0], "e2"), true));
    must(b.store().enqueue(*b.episode(catalogue.feeds()[0], "e0")));
    must(a.store().enqueue(*a.episode(catalogue.feeds()[0], "e1")));
    settle(a);
    ASSERT_GT(must(b.store().pending_operation_count()), 0u);
    sign_in(b);

    for (int round = 0; round < 2; ++round) {
        settle(b);
        settle(a);
    }
    EXPECT_EQ(a.tables(), b.tables());
    EXPECT_EQ(must(a.store().load_sync_state()), must(b.store().load_sync_state()));
    EXPECT_EQ(a.tables().subscriptions.size(), 2u);
    EXPECT_EQ(a.tables().played.size(), 1u);
}

// What the library held before sync is recorded after the enrolment commits, in steps that each
// hold the write lock briefly. A person's position and played mark between two steps, and again
// after a restart part way, end as one operation each, and the other device ends with the same
// library.
TEST(SyncSignIn, ThePersonsChangesBetweenTheSignInsStepsAreRecordedOnce) {
    FeedCatalogue catalogue;
    const std::string feed = catalogue.add_show(0, {"e0", "e1", "e2", "e3", "e4", "e5"});
    SyncServer server;
    testing::SyncPeer a("a", catalogue, false);
    testing::SyncPeer b("b", catalogue, false);
    FileTokenStore tokens;
    const auto sign_in = [&](testing::SyncPeer& peer) {
        return must(peer.store().sync_sign_in(server.url(), server.issue_code(), tokens,
                                              peer.path(), peer.device()));
    };
    const auto settle = [&](testing::SyncPeer& peer) { settle_peer(peer, tokens); };
    const auto step = [&] {
        auto transaction = must(a.store().transaction(sqlite::TransactionMode::Immediate));
        EXPECT_TRUE(must(a.store().structural_backfill_step(1)));
        must(transaction.commit());
    };
    must(a.store().import_feed(feed, catalogue.document_of(feed)));
    const auto id = [&](const char* publisher) { return *a.episode(feed, publisher); };
    // Positions heard while sync was off, oldest first.
    for (const char* publisher : {"e1", "e2", "e3", "e4"})
        must(a.store().save_checkpoint(id(publisher), std::string("s-") + publisher, 5000, 1.0));

    const std::string device = sign_in(a);
    // The enrolment recorded the subscription; the positions wait for their steps.
    EXPECT_EQ(a.count("sync_outbox"), 1);
    EXPECT_TRUE(meta(a, "structural_backfill_step").value_or("").starts_with("checkpoints"));
    // Before their step: a position in the same session, and a played mark.
    must(a.store().save_checkpoint(id("e2"), "s-e2", 9000, 1.0));
    must(a.store().set_played(id("e3"), true));
    step();  // the position of e1
    // After its step, in the same session.
    must(a.store().save_checkpoint(id("e1"), "s-e1", 8000, 1.0));
    a.reopen();
    must(a.store().save_checkpoint(id("e4"), "s-e4", 7000, 1.0));
    settle(a);
    sign_in(b);
    settle(b);
    settle(a);

    EXPECT_EQ(a.tables(), b.tables());
    EXPECT_EQ(must(a.store().load_sync_state()), must(b.store().load_sync_state()));
    EXPECT_EQ(
        b.rows("SELECT e.publisher_id, c.position_ms FROM playback_checkpoints c "
               "JOIN episodes e ON e.id = c.episode_id ORDER BY 1"),
        (std::vector<std::vector<std::string>>{{"e1", "8000"}, {"e2", "9000"}, {"e4", "7000"}}));
    EXPECT_EQ(b.tables().played, std::vector<std::string>{feed + " e3"});
    // One operation per episode and kind: a second checkpoint would start a second session.
    std::map<std::string, int> recorded;
    for (const sync::Op& op : server.operations(server.default_library_id())) {
        if (op.device != device) continue;
        std::visit(
            [&](const auto& change) {
                if constexpr (requires { change.episode.publisher_id; }) {
                    ++recorded[fmt::format("{} {}", op.kind.type_name(),
                                           change.episode.publisher_id)];
                }
            },
            op.kind.change);
    }
    for (const auto& [what, times] : recorded)
        EXPECT_EQ(times, 1) << what;
    EXPECT_EQ(recorded.count("checkpoint e1") + recorded.count("checkpoint e2") +
                  recorded.count("checkpoint e4") + recorded.count("set_played e3"),
              4u);
    EXPECT_EQ(recorded.count("checkpoint e3"), 0u);
}

TEST(SyncSignIn, TheSignInThreadSendsTheDeviceOrTheError) {
    SyncServer server;
    testing::Library library;
    auto [tx, rx] = base::channel<base::Result<std::string>>();
    sign_in_worker(tx, library.path(), server.url(), server.issue_code(), "Laptop",
                   std::make_shared<sync_client::FileTokenStore>());
    auto signed_in = rx.recv();
    ASSERT_TRUE(signed_in && *signed_in);
    EXPECT_EQ(meta(library, "device_id"), **signed_in);

    sign_in_worker(tx, library.path(), server.url(), "used-up", "Laptop",
                   std::make_shared<sync_client::FileTokenStore>());
    auto refused = rx.recv();
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
}

TEST(SyncSignIn, CallbackKeys) {
    struct Case {
        std::vector<std::string> keys;
        bool accepted;
    };
    for (const Case& c :
         {Case{{"device_id", "state", "token"}, true}, Case{{"code", "device_id", "token"}, false},
          Case{{"device_id", "state", "token", "x"}, false}, Case{{"device_id", "token"}, false},
          Case{{}, false}}) {
        EXPECT_EQ(connect::has_callback_keys(c.keys), c.accepted)
            << fmt::format("{}", c.keys.size());
    }
}

}  // namespace
}  // namespace quillora::core
