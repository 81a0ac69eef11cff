// The handoff client thread against the loopback sync server and a loopback feed server: the state
// and reports, taking playback over for a local episode, continuing here an episode of another
// device (importing its show when this library lacks it), cancelling, stopping, and signing out.

#include "quillora/player/handoff_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "quillora/base/hash.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/base/testing/scripted_server.hpp"
#include "quillora/feed/identity.hpp"
#include "quillora/sync/testing/sync_server.hpp"
#include "support.hpp"

namespace quillora::player::handoff {
namespace {

using core::sync_client::SyncHttpClient;
using core::sync_client::handoff::Device;
using core::sync_client::handoff::EpisodeRef;
using sync::testing::SyncServer;
using testing::eventually;
using testing::Library;
using testing::must;

// The longest wait for one event, spent in full only when something is broken. The tests reach the
// thread as the window does, by sending a request and taking the event that answers it, and then
// look at what the servers received. Only cancelling, stopping and signing out touch the thread's
// other shared parts.
constexpr std::chrono::seconds kWait{20};

// A feed of two episodes served on 127.0.0.1, counting its requests. The handler may run a hook
// before it answers.
class FeedServer {
  public:
    // The handler keeps a pointer to this object, so it must not move. The server is declared
    // last: the counter and the hook exist before it does and are destroyed after it.
    FeedServer()
        : server_([this](httplib::Server& server) {
              server.Get(
                  "/remote/feed.xml", [this](const httplib::Request&, httplib::Response& res) {
                      // Runs on the server's own thread, hence the atomic counter. The hook has no
                      // such protection and must be set before the request that leads to this
                      // call.
                      ++hits;
                      if (hook) hook();
                      res.set_content(
                          "<?xml version='1.0'?><rss version='2.0'><channel><title>Remote</title>"
                          "<item><guid>remote-1</guid><title>Remote one</title>"
                          "<enclosure url='http://127.0.0.1:9/one.mp3' type='audio/mpeg'/>"
                          "<pubDate>Mon, 01 Jan 2024 00:00:00 GMT</pubDate></item>"
                          "<item><guid>remote-2</guid><title>Remote two</title>"
                          "<enclosure url='http://127.0.0.1:9/two.mp3' type='audio/mpeg'/>"
                          "<pubDate>Tue, 02 Jan 2024 00:00:00 GMT</pubDate></item>"
                          "</channel></rss>",
                          "application/rss+xml");
                  });
          }) {}

    // The feed's show identity, as every device names it.
    std::string show() const {
        // Identities are built from the normalized address. The raw one might be spelled
        // differently and would then name another show.
        return must(feed::identity::normalize_feed_url(server_.url("/remote/feed.xml")));
    }

    std::atomic<int> hits{0};
    std::function<void()> hook;

  private:
    base::testing::HttpServer server_;
};

std::string identity_of(const std::string& show, const std::string& publisher) {
    return feed::identity::episode_sync_id(show, publisher);
}

NowPlaying offer_of(const std::string& identity, std::uint64_t position_ms, double speed = 1.5) {
    return NowPlaying{EpisodeRef{base::sha256_hex(identity), identity, ""},
                      Device{"laptop", "device-a", "Laptop", false},
                      "their-session",
                      position_ms,
                      speed,
                      "playing",
                      1};
}

// This device's library (episodes "a" and "b" of the test show), enrolled in the sync server's
// library, with its handoff thread running; and another device of the same library.
struct Rig {
    // The thread is not started here, because some tests first build a scripted server and start
    // the thread with a client for that one.
    Rig() : library({{"a", "https://example.com/a.mp3"}, {"b", "https://example.com/b.mp3"}}) {}

    Client client_of(const SyncServer::Enrolment& device) const {
        return Client(SyncHttpClient(server.url()), device.token, device.library_id);
    }
    // May be called again, as the stop test does, but the earlier thread must have been joined by
    // then, since emplace replaces its handle.
    void start(Client client) {
        thread.emplace(spawn_handoff_thread(std::move(client), HandoffIdentity{library.path()}));
    }
    void start() { start(client_of(here)); }

