// The worker result poll on a real root view: feed refreshes against a loopback feed server,
// artwork passes, downloads, the Now Playing record, the answers that newer requests overtake,
// and the detail's loads.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "../src/detail/player_room.hpp"
#include "../src/library/library_room.hpp"
#include "../src/root/status_room.hpp"
#include "desktop_fixture.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/base/thread.hpp"
#include "quillora/desktop/display_text.hpp"

namespace quillora::desktop {
namespace {

using base::testing::HttpServer;
using testing::DesktopTest;
using namespace std::chrono_literals;

// Item i has the guid and title "title-i" and a relative audio address, which resolves against the
// host that served the feed. The title goes in unescaped, so it must not contain markup
// characters.
std::string feed_xml(const std::string& title, int episodes) {
    std::string xml = "<rss><channel><title>" + title + "</title>";
    for (int i = 0; i < episodes; ++i) {
        const std::string name = title + "-" + std::to_string(i);
        // The day is one digit after a literal 0: item 0 is dated 01 and item 1 is dated 02, so in
        // a feed of two the second item is the newest. From item 9 on the days repeat.
        xml += "<item><guid>" + name + "</guid><title>" + name + "</title><pubDate>Mon, 0" +
               std::to_string(1 + i % 9) +
               " Jun 2026 10:00:00 GMT</pubDate><enclosure url='/audio/" + std::to_string(i) +
               ".mp3' type='audio/mpeg'/></item>";
    }
    return xml + "</channel></rss>";
}

// Feeds at /feed/{name} with two episodes each; /status/{code} answers with that status;
// /page answers with HTML; /held waits until the test lets it go.
class FeedHost {
  public:
    FeedHost()
        : server_([this](httplib::Server& s) {
              // The name is part of the title, so /feed/a answers as "Show a" with the episodes
              // "Show a-0" and "Show a-1".
              s.Get(R"(/feed/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
                  res.set_content(feed_xml("Show " + std::string(req.matches[1]), 2),
                                  "application/rss+xml");
              });
              s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
                  res.status = std::stoi(req.matches[1]);
              });
              s.Get("/page", [](const httplib::Request&, httplib::Response& res) {
                  res.set_content("<html><body>Not a feed</body></html>", "text/html");
              });
              // The handler holds its server thread until release() is called. The flag is tested
              // before waiting, so a request that arrives after the release is answered at once.
              s.Get("/held", [this](const httplib::Request&, httplib::Response& res) {
                  std::unique_lock lock(mutex_);
                  released_.wait(lock, [this] { return released; });
                  res.set_content(feed_xml("Show held", 2), "application/rss+xml");
              });
              // The body is 2048 filler bytes, which is enough for a download to end as Ready;
              // nothing here decodes it.
              s.Get(R"(/audio/(\d+)\.mp3)", [](const httplib::Request&, httplib::Response& res) {
                  res.set_content(std::string(2048, 'a'), "audio/mpeg");
              });
          }) {}
    // A handler still waiting in /held has to be let go before server_ is torn down, even when a
    // test returns early from a failed assertion.
    ~FeedHost() { release(); }

    std::string url(const std::string& path) const { return server_.url(path); }
    // The flag changes under the mutex, so a handler cannot test it, miss the notification and
    // then sleep for good. It never goes back to false: one release opens /held for the rest of
    // the test.
    void release() {
        {
            std::lock_guard lock(mutex_);
            released = true;
        }
        released_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool released = false;
    // Declared last, so it is built after the mutex, condition variable and flag its handlers use,
    // and destroyed before them.
    HttpServer server_;
};

class PollTest : public DesktopTest {
  protected:
    // Polls until `done` holds; fails the test after 20 s.
    template <typename Predicate>
    void poll_until(Desktop& d, Predicate done) {
        // Real time, not the window's clock: the workers are real threads and do not follow
        // advance_clock.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Until it holds with the lists of every reload asked for in the view.
        while (!done() || d.library_room().reload_pending()) {
            // A failed ASSERT returns from this helper only. The calling test goes on, so its
            // later checks may fail as well after a timeout.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the poll never got there";
            std::this_thread::sleep_for(5ms);
            // The condition is tested before the first poll. When it already holds and no reload
            // is pending, nothing is polled at all.
            d.poll_workers();
        }
    }

    // A failed read and an absent row both return nullopt, but only the failed read fails the
    // test.
    std::optional<core::FeedRefreshState> refresh_row(const std::string& id) {
        auto row = store().feed_refresh_state(id);
        // The message is evaluated only when the expectation fails, so error() is not called on a
        // good result.
        EXPECT_TRUE(row) << row.error().to_string();
        return row ? *row : std::nullopt;
    }
};

TEST_F(PollTest, AnIdlePollChangesNothingAndAsksForNoRedraw) {
    Desktop& d = start();
    // Construction starts artwork passes and list loads; their results would count as changes, so
    // they are taken in before measuring begins.
    poll_until(d, [&] {
        return !d.workers().artwork_pass_running() && !d.library_room().reload_pending();
    });
    window().draw();
    window().draw();  // the first frame applies the theme, which asks for one more
    ASSERT_FALSE(window().window().needs_render());
    const player::NowPlaying before = d.playback_state().now_playing()->read();
    for (int i = 0; i < 4; ++i)
        d.poll_workers();
    EXPECT_FALSE(window().window().needs_render());
    EXPECT_EQ(d.playback_state().now_playing()->read(), before);
}

// The two answers for a.png wait together, and the second has to win: "/a" is applied first and
// then replaced by "/b". Applied the other way round, the older answer would stay.
TEST_F(PollTest, TwoResultsOnOneChannelAreAppliedOldestFirstInOnePoll) {
    Desktop& d = start();
    ASSERT_TRUE(
        testing::TestSeam::deliver(d, testing::TestSeam::take_preview_artwork,
                                   {"https://img.example/a.png", std::filesystem::path("/a")}));
    ASSERT_TRUE(
        testing::TestSeam::deliver(d, testing::TestSeam::take_preview_artwork,
                                   {"https://img.example/a.png", std::filesystem::path("/b")}));
    ASSERT_TRUE(testing::TestSeam::deliver(d, testing::TestSeam::take_preview_artwork,
                                           {"https://img.example/c.png", base::Error("refused")}));
    // Drawing first uses up any redraw already asked for, so the check at the end can only see one
    // that the poll caused.
    window().draw();
    d.poll_workers();
    EXPECT_EQ(d.library_lists().preview_artwork().at("https://img.example/a.png"), "/b");
    EXPECT_FALSE(d.library_lists().preview_artwork().contains("https://img.example/c.png"))
        << "a failed image can be asked for again";
    EXPECT_TRUE(window().window().needs_render());
}

TEST(FeedFailureLog, TheAddressIsLoggedWithoutItsQuery) {
    // The text is cut at the first ? or #, and the scheme, host and path stay as they are.
    EXPECT_EQ(address_without_query("https://host/feed?token=secret"), "https://host/feed");
    EXPECT_EQ(address_without_query("https://host/feed#part"), "https://host/feed");
    EXPECT_EQ(address_without_query("https://host/feed"), "https://host/feed");
}

