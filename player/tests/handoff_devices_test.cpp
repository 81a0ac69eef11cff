// Two devices of one sync library hand playback over: device A plays an episode and reports it;
// device B, which lacks the show, sees it, continues here (importing the show's feed) at A's
// position, and A obeys the pause request that B's takeover left for it; once B stops, A is
// offered B's episode for 30 s. Real players on the null output, the loopback sync server, a
// loopback server for the feed and its audio, and a fake clock for the polls.

#include <gtest/gtest.h>

#include "quillora/base/testing/http_server.hpp"
#include "quillora/feed/fetch.hpp"
#include "quillora/player/handoff_presence.hpp"
#include "quillora/sync/testing/sync_server.hpp"
#include "support.hpp"

namespace quillora::player::handoff {
namespace {

using namespace std::chrono_literals;
using core::sync_client::SyncHttpClient;
using sync::testing::SyncServer;
using testing::eventually;
using testing::must;

// One device: its library, its handoff fields (with the thread running) and its player.
struct DeviceRig {
    DeviceRig(const SyncServer& server, const SyncServer::Enrolment& enrolment)
        : store(must(core::Store::open(path()))) {
        fields.handoff.emplace(spawn_handoff_thread(
            Client(SyncHttpClient(server.url()), enrolment.token, enrolment.library_id),
            HandoffIdentity{path()}));
        player.emplace(must(Player::with_sync_gate(path().string(), nullptr)));
    }
    ~DeviceRig() {
        if (auto stopped = take_now_playing(fields, Playback{}, false)) stopped->join();
    }

    std::filesystem::path path() const { return dir / "library.sqlite"; }

    // Sends a request and waits for its event.
    HandoffEvent ask(HandoffRequest request) {
        EXPECT_TRUE(fields.handoff->send(std::move(request)));
        auto event = fields.handoff->events.recv_for(20s);
        EXPECT_TRUE(event.has_value());
        return event ? std::move(*event) : HandoffEvent{HandoffEvent::Reported{base::Ok{}}};
    }
    // One poll's presence reports, sent and answered.
    std::size_t report(Instant now) {
        const auto turn = presence_turn(fields, player->snapshot(), now, &store);
        for (const Presence& presence : turn.reports) {
            const HandoffEvent event = ask(HandoffRequest{HandoffRequest::Report{presence}});
            EXPECT_TRUE(std::get<HandoffEvent::Reported>(event.kind).result);
        }
        return turn.reports.size();
    }
    // One state poll; gives the reply.
    core::sync_client::handoff::State state(Instant now) {
        EXPECT_TRUE(take_state_turn(fields, now));
        HandoffEvent event = ask(HandoffRequest{HandoffRequest::State{}});
        auto& reply = std::get<HandoffEvent::State>(event.kind).result;
        if (!reply) {
            ADD_FAILURE() << reply.error().message;
            return {};
        }
        note_state(fields, *reply);
        return *reply;
    }

    testing::TempDir dir;
    core::Store store;
    HandoffFields fields;
    std::optional<Player> player;
};

TEST(HandoffBetweenDevices, AnotherDeviceContinuesWhereThisOnePlaysAndThisOnePauses) {
    testing::TempDir files;
    testing::write_wav(files / "one.wav", 30.0);
    const std::string audio = testing::read_file(files / "one.wav");
    base::testing::HttpServer web([&](httplib::Server& server) {
        server.Get("/audio/one.wav", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(audio, "audio/wav");
        });
        server.Get(
            "/show/feed.xml", [&](const httplib::Request& request, httplib::Response& response) {
                const std::string base = "http://" + request.get_header_value("Host");
                response.set_content(
                    "<?xml version='1.0'?><rss version='2.0'><channel><title>Shared show</title>"
                    "<item><guid>one</guid><title>Episode one</title><enclosure url='" +
                        base +
                        "/audio/one.wav' type='audio/wav'/>"
                        "<pubDate>Mon, 01 Jan 2024 00:00:00 GMT</pubDate></item></channel></rss>",
                    "application/rss+xml");
            });
    });
    SyncServer server;
    const auto laptop = server.enroll("Laptop");
    const auto phone = server.enroll("Phone");
    DeviceRig a(server, laptop);
    DeviceRig b(server, phone);
    const Instant t0{std::chrono::hours(1)};