    HandoffEvent next() {
        auto event = thread->events.recv_for(kWait);
        if (!event) {
            ADD_FAILURE() << "no event";
            return HandoffEvent{HandoffEvent::Reported{base::Ok{}}};
        }
        return std::move(*event);
    }
    // Takes the very next event as the answer, so no other request may be outstanding when this is
    // called.
    SyncResult<HandoffStart> started(HandoffRequest request) {
        EXPECT_TRUE(thread->send(std::move(request)));
        HandoffEvent event = next();
        auto* answer = std::get_if<HandoffEvent::Started>(&event.kind);
        if (!answer) {
            ADD_FAILURE() << "not a Started event";
            return SyncError{};
        }
        return std::move(answer->result);
    }
    // The wire identity of one of this library's episodes.
    std::string identity(const std::string& publisher) {
        const auto key = must(library.store().episode_sync_key(library.episode(publisher).id));
        EXPECT_TRUE(key.has_value());
        return key ? identity_of(key->show, key->publisher_id) : "";
    }
    // Leaves out the state reads, so that a test can count what was published no matter how often
    // the state was asked for.
    std::vector<SyncServer::Request> actions() const {
        std::vector<SyncServer::Request> found;
        for (auto& request : server.requests())
            if (request.path == "/v1/actions") found.push_back(request);
        return found;
    }
    ~Rig() {
        // Some tests join the thread themselves, and joining twice is an error. Stopping with no
        // presence keeps the clean-up from publishing anything.
        if (thread && thread->thread.joinable()) thread->stop(std::nullopt).join();
    }

