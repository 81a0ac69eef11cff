// The Now Playing record: what it shows, when it must be published again, and the publisher
// thread that watches it.

#include "quillora/player/now_playing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "quillora/base/channel.hpp"
#include "support.hpp"

namespace quillora::player {
namespace {

using namespace std::chrono_literals;
using mpris::Clock;

// Episode "e1" loaded at 10 s of 60 s, playing at speed 1.
NowPlaying playing() {
    NowPlaying record;
    record.playback.episode_id = "e1";
    record.playback.title = "Episode one";
    record.playback.duration_ms = 60000;
    record.playback.position_ms = 10000;
    record.playback.paused = false;
    record.show_title = "Show";
    record.artwork_path = "/art/e1.png";
    record.has_next = true;
    return record;
}

NowPlayingEpisode item() {
    return {30000, "e2", "Episode two", "Show", "/art/e2.png"};
}

TEST(NowPlaying, StateAndRate) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* what;
        std::function<void(NowPlaying&)> change;
        NowPlayingState state;
        double rate;
    } cases[] = {
        {"nothing loaded", [](NowPlaying& r) { r = NowPlaying{}; }, NowPlayingState::Stopped, 1.0},
        {"playing", [](NowPlaying&) {}, NowPlayingState::Playing, 1.0},
        {"paused", [](NowPlaying& r) { r.playback.paused = true; }, NowPlayingState::Paused, 1.0},
        {"finished", [](NowPlaying& r) { r.playback.finished = true; }, NowPlayingState::Stopped,
         1.0},
        {"failed", [](NowPlaying& r) { r.playback.error = "gone"; }, NowPlayingState::Stopped, 1.0},
        {"speed 0.25", [](NowPlaying& r) { r.playback.speed = 0.25; }, NowPlayingState::Playing,
         0.5},
        {"speed 4", [](NowPlaying& r) { r.playback.speed = 4; }, NowPlayingState::Playing, 3.0},
        {"speed 1.75", [](NowPlaying& r) { r.playback.speed = 1.75; }, NowPlayingState::Playing,
         1.75},
        {"speed NaN", [nan](NowPlaying& r) { r.playback.speed = nan; }, NowPlayingState::Playing,
         1.0},
        {"speed infinite", [inf](NowPlaying& r) { r.playback.speed = inf; },
         NowPlayingState::Playing, 1.0},
    };
    for (const auto& c : cases) {
        NowPlaying record = playing();
        c.change(record);
        EXPECT_EQ(state_of(record), c.state) << c.what;
        EXPECT_EQ(rate_of(record), c.rate) << c.what;
    }
    EXPECT_EQ(state_text(NowPlayingState::Playing), "Playing");
    EXPECT_EQ(state_text(NowPlayingState::Paused), "Paused");
    EXPECT_EQ(state_text(NowPlayingState::Stopped), "Stopped");
}

TEST(NowPlaying, InfoShowsTheLoadedEpisodeElseTheIdleItem) {
    const mpris::Track loaded{"e1", "Episode one", "Show", 60000, "/art/e1.png"};
    const mpris::Track idle{"e2", "Episode two", "Show", 30000, "/art/e2.png"};

    mpris::NowPlayingInfo info = mpris::info_of(playing());
    EXPECT_EQ(info.track, loaded);
    EXPECT_EQ(info.elapsed_ms, 10000u);
    EXPECT_EQ(info.state, NowPlayingState::Playing);
    EXPECT_TRUE(info.has_next);

    // The loaded episode wins over an idle item while it is active.
    NowPlaying record = playing();
    record.up_next = item();
    EXPECT_EQ(mpris::info_of(record).track, loaded);

    // A finished episode shows the item from its start, stopped.
    record.playback.finished = true;
    info = mpris::info_of(record);
    EXPECT_EQ(info.track, idle);
    EXPECT_EQ(info.elapsed_ms, 0u);
    EXPECT_EQ(info.state, NowPlayingState::Stopped);

    // Without an item there is nothing to show.
    record.up_next.reset();
    EXPECT_EQ(mpris::info_of(record).track, std::nullopt);
    EXPECT_EQ(mpris::info_of(NowPlaying{}).track, std::nullopt);

    // A failed episode stays shown, stopped.
    record = playing();
    record.playback.error = "lost the stream";
    info = mpris::info_of(record);
    EXPECT_EQ(info.track, loaded);
    EXPECT_EQ(info.state, NowPlayingState::Stopped);

    // An empty show title is no artist; an unknown duration stays unknown.
    record = playing();
    record.show_title = "";
    record.playback.duration_ms.reset();
    info = mpris::info_of(record);
    EXPECT_EQ(info.track->artist, std::nullopt);
    EXPECT_EQ(info.track->duration_ms, std::nullopt);
    record.playback.finished = true;
    record.up_next = item();
    record.up_next->show_title = "";
    EXPECT_EQ(mpris::info_of(record).track->artist, std::nullopt);
}