TEST_F(PollTest, AFailedRefreshLogsItsAddressWithoutTheToken) {
    FeedHost host;
    const std::string feed_url = host.url("/status/404?token=secret");
    add_show(feed_url, "Private", 1);
    Desktop& d = start();
    ::testing::internal::CaptureStderr();
    // The second argument is false for a plain refresh; true asks for the show to be opened
    // afterwards, as when an address is added by hand.
    d.library_room().start_feed_refresh({feed_url}, false);
    poll_until(d, [&] { return d.workers().feed_fetches_in_flight() == 0; });
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The address has to be followed directly by the colon, so the query must be gone altogether
    // and not merely masked.
    EXPECT_NE(log.find("Feed refresh " + host.url("/status/404") + ": "), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

TEST_F(PollTest, ARefreshOfManyShowsGivesEachFailureItsSentenceAndPlace) {
    FeedHost host;
    // add_show returns the id of the stored show, which is the key of refresh_errors and of the
    // refresh rows.
    const std::string good = add_show(host.url("/feed/good"), "Good", 1);
    const std::string missing = add_show(host.url("/status/404"), "Missing", 1);
    const std::string gone = add_show(host.url("/status/410"), "Gone", 1);
    const std::string busy = add_show(host.url("/status/503"), "Busy", 1);
    const std::string page = add_show(host.url("/page"), "Page", 1);
    Desktop& d = start();
    d.library_room().refresh_all_feeds();
    // All five are counted as soon as the refresh starts. Answers are taken in only by a poll, so
    // the count holds here however quickly the server replies.
    EXPECT_EQ(d.workers().feed_fetches_in_flight(), 5u);
    EXPECT_EQ(d.workers().refreshing_ids().size(), 5u);
    poll_until(d, [&] { return d.workers().feed_fetches_in_flight() == 0; });
    EXPECT_TRUE(d.workers().refreshing_ids().empty());

    EXPECT_EQ(d.library_lists().refresh_errors().at(missing),
              "Couldn't refresh Missing. Feed not found (404).");
    EXPECT_EQ(d.library_lists().refresh_errors().at(gone),
              "Couldn't refresh Gone. This feed is no longer available (410).");
    EXPECT_EQ(d.library_lists().refresh_errors().at(busy),
              "Couldn't refresh Busy. Will try again.");
    // This request succeeds; the failure comes from reading HTML as a feed, so the sentence has no
    // status code.
    EXPECT_EQ(d.library_lists().refresh_errors().at(page),
              "Couldn't refresh Page. The address did not return a valid podcast feed.");
    EXPECT_FALSE(d.library_lists().refresh_errors().contains(good));
    ASSERT_TRUE(d.status_lines().error_line());
    // Only the failures that need the user reach the error line; a transient one is a notice.
    EXPECT_NE(d.status_lines().error_line()->find("Feed not found (404)"), std::string::npos);
    EXPECT_NE(d.status_lines().error_line()->find("no longer available (410)"), std::string::npos);
    EXPECT_NE(d.status_lines().error_line()->find("valid podcast feed"), std::string::npos);
    EXPECT_EQ(d.status_lines().error_line()->find("Will try again"), std::string::npos);
    // The sentence is stored with the show as well as being shown, so the two have to match word
    // for word.
    EXPECT_EQ(refresh_row(missing)->error, d.library_lists().refresh_errors().at(missing));

    // A second failure replaces the row's error but keeps the time of the first attempt.
    const auto first_attempt = refresh_row(page)->last_attempt_at;
    d.library_room().start_feed_refresh({host.url("/page")}, false);
    poll_until(d, [&] { return d.workers().feed_fetches_in_flight() == 0; });
    EXPECT_EQ(refresh_row(page)->last_attempt_at, first_attempt);

    // A late result for nobody leaves the count at 0 and names "podcast".
    ASSERT_TRUE(
        testing::TestSeam::deliver(d, testing::TestSeam::take_feed_fetch_result,
                                   {host.url("/elsewhere"), base::Error("unbalanced XML")}));
    d.poll_workers();
    // No fetch was counted for this answer. The count is unsigned, so taking one from zero would
    // wrap round to a huge number and a wait for zero would never end.
    EXPECT_EQ(d.workers().feed_fetches_in_flight(), 0u);
    EXPECT_NE(d.status_lines().error_line()->find("Couldn't refresh podcast."), std::string::npos);
}

TEST_F(PollTest, AShowUnsubscribedDuringItsRefreshStaysGone) {
    FeedHost host;
    // The held answer guarantees the order under test: the fetch starts, the show is removed, and
    // only then does the feed arrive.
    const std::string held = add_show(host.url("/held"), "Show held", 1);
    Desktop& d = start();
    d.library_room().start_feed_refresh({host.url("/held")}, false);
    auto removed = store().unsubscribe(held);
    // Both parts matter: the call has to succeed, and it has to report that a show was really
    // removed.
    ASSERT_TRUE(removed && removed->removed);
    host.release();
    poll_until(d, [&] { return d.workers().feed_fetches_in_flight() == 0; });
    auto shows = store().list_subscriptions(core::SubscriptionOrder::Title);
    ASSERT_TRUE(shows);
    EXPECT_TRUE(shows->empty()) << "the refresh brought the show back";
    // The late feed is dropped quietly, with neither an import nor an error. The message reads the
    // line only when the check fails, which is when there is one.
    EXPECT_FALSE(d.status_lines().error_line()) << *d.status_lines().error_line();
}

TEST_F(PollTest, AFailureAfterTheImportIsOneOfUpdatingTheLibraryNotOfTheFeed) {
    FeedHost host;
    const std::string show = add_show(host.url("/feed/kept"), "Show kept", 1);
    Desktop& d = start();
    // The start's own work ends and the error line is cleared first, so that what appears there
    // later comes from this refresh.
    poll_until(d, [&] { return !d.workers().artwork_pass_running(); });
    d.status_room().clear_error();
    // The lists can no longer be read, but the feed imports.
    ASSERT_TRUE(raw().execute("ALTER TABLE downloads RENAME TO downloads_elsewhere"));
    d.library_room().start_feed_refresh({host.url("/feed/kept")}, false);
    poll_until(d, [&] { return d.workers().feed_fetches_in_flight() == 0; });
    ASSERT_TRUE(d.status_lines().error_line());
    // The text after the prefix is SQLite's own message for the renamed table, which the reading
    // of the lists runs into.
    EXPECT_NE(d.status_lines().error_line()->find("Update library: no such table: downloads"),
              std::string::npos)
        << *d.status_lines().error_line();
    EXPECT_EQ(d.status_lines().error_line()->find("Couldn't refresh"), std::string::npos)
        << *d.status_lines().error_line();
    // The feed was fetched and imported, so it must not be blamed: the show has no refresh error,
    // and its stored row below records a success.
    EXPECT_FALSE(d.library_lists().refresh_errors().contains(show));
    const auto row = refresh_row(show);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->error);
    EXPECT_TRUE(row->last_success_at);
}

TEST_F(PollTest, QueuedAddressesWaitForTheRunningRefreshAndAreNotLost) {
    FeedHost host;
    Desktop& d = start();
    // This refresh cannot end before the release, so the addresses that sync brings are certain to
    // meet a refresh in progress.
    d.library_room().start_feed_refresh({host.url("/held")}, false);
    // A sync pass names five shows; the poll that takes it queues them.
    player::SyncResult pass;
    for (const char* name : {"a", "b", "c", "d", "e"})
        pass.report.shows_to_fetch.push_back({host.url(std::string("/feed/") + name), name});
    ASSERT_TRUE(
        testing::TestSeam::deliver(d, testing::TestSeam::take_sync_result, std::move(pass)));
    d.poll_workers();
    EXPECT_EQ(d.workers().feed_fetch_queue().size(), 5u) << "nothing is taken while a refresh runs";
    EXPECT_TRUE(d.workers().refresh_in_flight().empty());
    host.release();
    // Both conditions are needed: the queue empties when its last addresses are taken, which is
    // before their answers have arrived.
    poll_until(d, [&] {
        return d.workers().feed_fetch_queue().empty() && d.workers().feed_fetches_in_flight() == 0;
    });
    // The new shows start downloads from host, a local object that is gone before the fixture's
    // desktop; they have to end while it still answers.
    poll_until(d, [&] {
        return d.workers().refresh_in_flight().empty() && d.workers().downloading_ids().empty();
    });
    auto shows = store().list_subscriptions(core::SubscriptionOrder::Title);
    ASSERT_TRUE(shows);
    // Five shows came from sync and one from the held address.
    EXPECT_EQ(shows->size(), 6u);
}

TEST_F(PollTest, AddingAShowByItsAddressOpensItAndDownloadsItsNewestEpisode) {
    FeedHost host;
    Desktop& d = start();
    // The field is filled and the dialog opened by hand, so the checks below can see that success
    // empties the one and closes the other.
    d.focus_state().add_feed_input()->set_text(host.url("/feed/added"));
    d.overlays_room().open(Overlay::AddShow);
    // With true the finished refresh opens the show: the view changes to Sources, the show is
    // selected and filtered, and its first row becomes the selected episode.
    d.library_room().start_feed_refresh({host.url("/feed/added")}, true);
    poll_until(d, [&] { return d.workers().feed_fetches_in_flight() == 0; });
    ASSERT_EQ(d.library_lists().subscriptions().size(), 1u);
    EXPECT_EQ(d.library_lists().view(), View::Sources);
    EXPECT_EQ(d.library_lists().selected_show(), d.library_lists().subscriptions()[0].id);
    EXPECT_TRUE(d.library_lists().current_filter());
    EXPECT_FALSE(d.overlays().add_show_open());
    EXPECT_EQ(d.focus_state().add_feed_input()->text(), "");
    ASSERT_FALSE(d.library_lists().rows().empty());
    EXPECT_EQ(d.library_lists().selected_episode(), d.library_lists().rows().front().id);
    // The two episodes are the ones FeedHost puts into each feed.
    EXPECT_EQ(d.status_lines().notice(), "Show added · 2 episodes · 0 skipped");
    // The newest current episode downloads.
    EXPECT_TRUE(d.library_lists().downloads().contains(d.library_lists().rows().front().id));
    // The download runs on a worker, so its status becomes Ready only through later polls.
    poll_until(d, [&] { return d.workers().downloading_ids().empty(); });
    EXPECT_EQ(d.library_lists().downloads().at(d.library_lists().rows().front().id).status,
              core::DownloadStatus::Ready);

    // A refresh of a show already here downloads nothing more.
    d.library_room().start_feed_refresh({host.url("/feed/added")}, false);
    poll_until(d, [&] { return d.workers().feed_fetches_in_flight() == 0; });
    EXPECT_TRUE(d.workers().downloading_ids().empty());
    // The feed has two episodes, so one entry means that the older one was downloaded neither at
    // first nor by the refresh.
    EXPECT_EQ(d.library_lists().downloads().size(), 1u);
}

TEST_F(PollTest, AFeedQueuedBySyncNeverOpensItsShow) {
    FeedHost host;
    Desktop& d = start();
    const std::string url = host.url("/feed/synced");
    // The mark outweighs the true passed below: the show is added, but the view stays on Browse.
    testing::TestSeam::mark_named_by_sync(d, url);
    d.library_room().start_feed_refresh({url}, true);
    poll_until(d, [&] { return d.workers().feed_fetches_in_flight() == 0; });
    EXPECT_EQ(d.library_lists().subscriptions().size(), 1u);
    EXPECT_EQ(d.library_lists().view(), View::Browse);
    // The mark is used up by the result. Left behind, it would also keep a later add of the same
    // address from opening its show.
    EXPECT_TRUE(d.workers().sync_fetch_urls().empty());
    poll_until(d, [&] { return d.workers().downloading_ids().empty(); });
}

TEST_F(PollTest, AllFeedsRefreshEveryHalfHourWhenThereAreShowsAndNothingRuns) {
    FeedHost host;
    Desktop& d = start();
    // One second over the half hour, so only the lack of shows can hold the refresh back.
    window().advance_clock(1801s);
    EXPECT_EQ(d.workers().feed_fetches_in_flight(), 0u) << "no show, no refresh";

    add_show(host.url("/feed/timer"), "Show timer", 1);
    // add_show writes to the store alone; the reload brings the show into the lists of the view.
    ASSERT_TRUE(testing::reload_now(d));
    // 200 ms are enough because the half hour had already passed. The check that found no shows
    // did not start a new interval.
    window().advance_clock(200ms);
    EXPECT_EQ(d.workers().feed_fetches_in_flight(), 1u);
    // While it runs, no second one starts.
    window().advance_clock(1801s);
    poll_until(d, [&] { return d.workers().feed_fetches_in_flight() == 0; });

    // A refresh started by hand begins the half hour anew: after 1799 s nothing runs, and one
    // second more makes the full 1800 s.
    d.library_room().refresh_all_feeds();
    poll_until(d, [&] { return d.workers().feed_fetches_in_flight() == 0; });
    window().advance_clock(1799s);
    EXPECT_EQ(d.workers().feed_fetches_in_flight(), 0u);
    window().advance_clock(1s);
    EXPECT_EQ(d.workers().feed_fetches_in_flight(), 1u);
    poll_until(d, [&] { return d.workers().feed_fetches_in_flight() == 0; });
}

// ---- the Now Playing record ----

core::EpisodeListing episode(const std::string& id, const std::string& show) {
    core::EpisodeListing e;
    e.id = id;
    e.title = "Title " + id;
    e.show_title = show;
    e.duration_ms = 60'000;
    // The byte ff is never valid UTF-8, though a Linux path may contain it. It shows how the
    // record, which carries text, deals with such a path.
    e.artwork_path = std::filesystem::path("/art/" + id + "\xff.png");
    return e;
}

TEST_F(PollTest, NowPlayingOffersTheNextEpisodeWhileNothingPlays) {
    Desktop& d = start();
    // put_lists replaces only the lists that are named. The episodes set here stay in place
    // through the later calls, which change the queue and the listening list.
    testing::TestSeam::put_lists(
        d, {.episodes = std::vector{episode("e1", "Show one"), episode("e2", "Show two"),
                                    episode("e3", "Three")}});

    // Nothing at all to offer.
    EXPECT_FALSE(d.player_room().build_now_playing().up_next);

    // The queue head, unless something is in progress.
    testing::TestSeam::put_lists(d, {.queue_ids = std::vector<std::string>{"e2", "e3"}});
    auto record = d.player_room().build_now_playing();
    ASSERT_TRUE(record.up_next);
    // The queue holds only ids; the title, duration and artwork come from looking e2 up among the
    // episodes.
    EXPECT_EQ(record.up_next->episode_id, "e2");
    EXPECT_EQ(record.up_next->show_title, "Show two");
    EXPECT_EQ(record.up_next->duration_ms, 60'000u);
    // The invalid byte has become U+FFFD, the replacement character, whose UTF-8 form is ef bf bd.
    EXPECT_EQ(record.up_next->artwork_path, "/art/e2\xef\xbf\xbd.png");
    testing::TestSeam::put_lists(d, {.continue_listening = std::vector{episode("e3", "Three")}});
    // The queue still starts with e2, so e3 shows that an episode in progress comes before the
    // queue.
    EXPECT_EQ(d.player_room().build_now_playing().up_next->episode_id, "e3");

    // A candidate missing from the episodes offers nothing; the next list is not tried.
    testing::TestSeam::put_lists(d, {.continue_listening = std::vector{episode("gone", "Nobody")}});
    // e2 is still queued and known, yet it is not offered: the first list with an entry decides,
    // even when that entry cannot be looked up.
    EXPECT_FALSE(d.player_room().build_now_playing().up_next);

    // A finished episode with nothing else: itself, and no show title of its own.
    testing::TestSeam::put_lists(d, {.continue_listening = std::vector<core::EpisodeListing>{},
                                     .queue_ids = std::vector<std::string>{}});
    // Both lists are now empty, which leaves the finished episode in the player as the last thing
    // to offer.
    testing::TestSeam::load_in_player(d, "e1");
    testing::TestSeam::player_finished(d, true);
    record = d.player_room().build_now_playing();
    ASSERT_TRUE(record.up_next);
    EXPECT_EQ(record.up_next->episode_id, "e1");
    // The show title belongs to something that is playing; for a finished episode it is given only
    // inside up_next.
    EXPECT_FALSE(record.show_title);

    // Playing: the show title and artwork of the loaded episode, nothing up next.
    testing::TestSeam::player_finished(d, false);
    record = d.player_room().build_now_playing();
    EXPECT_FALSE(record.up_next);
    EXPECT_EQ(record.show_title, "Show one");
    EXPECT_EQ(record.artwork_path, "/art/e1\xef\xbf\xbd.png");
}

TEST_F(PollTest, TheNextTrackControlFollowsTheMediaKeyPolicy) {
    Desktop& d = start();
    struct Case {
        core::MediaKeyPolicy policy;
        std::optional<std::string> loaded;
        bool finished;
        std::vector<std::string> queue;
        bool has_next;
    };
    using P = core::MediaKeyPolicy;
    // Under Queue there is a next track when the queue holds something after the loaded episode:
    // with a and b queued, a has one and b has none. An episode that is not queued, such as x, has
    // the whole queue ahead of it. Under Skip the queue does not matter; what counts is a loaded
    // episode that has not finished.
    const Case cases[] = {
        {P::Queue, std::nullopt, false, {}, false},
        {P::Queue, std::nullopt, false, {"a"}, true},
        {P::Queue, "a", false, {}, false},
        {P::Queue, "a", false, {"a", "b"}, true},
        {P::Queue, "b", false, {"a", "b"}, false},
        {P::Queue, "x", false, {"a"}, true},
        {P::Skip, std::nullopt, false, {"a"}, false},
        {P::Skip, "a", true, {}, false},
        {P::Skip, "a", false, {}, true},
    };
    for (const auto& c : cases) {
        // True chooses Queue and false chooses Skip. The cases share one desktop, so policy,
        // episode, finished flag and queue are all set again for each of them.
        d.settings_room().choose_media_key_policy(c.policy == core::MediaKeyPolicy::Queue);
        testing::TestSeam::load_in_player(d, c.loaded);
        testing::TestSeam::player_finished(d, c.finished);
        // An empty vector empties the queue, whereas leaving the field out would keep the queue of
        // the case before.
        testing::TestSeam::put_lists(d, {.queue_ids = c.queue});
        EXPECT_EQ(d.player_room().build_now_playing().has_next, c.has_next)
            << static_cast<int>(c.policy) << " " << c.loaded.value_or("-") << " " << c.queue.size();
    }
}

TEST_F(PollTest, AChangedPollRewritesNowPlaying) {
    Desktop& d = start();
    testing::TestSeam::put_lists(d, {.episodes = std::vector{episode("e1", "Show one")},
                                     .queue_ids = std::vector<std::string>{"e1"}});
    d.settings_room().choose_media_key_policy(true);
    testing::TestSeam::mark_downloading(d, "e1");  // a running download redraws every poll
    d.poll_workers();
    // This reads the shared record, not a freshly built one, so it shows that the poll wrote its
    // result there.
    const auto record = d.playback_state().now_playing()->read();
    ASSERT_TRUE(record.up_next);
    EXPECT_EQ(record.up_next->episode_id, "e1");
    EXPECT_TRUE(record.has_next);
    testing::TestSeam::forget_downloads(d);  // no worker stands behind it
}

// ---- artwork ----

TEST_F(PollTest, ArtworkEpisodeIdsComeInOrderWithoutRepeatsAndStopAt256) {
    Desktop& d = start();
    // q5 is also in the queue below, so it is a candidate twice; the selection puts it first and
    // its place in the queue is then skipped.
    d.library_room().select_episode("q5");
    testing::TestSeam::load_in_player(d, "playing");
    std::vector<std::string> queue;
    for (int i = 0; i < 300; ++i)
        queue.push_back("q" + std::to_string(i));
    testing::TestSeam::put_lists(
        d, {.queue_ids = std::move(queue), .saved_ids = std::vector<std::string>{"saved"}});
    const auto ids = d.artwork().artwork_episode_ids();
    // The selected and the playing episode leave 254 places, which q0 to q254 without q5 fill
    // exactly.
    ASSERT_EQ(ids.size(), 256u);
    EXPECT_EQ(ids[0], "q5");
    EXPECT_EQ(ids[1], "playing");
    EXPECT_EQ(ids[2], "q0");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "q5"), 1);
    // Saved episodes come after the queue, and the limit is reached before their turn.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "saved"), 0);
}