    // A subscribes and plays from 8 s.
    const std::string feed_url = web.url("/show/feed.xml");
    const std::string show = must(a.store.import_feed(feed_url, must(feed::fetch(feed_url))));
    const core::Episode episode = must(a.store.show_episodes_in_scope(show, false)).at(0);
    must(a.player->play(episode));
    ASSERT_TRUE(eventually([&] { return a.player->snapshot().position_ms > 200; }));
    must(a.player->seek_to(8000));
    ASSERT_TRUE(eventually([&] {
        const Playback now = a.player->snapshot();
        return now.seek_count == 1 && now.position_ms >= 8000 && !now.paused;
    }));
    ASSERT_EQ(a.report(t0), 1u);
    // A's sync has told the server of the episode, which names it in the state it gives.
    const sync::EpisodeKey key = *must(a.store.episode_sync_key(episode.id));
    sync::Op checkpoint;
    checkpoint.id = "op-1";
    checkpoint.device = laptop.device_id;
    checkpoint.seq = 1;
    checkpoint.kind =
        sync::OpKind{sync::OpKind::Checkpoint{key, "a-session", std::nullopt, true, 8000, 1.0}};
    ASSERT_TRUE(server.append(laptop.library_id, checkpoint));

    // B sees it and continues here.
    b.state(t0);
    const NowPlaying* offer = handoff_offer(b.fields, true);
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(offer->status, "playing");
    EXPECT_EQ(offer->device.name, "Laptop");
    EXPECT_GE(offer->position_ms, 8000u);
    const NowPlaying offered = *offer;
    const std::uint64_t number = next_request_number(b.fields);
    HandoffEvent event = b.ask(HandoffRequest{HandoffRequest::ContinueHere{number, offered}});
    auto& started = std::get<HandoffEvent::Started>(event.kind);
    ASSERT_EQ(started.number, number);
    ASSERT_TRUE(started.result) << started.result.error().message;
    const HandoffStart& start = *started.result;
    EXPECT_EQ(start.request.title, "Episode one");
    EXPECT_EQ(start.presence.position_ms, static_cast<std::int64_t>(offered.position_ms));
    begin_handover(b.fields, start, t0 + 1s);
    must(b.player->play_from(start.request, start.presence.position_ms, start.presence.speed));
    EXPECT_EQ(b.report(t0 + 1s), 0u) << "nothing while it loads";
    ASSERT_TRUE(eventually([&] {
        const Playback now = b.player->snapshot();
        return !now.loading && !now.paused && now.position_ms >= offered.position_ms;
    }));
    EXPECT_EQ(b.report(t0 + 2s), 1u);
    EXPECT_FALSE(b.fields.handoff_starting);

    // A is asked to pause, and pauses.
    const auto reply = a.state(t0 + 5s);
    const auto request = pause_to_obey(a.fields, reply, a.player->snapshot());
    ASSERT_TRUE(request.has_value());
    must(a.player->pause());
    EXPECT_EQ(note_pause_obeyed(a.fields, *request), "Paused: now playing on Phone");
    ASSERT_TRUE(eventually([&] { return a.player->snapshot().paused; }));
    EXPECT_EQ(a.report(t0 + 5s), 1u) << "the pause is reported";
    // The next reply carries the same request: it pauses nothing again.
    EXPECT_FALSE(pause_to_obey(a.fields, a.state(t0 + 10s), a.player->snapshot()));
    ASSERT_TRUE(a.fields.handoff_now_playing);
    EXPECT_EQ(a.fields.handoff_now_playing->device.name, "Phone");
    EXPECT_EQ(a.fields.handoff_now_playing->status, "playing");

    // B stops: A is offered B's episode as played recently, for 30 s after B stopped.
    must(b.player->pause());
    ASSERT_TRUE(eventually([&] { return b.player->snapshot().paused; }));
    EXPECT_EQ(b.report(t0 + 11s), 1u);
    a.state(t0 + 15s);
    const NowPlaying* recent = handoff_offer(a.fields, true);
    ASSERT_NE(recent, nullptr);
    EXPECT_EQ(recent->status, "recent");
    EXPECT_EQ(recent->device.name, "Phone");
    server.advance_clock(29s);
    a.state(t0 + 20s);
    EXPECT_NE(handoff_offer(a.fields, true), nullptr);
    server.advance_clock(2s);
    a.state(t0 + 25s);
    EXPECT_EQ(handoff_offer(a.fields, true), nullptr);
}

}  // namespace
}  // namespace quillora::player::handoff