TEST(NowPlaying, NeedsPublishOnEveryVisibleChange) {
    const Clock::time_point at{std::chrono::seconds(1000)};
    const struct {
        const char* what;
        std::function<void(NowPlaying&)> change;
        bool publish;
    } cases[] = {
        {"nothing changed", [](NowPlaying&) {}, false},
        {"paused", [](NowPlaying& r) { r.playback.paused = true; }, true},
        {"finished", [](NowPlaying& r) { r.playback.finished = true; }, true},
        {"failed", [](NowPlaying& r) { r.playback.error = "gone"; }, true},
        {"another episode", [](NowPlaying& r) { r.playback.episode_id = "e9"; }, true},
        {"episode unloaded", [](NowPlaying& r) { r.playback.episode_id.reset(); }, true},
        {"title", [](NowPlaying& r) { r.playback.title = "Renamed"; }, true},
        {"duration value", [](NowPlaying& r) { r.playback.duration_ms = 61000; }, true},
        {"duration unknown", [](NowPlaying& r) { r.playback.duration_ms.reset(); }, true},
        {"speed", [](NowPlaying& r) { r.playback.speed = 1.5; }, true},
        {"speed beyond the clamp", [](NowPlaying& r) { r.playback.speed = 3.0; }, true},
        {"show title", [](NowPlaying& r) { r.show_title = "Other show"; }, true},
        {"show title gone", [](NowPlaying& r) { r.show_title.reset(); }, true},
        {"artwork", [](NowPlaying& r) { r.artwork_path = "/art/other.png"; }, true},
        {"idle item appears", [](NowPlaying& r) { r.up_next = item(); }, true},
        {"has next", [](NowPlaying& r) { r.has_next = false; }, true},
        // Fields the controls never show.
        {"seek count", [](NowPlaying& r) { ++r.playback.seek_count; }, false},
        {"loading", [](NowPlaying& r) { r.playback.loading = true; }, false},
        // The position against the projection from 10,000 ms (still: no time has passed).
        {"position +500 ms", [](NowPlaying& r) { r.playback.position_ms = 10500; }, false},
        {"position +501 ms", [](NowPlaying& r) { r.playback.position_ms = 10501; }, true},
        {"position -500 ms", [](NowPlaying& r) { r.playback.position_ms = 9500; }, false},
        {"position -501 ms", [](NowPlaying& r) { r.playback.position_ms = 9499; }, true},
    };
    for (const auto& c : cases) {
        NowPlaying current = playing();
        c.change(current);
        EXPECT_EQ(mpris::needs_publish(playing(), at, current, at), c.publish) << c.what;
    }

    // Every field of the idle item counts.
    NowPlaying last = playing();
    last.playback.finished = true;
    last.up_next = item();
    const std::function<void(NowPlayingEpisode&)> item_changes[] = {
        [](NowPlayingEpisode& i) { i.duration_ms.reset(); },
        [](NowPlayingEpisode& i) { i.episode_id = "e3"; },
        [](NowPlayingEpisode& i) { i.title = "Other"; },
        [](NowPlayingEpisode& i) { i.show_title = "Other"; },
        [](NowPlayingEpisode& i) { i.artwork_path.reset(); },
    };
    for (const auto& change : item_changes) {
        NowPlaying current = last;
        change(*current.up_next);
        EXPECT_TRUE(mpris::needs_publish(last, at, current, at));
    }
    EXPECT_FALSE(mpris::needs_publish(last, at, last, at));
}