TEST_F(PollTest, VisibleArtworkIsAskedForOnlyWithShowsAndUncoveredEpisodes) {
    Desktop& d = start();
    // A pass under way keeps passes from starting, so the flags can be seen.
    testing::TestSeam::mark_artwork_pass_running(d, true);
    // Construction asks for passes of its own; both wishes are cleared so that the flags show only
    // what this test causes.
    testing::TestSeam::mark_no_artwork_pass_wanted(d);
    testing::TestSeam::put_lists(d, {.queue_ids = std::vector<std::string>{"e1"}});
    d.artwork().request_visible_artwork();
    EXPECT_FALSE(d.workers().id_artwork_pass_wanted()) << "no shows, no artwork";
    // One blank summary will do: what counts is that there is a show at all.
    testing::TestSeam::put_lists(
        d, {.subscriptions = std::vector<core::SubscriptionSummary>{core::SubscriptionSummary{}}});
    // e1 is the only episode of interest, and it now counts as covered.
    testing::TestSeam::mark_artwork_requested(d, {"e1"});
    d.artwork().request_visible_artwork();
    EXPECT_FALSE(d.workers().id_artwork_pass_wanted()) << "every episode is covered";
    // Restarting forgets which episodes were covered and asks for both passes. The pass marked as
    // running keeps either from starting, so both flags can still be read.
    d.artwork().restart_artwork_pass();
    EXPECT_TRUE(d.workers().artwork_requested_ids().empty());
    EXPECT_TRUE(d.workers().full_artwork_pass_wanted());
    EXPECT_TRUE(d.workers().id_artwork_pass_wanted());
}