    SyncServer server;
    SyncServer::Enrolment here = server.enroll("Phone");
    SyncServer::Enrolment there = server.enroll("Laptop");
    Library library;
    // Declared last and thus destroyed first, before the library and the server that the thread
    // works with.
    std::optional<HandoffThread> thread;
};

// The fatal assertion needs a function that returns void. It leaves only this helper, so the
// calling test goes on with its next check.
void expect_server_error(const SyncResult<HandoffStart>& result, const std::string& message) {
    ASSERT_FALSE(result) << "started";
    EXPECT_EQ(result.error().kind, SyncErrorKind::Server);
    EXPECT_EQ(result.error().message, message);
}

TEST(HandoffThread, AsksForTheStateAndReports) {
    Rig rig;
    rig.start();
    ASSERT_TRUE(rig.thread->send(HandoffRequest{HandoffRequest::State{}}));
    HandoffEvent event = rig.next();
    auto* state = std::get_if<HandoffEvent::State>(&event.kind);
    ASSERT_NE(state, nullptr);
    ASSERT_TRUE(state->result);
    EXPECT_EQ(state->result->now_playing, std::nullopt);

    // Another device's report is what this one is told. Episodes go by their wire ids.
    const std::string e1 = base::sha256_hex("https://example.com/feed\x1eguid-1");
    const std::string e2 = base::sha256_hex("https://example.com/feed\x1eguid-2");
    ASSERT_TRUE(rig.client_of(rig.there).publish_presence({e1, "s1", 5000, 1.0, true}, false));
    // This device reports as not playing, under a session of its own. The state read after it
    // still names the other device's "s1".
    ASSERT_TRUE(
        rig.thread->send(HandoffRequest{HandoffRequest::Report{{e2, "s2", 7, 1.0, false}}}));
    event = rig.next();
    auto* reported = std::get_if<HandoffEvent::Reported>(&event.kind);
    ASSERT_NE(reported, nullptr);
    EXPECT_TRUE(reported->result);
    ASSERT_TRUE(rig.thread->send(HandoffRequest{HandoffRequest::State{}}));
    event = rig.next();
    state = std::get_if<HandoffEvent::State>(&event.kind);
    ASSERT_NE(state, nullptr);
    ASSERT_TRUE(state->result && state->result->now_playing);
    EXPECT_EQ(state->result->now_playing->session_id, "s1");
    EXPECT_EQ(state->result->now_playing->device.name, "Laptop");
    EXPECT_EQ(rig.actions().size(), 2u) << "the other device's report and this one's";
}

// The start takes the larger of the offered position and this library's own resume position. With
// 300'000 saved and 600'000 offered it is 600'000; with 900'000 saved it is 900'000. An offer
// beyond the player's limit is cut to kMaxPositionMs.
TEST(HandoffThread, ContinuesHereFromTheLaterOfTheOfferedAndTheResumePosition) {
    const struct {
        std::optional<std::int64_t> resume_ms;
        std::uint64_t offered_ms;
        std::uint64_t expected_ms;
    } cases[] = {{std::nullopt, 600'000, 600'000},
                 // A position from the server is held to what the player takes.
                 {std::nullopt, std::numeric_limits<std::uint64_t>::max(), kMaxPositionMs},
                 {300'000, 600'000, 600'000},
                 {900'000, 600'000, 900'000}};
    // One library serves the whole table, and a saved checkpoint stays in it. The cases without a
    // resume position must therefore come first.
    Rig rig;
    rig.start();
    const std::string identity = rig.identity("a");
    const core::Episode episode = rig.library.episode("a");
    std::uint64_t number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered_ms);
        if (c.resume_ms)
            must(rig.library.store().save_checkpoint(episode.id, "local", *c.resume_ms, 1.0));
        rig.server.clear_requests();
        const auto started = rig.started(HandoffRequest{
            HandoffRequest::ContinueHere{++number, offer_of(identity, c.offered_ms)}});
        ASSERT_TRUE(started) << started.error().message;
        EXPECT_EQ(started->episode_id, episode.id);
        EXPECT_EQ(started->request.id, episode.id);
        EXPECT_EQ(started->request.enclosure_url, episode.enclosure_url);
        // The presence carries the wire id, while episode_id and request.id above are the
        // library's local one.
        EXPECT_EQ(started->presence.episode_id, base::sha256_hex(identity));
        EXPECT_EQ(started->presence.session_id.size(), 36u);
        EXPECT_EQ(started->presence.position_ms, static_cast<std::int64_t>(c.expected_ms));
        // The speed is the offer's, not the 1.0 stored with the checkpoint, even when the
        // checkpoint supplied the position.
        EXPECT_EQ(started->presence.speed, 1.5);
        EXPECT_TRUE(started->presence.playing);
        // One takeover and nothing else.
        const auto sent = rig.actions();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_NE(sent[0].body.find(R"("type":"playback.takeover")"), std::string::npos);
        // The session id is made by the thread, so the test can only check that the one it
        // returned is the one it sent.
        EXPECT_NE(sent[0].body.find(started->presence.session_id), std::string::npos);
    }
}

// The offer the window holds is the state it last polled; the other device went on playing and
// reported since. Continuing starts from its newest report, not from the polled copy.
TEST(HandoffThread, ContinuesHereFromTheNewestReportOfTheOffer) {
    Rig rig;
    rig.start();
    const std::string identity = rig.identity("a");
    Client there = rig.client_of(rig.there);
    const std::string wire_id = base::sha256_hex(identity);
    ASSERT_TRUE(there.publish_presence({wire_id, "their-session", 60'000, 1.25, true}, false));
    ASSERT_TRUE(rig.thread->send(HandoffRequest{HandoffRequest::State{}}));
    HandoffEvent event = rig.next();
    auto* state = std::get_if<HandoffEvent::State>(&event.kind);
    ASSERT_TRUE(state && state->result && state->result->now_playing);
    // Copied out, because the entry belongs to the event and this test needs it after the other
    // device has reported again.
    NowPlaying polled = *state->result->now_playing;
    ASSERT_EQ(polled.position_ms, 60'000u);
    // Named as a state that knows the episode's show names it.
    polled.episode.identity = identity;

    // Moves the server's clock without waiting. The second report then makes `polled` out of date,
    // with the same session but 60'000 where the server has 72'000.
    rig.server.advance_clock(std::chrono::seconds(12));
    ASSERT_TRUE(there.publish_presence({wire_id, "their-session", 72'000, 1.25, true}, false));
    const auto started = rig.started(HandoffRequest{HandoffRequest::ContinueHere{1, polled}});
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->episode_id, rig.library.episode("a").id);
    // A start from the polled copy would give 60'000 here, so this shows that the thread reads the
    // state again before it starts.
    EXPECT_EQ(started->presence.position_ms, 72'000);
    EXPECT_EQ(started->presence.speed, 1.25);
}

TEST(HandoffThread, ImportsAMissingShowBeforeContinuing) {
    Rig rig;
    FeedServer feed;
    rig.start();
    const auto started = rig.started(HandoffRequest{
        HandoffRequest::ContinueHere{1, offer_of(identity_of(feed.show(), "remote-2"), 42'000)}});
    ASSERT_TRUE(started) << started.error().message;
    // One request brings in the whole feed, not just the episode asked for. That is why "remote-1"
    // below is found without another.
    EXPECT_EQ(feed.hits, 1);
    EXPECT_EQ(started->request.title, "Remote two");
    EXPECT_EQ(started->presence.position_ms, 42'000);
    // The imported episode can be looked up by its identity and gives the same local id as the
    // start.
    EXPECT_EQ(must(rig.library.store().handoff_local_episode(identity_of(feed.show(), "remote-2"))),
              started->episode_id);

    // Now in the library: no feed request.
    const auto again = rig.started(HandoffRequest{
        HandoffRequest::ContinueHere{2, offer_of(identity_of(feed.show(), "remote-1"), 0)}});
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(feed.hits, 1);
}

// The episode is resolved before anything is said to the sync server, so a refusal must leave no
// trace there. The count of feed requests shows how far each case got: one for an episode missing
// from a feed that could be read, none where the identity or the address is turned down first.
TEST(HandoffThread, RefusesIdentitiesItCannotResolve) {
    Rig rig;
    FeedServer feed;
    rig.start();
    const std::string credentials = "http://user:secret@" + feed.show().substr(7);
    const struct {
        std::string identity;
        std::string message;
        int feed_requests;
    } cases[] = {
        {"no separator at all", "invalid episode identity", 0},
        {identity_of(feed.show(), "gone"), "episode is no longer in its feed", 1},
        // Another device's word for the show's address passes the checks of a typed address.
        {identity_of("file:///etc/passwd", "x"),
         "only HTTP and HTTPS feed/media URLs are supported", 0},
        {identity_of(credentials, "remote-1"), "URLs with embedded credentials are not supported",
         0},
    };
    std::uint64_t number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identity);
        feed.hits = 0;
        rig.server.clear_requests();
        expect_server_error(rig.started(HandoffRequest{
                                HandoffRequest::ContinueHere{++number, offer_of(c.identity, 0)}}),
                            c.message);
        EXPECT_EQ(feed.hits, c.feed_requests);
        // Empty means that not even the state was read, let alone a takeover sent.
        EXPECT_TRUE(rig.server.requests().empty());
    }
}

// Each request carries 1.75 as the player's speed, and the show's and the default speed have other
// values, so the result names its source: 1.75 in the same library, 2.0 from the show elsewhere,
// and 1.25 when the show has none.
TEST(HandoffThread, TakesPlaybackOverForALocalEpisode) {
    Rig rig;
    rig.start();
    const core::Episode episode = rig.library.episode("b");
    must(rig.library.store().set_default_speed(1.25));
    struct Case {
        std::string name;
        bool same_library;
        std::optional<double> show_speed;
        double expected;
    };
    const Case cases[] = {{"the player's speed in its own library", true, 2.0, 1.75},
                          {"the show's speed elsewhere", false, 2.0, 2.0},
                          {"else the default speed", false, std::nullopt, 1.25}};
    std::uint64_t number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::ShowSettings settings;
        // Set in each round, also to nothing, so that the 2.0 of the case before does not linger.
        settings.playback_speed = c.show_speed;
        must(rig.library.store().set_show_settings(episode.subscription_id, settings));
        const auto started = rig.started(HandoffRequest{
            HandoffRequest::Takeover{++number, episode.id, 12'000, 1.75, c.same_library}});
        ASSERT_TRUE(started) << started.error().message;
        EXPECT_EQ(started->episode_id, episode.id);
        // The position is used as sent. Which position fits the episode was settled when the
        // request was built.
        EXPECT_EQ(started->presence.position_ms, 12'000);
        EXPECT_EQ(started->presence.speed, c.expected);
    }
    expect_server_error(rig.started(HandoffRequest{
                            HandoffRequest::Takeover{++number, "no-such-episode", 0, 1.0, true}}),
                        "episode is no longer available");
}

TEST(HandoffThread, APausedDeviceIsAskedToPauseByATakeover) {
    Rig rig;
    rig.start();
    const std::string identity = rig.identity("a");
    ASSERT_TRUE(rig.client_of(rig.there).publish_presence(
        {base::sha256_hex(identity), "their-session", 600'000, 1.0, true}, false));
    const auto started =
        rig.started(HandoffRequest{HandoffRequest::ContinueHere{1, offer_of(identity, 600'000)}});
    ASSERT_TRUE(started) << started.error().message;
    // The takeover leaves a pause request on the server, which the other device meets when it next
    // reads its state. It names the replaced session, so that a different session there would not
    // be paused, and the device that took over.
    const auto theirs = rig.client_of(rig.there).state();
    ASSERT_TRUE(theirs && theirs->pause_request);
    EXPECT_EQ(theirs->pause_request->session_id, "their-session");
    EXPECT_EQ(theirs->pause_request->by_device.name, "Phone");
}

// A sync server stand-in that answers each action by `script` (index 0 first), counting them.
struct ScriptedSync {
    // The script runs on the server's threads and is moved into the handler. What it captures by
    // reference must outlive this object.
    explicit ScriptedSync(std::function<void(int, base::testing::Connection&)> script)
        : server([script = std::move(script)](const base::testing::RawRequest& request,
                                              base::testing::Connection& connection) {
              script(request.index, connection);
          }) {}
    Client client() const { return Client(SyncHttpClient(server.url("")), "token", "lib"); }
    // The content length of 11 is the exact size of {"ok":true}; change the body and the number
    // together.
    static void ok(base::testing::Connection& connection) {
        (void)connection.send(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
            "Connection: close\r\n\r\n{\"ok\":true}");
    }

    base::testing::ScriptedServer server;
};

// Request 0 is the state read, request 1 the takeover. When the connection drops, the takeover may
// have reached the server, so a third request withdraws it. An error status is an answer that
// refuses it, so nothing follows and the count stays at 2.
TEST(HandoffThread, AFailedTakeoverIsWithdrawnOnlyWhenItMayHaveArrived) {
    const struct {
        std::string name;
        std::function<void(base::testing::Connection&)> first;
        SyncErrorKind kind;
        std::size_t requests;
    } cases[] = {
        {"dropped connection", [](base::testing::Connection& c) { c.reset(); },
         SyncErrorKind::Network, 3},
        {"server error",
         [](base::testing::Connection& c) {
             (void)c.send("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
         },
         SyncErrorKind::Server, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // A continue reads the state first, for the offer's newest report.
        ScriptedSync sync([&](int index, base::testing::Connection& connection) {
            if (index == 1) {
                c.first(connection);
            } else {
                ScriptedSync::ok(connection);
            }
        });
        rig.start(sync.client());
        const auto started = rig.started(
            HandoffRequest{HandoffRequest::ContinueHere{1, offer_of(rig.identity("a"), 1000)}});
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().kind, c.kind);
        // The error event may come before the withdrawal has been sent, so the test waits for the
        // count. After the join nothing more can be sent, and the exact comparison rules out an
        // extra request.
        EXPECT_TRUE(eventually([&] { return sync.server.requests().size() >= c.requests; }));
        rig.thread->stop(std::nullopt).join();
        EXPECT_EQ(sync.server.requests().size(), c.requests);
    }
}

TEST(HandoffThread, CancellingEndsTheRequestWithoutLeavingASessionBehind) {
    // During resolution: no takeover is sent.
    {
        Rig rig;
        FeedServer feed;
        rig.start();
        // The flag is set while the feed request is being answered, which puts the cancellation in
        // the middle of the resolution and not before or after it.
        feed.hook = [&] { rig.thread->cancel->store(true); };
        expect_server_error(rig.started(HandoffRequest{HandoffRequest::ContinueHere{
                                1, offer_of(identity_of(feed.show(), "remote-1"), 0)}}),
                            "handoff cancelled");
        EXPECT_TRUE(rig.server.requests().empty());
    }
    // After the takeover was accepted: one not-playing report for the new session.
    {
        Rig rig;
        // Filled in after the thread has started, as the flag belongs to the thread and the thread
        // needs the server first. That is early enough, because no request reaches the script
        // before started() sends one.
        std::atomic<bool>* cancel = nullptr;
        ScriptedSync sync([&](int index, base::testing::Connection& connection) {
            // The flag is set before the takeover is answered with success, so the thread finds
            // itself cancelled with a session already accepted by the server.
            if (index == 1) cancel->store(true);
            ScriptedSync::ok(connection);
        });
        rig.start(sync.client());
        cancel = rig.thread->cancel.get();
        const auto started = rig.started(
            HandoffRequest{HandoffRequest::ContinueHere{1, offer_of(rig.identity("a"), 1000)}});
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().kind, SyncErrorKind::Network);
        EXPECT_EQ(started.error().message, "handoff cancelled");
        // The thread sees the flag at its next request and ends.
        rig.thread->stop(std::nullopt).join();
        const auto requests = sync.server.requests();
        // The state read, the accepted takeover, and the report that ends its session again.
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[2].target, "/v1/actions");
    }
}

TEST(HandoffThread, AStoppedThreadPublishesItsFinalPresenceOnce) {
    Rig rig;
    rig.start();
    // The thread has to be woken from its wait for requests in order to stop. Joining makes sure
    // that the final presence has been sent before the requests are counted.
    rig.thread->stop(Presence{"e9", "last-session", 4000, 1.0, false}).join();
    const auto requests = rig.server.requests();
    ASSERT_EQ(requests.size(), 1u) << "the wake-up request is not served";
    EXPECT_EQ(requests[0].path, "/v1/actions");
    EXPECT_NE(requests[0].body.find(R"("session_id":"last-session","position_ms":4000)"),
              std::string::npos);
    EXPECT_NE(requests[0].body.find(R"("playing":false)"), std::string::npos);

    // Without a final presence, or when the root view drops its end, nothing is sent.
    Rig quiet;
    quiet.start();
    quiet.thread->stop(std::nullopt).join();
    quiet.start();
    // Assigning the sender of a new channel destroys the old one. The thread's receiver then has
    // no sender left and the thread ends without being told to stop.
    quiet.thread->requests = base::channel<HandoffRequest>().first;
    quiet.thread->thread.join();
    EXPECT_TRUE(quiet.server.requests().empty());
}

TEST(HandoffThread, EndsAfterReportingThatTheDeviceIsSignedOut) {
    Rig rig;
    rig.start();
    rig.server.revoke(rig.here.device_id);
    {
        // The final presence is shared with the running thread, so it is written under its mutex.
        // It is put there without a stop, to show that a signed-out thread leaves it unsent.
        std::lock_guard lock(rig.thread->final_presence->mutex);
        rig.thread->final_presence->presence = Presence{"e9", "s9", 0, 1.0, false};
    }
    ASSERT_TRUE(rig.thread->send(HandoffRequest{HandoffRequest::State{}}));
    HandoffEvent event = rig.next();
    auto* state = std::get_if<HandoffEvent::State>(&event.kind);
    ASSERT_NE(state, nullptr);
    ASSERT_FALSE(state->result);
    EXPECT_EQ(state->result.error().kind, SyncErrorKind::SignedOut);
    // Joined without a stop, since the thread ends by itself after the signed-out answer. A thread
    // that kept running would hang the test here.
    rig.thread->thread.join();
    // The receiving end went away with the thread, and the sender learns of it from the result.
    EXPECT_FALSE(rig.thread->send(HandoffRequest{HandoffRequest::State{}}));
    // The one request is the refused state read; a published final presence would make it two.
    EXPECT_EQ(rig.server.requests().size(), 1u) << "no final presence after signing out";
}

}  // namespace
}  // namespace quillora::player::handoff