TEST(NowPlaying, ThePositionIsProjectedAtTheRateWhilePlaying) {
    const Clock::time_point at{std::chrono::seconds(1000)};
    NowPlaying last = playing();
    last.playback.speed = 2.0;
    // At speed 2 the snapshot advances 500 ms every 250 ms: no publish after the first.
    NowPlaying current = last;
    for (int check = 1; check <= 8; ++check) {
        current.playback.position_ms += 500;
        EXPECT_FALSE(mpris::needs_publish(last, at, current, at + check * 250ms)) << check;
    }
    // A seek of 2 s forward publishes at the next check.
    current.playback.position_ms += 500 + 2000;
    EXPECT_TRUE(mpris::needs_publish(last, at, current, at + 9 * 250ms));
    EXPECT_EQ(mpris::projected_position_ms(last, at, at + 9 * 250ms), 14500u);

    // A clamped rate projects at the clamp.
    last.playback.speed = 5.0;
    EXPECT_EQ(mpris::projected_position_ms(last, at, at + 1s), 13000u);
    // Paused or stopped records stay where they were; so does a clock that went back.
    last.playback.paused = true;
    EXPECT_EQ(mpris::projected_position_ms(last, at, at + 1s), 10000u);
    last.playback.paused = false;
    last.playback.error = "gone";
    EXPECT_EQ(mpris::projected_position_ms(last, at, at + 1s), 10000u);
    EXPECT_EQ(mpris::projected_position_ms(playing(), at, at - 1s), 10000u);
    // The projection saturates rather than wrap.
    last = playing();
    last.playback.position_ms = std::numeric_limits<std::uint64_t>::max() - 10;
    EXPECT_EQ(mpris::projected_position_ms(last, at, at + 1s),
              std::numeric_limits<std::uint64_t>::max());
}

// Runs the publisher on `shared` every `interval` until `stop` is set, posting to `posts`.
std::thread publisher_thread(std::shared_ptr<mpris::StopFlag> stop,
                             std::shared_ptr<SharedNowPlaying> shared,
                             base::Sender<NowPlaying> posts, std::chrono::milliseconds interval) {
    return std::thread([=]() mutable {
        mpris::now_playing_publisher(
            stop, shared, [&](NowPlaying record) { (void)posts.send(std::move(record)); },
            interval);
    });
}

TEST(NowPlaying, ThePublisherPostsTheFirstRecordThenOnlyChanges) {
    NowPlaying paused = playing();
    paused.playback.paused = true;
    auto shared = std::make_shared<SharedNowPlaying>();
    shared->write(paused);
    auto stop = std::make_shared<mpris::StopFlag>();
    auto [posts, posted] = base::channel<NowPlaying>();
    std::thread publisher = publisher_thread(stop, shared, std::move(posts), 20ms);

    EXPECT_EQ(posted.recv_for(5s), paused);
    // A record that stays as it is, is not posted again; a change is.
    EXPECT_EQ(posted.recv_for(300ms), std::nullopt);
    paused.has_next = false;
    shared->write(paused);
    EXPECT_EQ(posted.recv_for(5s), paused);
    // A playing record whose position stands still strays from the projection: once it strays
    // by more than 500 ms it is posted again. The time is taken before the write: the first post
    // comes after it, and is received a little after it is posted.
    const auto written_at = Clock::now();
    shared->write(playing());
    EXPECT_EQ(posted.recv_for(5s), playing());
    EXPECT_EQ(posted.recv_for(5s), playing());
    EXPECT_GT(Clock::now() - written_at, 500ms);

    stop->set();
    publisher.join();
}

TEST(NowPlaying, SettingTheStopFlagEndsThePublisherAtOnce) {
    auto shared = std::make_shared<SharedNowPlaying>();
    auto stop = std::make_shared<mpris::StopFlag>();
    auto [posts, posted] = base::channel<NowPlaying>();
    std::thread publisher = publisher_thread(stop, shared, std::move(posts), 1h);
    EXPECT_EQ(posted.recv_for(5s), NowPlaying{});
    stop->set();
    publisher.join();  // the test would time out waiting out the hour
    EXPECT_TRUE(posted.finished());
}

}  // namespace
}  // namespace quillora::player