TEST_F(PollTest, AnArtworkPassGoesOnPageByPageUntilDone) {
    // Shows whose artwork the loopback server serves: more shows than one page takes.
    std::atomic<int> image_requests = 0;
    HttpServer images([&](httplib::Server& s) {
        s.Get(R"(/art/(\d+)\.png)", [&](const httplib::Request&, httplib::Response& res) {
            // Handlers run on the server's threads while the test thread reads the count, hence
            // the atomic. The 404 keeps any image from being stored, so no list has a reason to
            // change.
            ++image_requests;
            res.status = 404;
        });
    });
    // Twenty shows at eight addresses a page make three pages, of 8, 8 and 4.
    for (int i = 0; i < 20; ++i) {
        feed::FeedDocument document;
        document.title = "Show " + std::to_string(i);
        document.image_url = images.url("/art/" + std::to_string(i) + ".png");
        feed::FeedEpisode e;
        e.publisher_id = "guid-" + std::to_string(i);
        e.title = "Episode";
        e.enclosure_url = images.url("/audio.mp3");
        document.episodes.push_back(e);
        ASSERT_TRUE(store().import_feed(images.url("/feed/" + std::to_string(i)), document));
    }
    auto stored = store().episodes();
    ASSERT_TRUE(stored);
    const std::string selected = stored->at(3).id;
    // Queueing one episode makes it an episode of interest, which gives the episode pass something
    // to cover.
    ASSERT_TRUE(store().enqueue(selected));
    // The artwork workers started, and those running now, by their threads' names.
    auto artwork_workers = std::make_shared<std::atomic<int>>(0);
    DesktopEnvironment environment = without_player();
    // The counter is captured as a shared pointer because the desktop keeps this function and may
    // call it after the test's locals are gone.
    environment.start_thread = [artwork_workers](std::string name, std::function<void()> body) {
        if (name == "artwork") ++*artwork_workers;
        // Detached threads leave nothing to join, so the test finds out whether they have ended by
        // looking for their names.
        base::named_thread(std::move(name), std::move(body)).detach();
    };
    // Each thread of a Linux process has a directory here, with its name in comm. A thread that
    // ends during the scan has no name left to read and is simply not counted.
    const auto artwork_threads_running = [] {
        int running = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && name == "artwork") ++running;
        }
        return running;
    };
    Desktop& d = start(std::move(environment));
    const std::uint64_t reloads_at_start = d.workers().reload_requested();
    // Construction asked for both passes; the full pass runs first, 8 addresses a page, and the
    // episode pass takes the episodes of interest (the queued one) when it starts.
    EXPECT_TRUE(d.workers().artwork_pass_running());
    EXPECT_TRUE(d.workers().id_artwork_pass_wanted());
    poll_until(d, [&] { return !d.workers().artwork_pass_running(); });
    // Twenty covers and twenty requests: the episode pass did not ask again for the queued
    // episode's cover, which had just failed.
    EXPECT_EQ(image_requests.load(), 20);
    EXPECT_EQ(d.workers().reload_requested(), reloads_at_start)
        << "failed downloads change no list";
    EXPECT_FALSE(d.workers().full_artwork_pass_wanted());
    EXPECT_FALSE(d.workers().id_artwork_pass_wanted());
    // The episode pass recorded what it covered: asking again starts nothing.
    EXPECT_EQ(d.workers().artwork_requested_ids(), std::set<std::string>{selected});
    // The queued episode is already among the covered ones, so this request has nothing left to
    // start.
    d.artwork().request_visible_artwork();
    EXPECT_FALSE(d.workers().artwork_pass_running());
    // Each pass ran its pages (three and one) on one worker and its store, which ended with it.
    EXPECT_LE(artwork_workers->load(), 2) << "a worker and an opened library for every page";
    // A worker may still be winding down after its last result has been taken in, so its end is
    // awaited in real time.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (artwork_threads_running() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(artwork_threads_running(), 0) << "a worker outlived its passes";
}

TEST_F(PollTest, ANewShowImageIsReadIntoThatShowsRowsAlone) {
    // A PNG of 2 x 2 pixels.
    constexpr unsigned char kPng[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
        0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd,
        0xd4, 0x9a, 0x73, 0x00, 0x00, 0x00, 0x10, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x50,
        0x68, 0x58, 0x00, 0x44, 0x0c, 0x10, 0x0a, 0x00, 0x21, 0x0e, 0x05, 0x01, 0xf6, 0xb5, 0xa2,
        0x5e, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // The length is passed because the image contains zero bytes, at which a plain C string would
    // end.
    const std::string png(reinterpret_cast<const char*>(kPng), sizeof kPng);
    HttpServer images([&](httplib::Server& s) {
        s.Get("/art/fine.png", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(png, "image/png");
        });
        s.Get("/art/missing.png",
              [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    });
    // The two shows differ only in whether their cover can be fetched, so the second one shows
    // that an image stays with its own show.
    for (const std::string name : {"fine", "missing"}) {
        feed::FeedDocument document;
        document.title = name;
        document.image_url = images.url("/art/" + name + ".png");
        feed::FeedEpisode e;
        e.publisher_id = "guid-" + name;
        e.title = "Episode of " + name;
        e.enclosure_url = images.url("/audio.mp3");
        document.episodes.push_back(e);
        ASSERT_TRUE(store().import_feed(images.url("/feed/" + name), document));
    }
    Desktop& d = start();
    // Taken before the artwork arrives, so that a full reload caused by the new image would show
    // up as a higher count.
    const std::uint64_t full_reloads = d.workers().full_reload_requested();
    // A stored cover asks for its show's rows to be read again, so the end of the pass alone is
    // not enough.
    poll_until(d, [&] {
        return !d.workers().artwork_pass_running() && !d.library_room().reload_pending();
    });

    std::map<std::string, std::optional<std::filesystem::path>> show_artwork;
    for (const auto& show : d.library_lists().subscriptions())
        show_artwork[show.title] = show.artwork_path;
    ASSERT_TRUE(show_artwork["fine"]);
    EXPECT_FALSE(show_artwork["missing"]);
    ASSERT_EQ(d.library_lists().episodes().size(), 2u);
    for (const auto& episode : d.library_lists().episodes()) {
        const bool fine = episode.title == "Episode of fine";
        // The episodes name no image of their own: one takes the path stored for its show, and the
        // other has none because its show has none.
        EXPECT_EQ(episode.artwork_path, fine ? show_artwork["fine"] : std::nullopt)
            << episode.title;
    }
    // The new image was read into the rows of its show, not with the whole library again.
    EXPECT_EQ(d.workers().full_reload_requested(), full_reloads);
}

TEST_F(PollTest, ArtworkFailuresAreReportedLineByLine) {
    Desktop& d = start();
    // The passes the start asked for end first: their thread must not outlive the library.
    poll_until(d, [&] { return !d.workers().artwork_pass_running(); });
    d.status_room().clear_error();
    // An error that is already there shows that later reports are added below it and do not
    // replace it.
    d.report_error("earlier");
    core::artwork::ArtworkPage page;
    page.cleanup_failures = {"delete /a: busy", "delete /b: busy"};
    testing::TestSeam::mark_artwork_pass_running(d, true);
    // The first field says which pass answers: nullopt for the full pass, a list of ids for an
    // episode pass. The page goes with the full pass here.
    ASSERT_TRUE(testing::TestSeam::deliver(d, testing::TestSeam::take_artwork_result,
                                           {std::nullopt, page}));
    d.poll_workers();
    EXPECT_EQ(d.status_lines().error_line(),
              "earlier\nCould not remove old artwork: delete /a: busy\n"
              "Could not remove old artwork: delete /b: busy");
    // The page does not ask for another one, so taking it in ends the pass.
    EXPECT_FALSE(d.workers().artwork_pass_running());
    ASSERT_TRUE(
        testing::TestSeam::deliver(d, testing::TestSeam::take_artwork_result,
                                   {std::vector<std::string>{"e1"}, base::Error("disk full")}));
    d.poll_workers();
    EXPECT_TRUE(d.status_lines().error_line()->ends_with("\nFetch artwork: disk full"));
    // Episodes whose pass failed do not count as covered, so they can be asked for again.
    EXPECT_FALSE(d.workers().artwork_requested_ids().contains("e1"));
}

TEST_F(PollTest, AnArtworkPageDrawsOnlyWhenItChangedSomething) {
    Desktop& d = start();
    // Artwork, list reloads and the chart can each cause a redraw, so all three have to settle
    // first.
    poll_until(d, [&] {
        return !d.workers().artwork_pass_running() && !d.library_room().reload_pending() &&
               !d.browse().loading();
    });
    d.status_room().clear_error();
    // A poll may ask for a redraw and a draw may ask for another, so the two alternate until a
    // poll leaves nothing to draw.
    poll_until(d, [&] {
        window().draw();
        d.poll_workers();
        return !window().window().needs_render();
    });
    struct Case {
        const char* what;
        core::artwork::ArtworkPage page;
        bool redraws;
    };
    // Nothing on disk changed in this page: three files were already there, two addresses still
    // wait and one fetch failed. A failed cover is not an error for the user either, so the error
    // line has to stay empty.
    core::artwork::ArtworkPage in_place;
    in_place.kept = 3;
    in_place.waiting = 2;
    in_place.failures = {{"https://covers.example.com/a.png", "HTTP status 404"}};
    core::artwork::ArtworkPage variants;
    variants.kept = 1;
    variants.variants_created = 2;
    const Case cases[] = {
        {"files in place, failures waiting", in_place, false},
        {"new size variants", variants, true},
    };
    for (const Case& c : cases) {
        testing::TestSeam::mark_artwork_pass_running(d, true, false);
        ASSERT_TRUE(testing::TestSeam::deliver(d, testing::TestSeam::take_artwork_result,
                                               {std::nullopt, c.page}));
        // The draw settles what is outstanding, so needs_render afterwards tells about this page
        // alone.
        window().draw();
        d.poll_workers();
        EXPECT_EQ(window().window().needs_render(), c.redraws) << c.what;
        EXPECT_FALSE(d.status_lines().error_line()) << c.what;
    }
}

// Covers at /art/{name}.png, each answered with 404 only once the test lets it go: the page of an
// artwork pass that asks for one is still running until then.
class HeldCovers {
  public:
    HeldCovers()
        : server_([this](httplib::Server& s) {
              s.Get(R"(/art/(\w+)\.png)", [this](const httplib::Request& req,
                                                 httplib::Response& res) {
                  const std::string name = req.matches[1];
                  std::unique_lock lock(mutex_);
                  // Names that were let go are remembered, so it makes no difference whether
                  // let_go or the request comes first.
                  let_go_.wait(lock, [&] { return all_let_go_ || let_go_names_.contains(name); });
                  res.status = 404;
              });
          }) {}
    // As in FeedHost, waiting handlers have to be let go before server_ is destroyed.
    ~HeldCovers() { let_all_go(); }

    std::string url(const std::string& name) const { return server_.url("/art/" + name + ".png"); }
    // Wakes all the waiting handlers; each tests its own name again, and those that were not let
    // go keep waiting.
    void let_go(const std::string& name) {
        {
            std::lock_guard lock(mutex_);
            let_go_names_.insert(name);
        }
        let_go_.notify_all();
    }
    void let_all_go() {
        {
            std::lock_guard lock(mutex_);
            all_let_go_ = true;
        }
        let_go_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable let_go_;
    std::set<std::string> let_go_names_;
    bool all_let_go_ = false;
    // Last for the same reason as in FeedHost: its handlers use the members above from the moment
    // it runs.
    HttpServer server_;
};

TEST_F(PollTest, TheStatusBarSaysCoversAreBeingFetchedOnlyOnceAPageFetchedOne) {
    HeldCovers covers;
    Desktop& d = start();
    poll_until(d, [&] {
        return !d.workers().artwork_pass_running() && !d.library_room().reload_pending();
    });
    d.status_room().clear_error();
    struct Case {
        const char* what;
        std::uint64_t downloaded;
        std::size_t failures;
        bool says;
    };
    const Case cases[] = {
        {"every cover in place or waiting out its back-off", 0, 0, false},
        {"a cover fetched", 1, 0, true},
        {"a fetch that failed", 0, 1, true},
    };
    // Numbers the covers from cover1 to cover3. An address used before could be waiting after its
    // 404 and would not be asked for, so the next page would not be held.
    int shows = 0;
    for (const Case& c : cases) {
        // A show whose cover nothing has asked for yet: the next page of the pass asks for it,
        // and runs until the test lets its answer go.
        const std::string cover = "cover" + std::to_string(++shows);
        feed::FeedDocument document;
        document.title = cover;
        document.image_url = covers.url(cover);
        feed::FeedEpisode episode;
        episode.publisher_id = cover + "-1";
        episode.title = "Episode of " + cover;
        episode.enclosure_url = "https://audio.example.com/" + cover + ".mp3";
        document.episodes.push_back(episode);
        ASSERT_TRUE(store().import_feed("https://feeds.example.com/" + cover, document));
        // The first page of a pass: nothing said yet.
        testing::TestSeam::mark_artwork_pass_running(d, true, false);
        // The view is told that it changed before each look at the status bar, since the state was
        // altered behind its back.
        d.notify();
        EXPECT_FALSE(text_of("status-bar").starts_with("Caching artwork")) << c.what;
        core::artwork::ArtworkPage page;
        // Two kept and three waiting in each case: neither makes the bar speak, so only the
        // downloads and failures decide.
        page.kept = 2;
        page.waiting = 3;
        page.downloaded = c.downloaded;
        for (std::size_t i = 0; i < c.failures; ++i)
            page.failures.push_back({"https://covers.example.com/a.png", "HTTP status 404"});
        // More pages with a cursor to go on from make the poll start the next page on a worker,
        // which then meets the held cover.
        page.more = true;
        page.next = core::artwork::ArtworkCursor{};
        // Its next page runs, held at the new show's cover.
        ASSERT_TRUE(testing::TestSeam::deliver(d, testing::TestSeam::take_artwork_result,
                                               {std::nullopt, page}));
        d.poll_workers();
        // The bar can speak only while a pass runs, so without this check the case that expects
        // silence could pass for the wrong reason.
        ASSERT_TRUE(d.workers().artwork_pass_running()) << c.what;
        d.notify();
        EXPECT_EQ(text_of("status-bar").starts_with("Caching artwork"), c.says) << c.what;
        // Only this show's cover is let go; the 404 lets the page finish and the pass end.
        covers.let_go(cover);
        poll_until(d, [&] {
            return !d.workers().artwork_pass_running() && !d.library_room().reload_pending();
        });
        d.notify();
        // Whatever was said during the pass has to disappear with it.
        EXPECT_FALSE(text_of("status-bar").starts_with("Caching artwork")) << c.what;
        d.status_room().clear_error();
    }
}

// ---- downloads ----

TEST_F(PollTest, ADownloadOutcomeEndsItsEntryAndReportsAFailure) {
    Desktop& d = start();
    // The start's artwork passes end first, so that only the downloads ask for redraws.
    poll_until(d, [&] { return !d.workers().artwork_pass_running(); });
    d.status_room().clear_error();
    testing::TestSeam::forget_downloads(d);
    // These entries have no workers behind them; only the outcomes delivered below can end them.
    testing::TestSeam::mark_downloading(d, {"e1", "e2"});
    ASSERT_TRUE(testing::TestSeam::deliver(d, testing::TestSeam::take_download_event,
                                           {"e1", base::Error("HTTP status 404")}));
    // Clears the redraws asked for so far, so that later checks start from a drawn window.
    window().draw();
    d.poll_workers();
    // The failure removes its own entry and leaves e2 running.
    EXPECT_EQ(d.workers().downloading_ids(), std::set<std::string>{"e2"});
    EXPECT_EQ(d.status_lines().error_line(), "Download failed: HTTP status 404");
    // While a download runs every poll redraws; after the last one none does.
    window().draw();
    d.poll_workers();
    // This poll had no outcome to take in, so the redraw comes from the entry for e2 alone.
    EXPECT_TRUE(window().window().needs_render());
    ASSERT_TRUE(
        testing::TestSeam::deliver(d, testing::TestSeam::take_download_event, {"e2", base::Ok{}}));
    // Each outcome asks for the lists again: they are in before the poll that must be idle.
    poll_until(d, [&] { return d.workers().downloading_ids().empty(); });
    window().draw();
    d.poll_workers();
    EXPECT_FALSE(window().window().needs_render());
}

// ---- answers that newer requests overtake ----

TEST_F(PollTest, StaleAnswersAreDroppedAndCurrentOnesApplied) {
    Desktop& d = start();

    // Preview.
    ShowPreview loading;
    // The page waits for answer 2. The answer numbered 1 belongs to a request that was overtaken,
    // and its error must not reach the page.
    loading.generation = 2;
    testing::TestSeam::show_preview_page(d, loading);
    ASSERT_TRUE(testing::TestSeam::deliver(d, testing::TestSeam::take_preview_result,
                                           {1, base::Error("old")}));
    d.poll_workers();
    EXPECT_TRUE(d.library_lists().show_preview()->loading);
    feed::FeedDocument document;
    document.title = "Previewed";
    ASSERT_TRUE(testing::TestSeam::deliver(
        d, testing::TestSeam::take_preview_result,
        {2, feed::PreviewedFeed{feed::FeedPreview::from_feed(document), document}}));
    d.poll_workers();
    EXPECT_FALSE(d.library_lists().show_preview()->loading);
    EXPECT_EQ(d.library_lists().show_preview()->title, "Previewed");
    EXPECT_TRUE(d.library_lists().show_preview()->fetched);

    // Chart: a stale answer still redraws, but changes nothing.
    testing::TestSeam::mark_chart_load(d, 5);
    ASSERT_TRUE(testing::TestSeam::deliver(d, testing::TestSeam::take_chart_result,
                                           {4, base::Error("old"), std::nullopt}));
    // Without this draw the redraw expected below could be left over from the preview answers.
    window().draw();
    d.poll_workers();
    EXPECT_TRUE(d.browse().loading());
    EXPECT_TRUE(window().window().needs_render());
    ASSERT_TRUE(testing::TestSeam::deliver(d, testing::TestSeam::take_chart_result,
                                           {5, base::Error("chart down"), std::nullopt}));
    d.poll_workers();
    EXPECT_FALSE(d.browse().loading());
    EXPECT_EQ(d.browse().error(), "chart down");

    // Palette: only while open and for the current query; the highlight stays within the rows.
    d.shell_room().open_palette();
    d.focus_state().palette_input()->set_text("news");
    const std::uint64_t query = d.search_palette().palette_generation();
    // Typing started a query and raised the generation, so query - 1 is a valid older number and
    // does not wrap below zero.
    ASSERT_GT(query, 0u);
    // Row 2 is the third row; the two hits that arrive later leave 1 as the last index, so the
    // highlight has to move there.
    testing::TestSeam::highlight_palette_row(d, 2);
    ASSERT_TRUE(testing::TestSeam::deliver(d, testing::TestSeam::take_palette_result,
                                           {query - 1, std::vector<core::LibraryHit>(5)}));
    d.poll_workers();
    EXPECT_TRUE(d.search_palette().palette_hits().empty());
    ASSERT_TRUE(testing::TestSeam::deliver(d, testing::TestSeam::take_palette_result,
                                           {query, std::vector<core::LibraryHit>(2)}));
    d.poll_workers();
    EXPECT_EQ(d.search_palette().palette_hits().size(), 2u);
    EXPECT_EQ(d.search_palette().palette_selected(), 1u);
    // The generation used below is read after closing, so only the closed state can be the reason
    // for dropping the answer.
    d.shell_room().close_palette();
    // Once closed, even an answer of the palette's current generation is dropped.
    ASSERT_TRUE(testing::TestSeam::deliver(
        d, testing::TestSeam::take_palette_result,
        {d.search_palette().palette_generation(), std::vector<core::LibraryHit>(4)}));
    d.poll_workers();
    // Closing kept the two earlier hits; four would mean that the late answer had been applied.
    EXPECT_EQ(d.search_palette().palette_hits().size(), 2u);

    // Directory search.
    SearchState search;
    // The page waits for answer 7, so the one numbered 6 may neither end the running search nor
    // show its error.
    search.generation = 7;
    search.directory_search_running = true;
    testing::TestSeam::show_search(d, search);
    ASSERT_TRUE(testing::TestSeam::deliver(d, testing::TestSeam::take_directory_result,
                                           {"q", 6, true, base::Error("old")}));
    d.poll_workers();
    EXPECT_TRUE(d.search_palette().search()->directory_search_running);
    EXPECT_FALSE(d.search_palette().search()->error);
}

// Two results built from the same title compare equal, which lets the tests name an expected list
// by its titles.
core::directory::SearchResult found(const std::string& title) {
    core::directory::SearchResult result;
    result.title = title;
    result.feed_url = "https://feeds.example/" + title;
    return result;
}

TEST_F(PollTest, DirectoryAnswersFillTheCacheAndAFailedLiveSearchBacksOff) {
    Desktop& d = start();
    SearchState search;
    search.generation = 1;
    testing::TestSeam::show_search(d, search);
    // The fields are the query, its generation, whether the search was explicit, and the answer.
    // False stands for a live search while typing.
    ASSERT_TRUE(testing::TestSeam::deliver(d, testing::TestSeam::take_directory_result,
                                           {"  Rust ", 1, false, std::vector{found("one")}}));
    d.poll_workers();
    EXPECT_TRUE(d.search_palette().search_rows_present());
    // Trimmed and in lower case, "  Rust " and "rUST" are both the key rust, so the second answer
    // replaces the first and adds no entry.
    ASSERT_TRUE(testing::TestSeam::deliver(d, testing::TestSeam::take_directory_result,
                                           {"rUST", 1, false, std::vector{found("two")}}));
    d.poll_workers();
    ASSERT_EQ(d.search_palette().directory_cache().size(), 1u);
    EXPECT_EQ(d.search_palette().directory_cache().back().first, "rust");
    EXPECT_EQ(d.search_palette().directory_cache().back().second, std::vector{found("two")});

    // With rust already there this makes 31 entries for 30 places, so rust is dropped and query 0
    // moves to the front. Empty answers are cached too.
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(testing::TestSeam::deliver(
            d, testing::TestSeam::take_directory_result,
            {"query " + std::to_string(i), 1, true, std::vector<core::directory::SearchResult>{}}));
    d.poll_workers();
    EXPECT_EQ(d.search_palette().directory_cache().size(), 30u);
    EXPECT_EQ(d.search_palette().directory_cache().front().first, "query 0")
        << "the oldest entry went first";

    // An explicit search shows its failure; a live one shows nothing and waits a minute.
    ASSERT_TRUE(testing::TestSeam::deliver(d, testing::TestSeam::take_directory_result,
                                           {"x", 1, true, base::Error("directory down")}));
    d.poll_workers();
    EXPECT_EQ(d.search_palette().search()->error, "directory down");
    // The failure also takes away the rows that the earlier answers had left.
    EXPECT_FALSE(d.search_palette().search_rows_present());
    ASSERT_TRUE(testing::TestSeam::deliver(d, testing::TestSeam::take_directory_result,
                                           {"x", 1, false, base::Error("directory down")}));
    d.poll_workers();
    // The live failure also removes the error that the explicit search had just shown.
    EXPECT_FALSE(d.search_palette().search()->error);
    // The minute is counted on the window's clock, which stands still between the poll and this
    // check, so the times match exactly.
    EXPECT_EQ(d.search_palette().live_search_retry_at(), window().executor().now() + 60s);
}

// ---- the detail's loads ----

TEST_F(PollTest, TheSelectedEpisodesLoadsWaitUntilTheSelectionRests) {
    add_show("https://feeds.example/show", "Show", 6);
    Desktop& d = start_listed();
    std::vector<std::string> ids;
    for (const auto& e : d.library_lists().episodes())
        ids.push_back(e.id);
    ASSERT_GE(ids.size(), 5u);
    // Five selections 60 ms apart take 300 ms in all, but each new one starts the wait again, so
    // no episode rests long enough to load.
    for (int i = 0; i < 5; ++i) {
        d.library_room().select_episode(ids[i]);
        window().advance_clock(60ms);
        d.poll_workers();
    }
    EXPECT_TRUE(d.detail().chapters().empty()) << "moving through the list loads nothing";
    // No further selection follows, so the wait for the last episode runs out and its loads start.
    window().advance_clock(400ms);
    d.poll_workers();
    ASSERT_EQ(d.detail().chapters().size(), 1u);
    // The four episodes passed on the way were never loaded, not even late.
    EXPECT_TRUE(d.detail().chapters().contains(ids[4]));
    EXPECT_EQ(d.detail().transcript_available().at(ids[4]), false);
    // The chapter load answers (an episode without chapters) and is not started again.
    poll_until(
        d, [&] { return d.detail().chapters().at(ids[4]).kind != ChaptersState::Kind::Loading; });
    EXPECT_TRUE(d.detail().transcripts().empty()) << "no transcript without its tab";
}

TEST_F(PollTest, AtMostSixTranscriptsStayButNeverOneLoadingSelectedOrPlaying) {
    Desktop& d = start();
    // Eight transcripts for six places; entries e0 to e2 are the ones that get a reason to stay
    // below.
    for (int i = 0; i < 8; ++i) {
        core::TranscriptResult result;
        result.episode_id = "e" + std::to_string(i);
        result.content = std::vector<std::string>{"line"};
        testing::TestSeam::put_transcript(d, result.episode_id, result);
    }
    // Replaces the finished entry of e1 with one that has no result yet. Dropping it would leave
    // the answer without a place to go.
    testing::TestSeam::put_transcript(d, "e1", std::nullopt);  // still loading
    d.library_room().select_episode("e0");
    testing::TestSeam::load_in_player(d, "e2");
    d.poll_workers();
    // Two of the five unprotected entries, e3 to e7, have to go. Dropping simply the first ones
    // put in would have removed e0 and e1.
    EXPECT_EQ(d.detail().transcripts().size(), 6u);
    for (const char* kept : {"e0", "e1", "e2"})
        EXPECT_TRUE(d.detail().transcripts().contains(kept)) << kept;
    // The playing episode's chapters load whatever is selected.
    ASSERT_TRUE(d.detail().chapters().contains("e2"));
    // The chapter load started by the poll is awaited, so that no worker is still reading the
    // library when the test ends.
    poll_until(d,
               [&] { return d.detail().chapters().at("e2").kind != ChaptersState::Kind::Loading; });
}

}  // namespace
}  // namespace quillora::desktop
