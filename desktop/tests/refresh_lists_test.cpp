// The lists after a refresh of served feeds on a real root view and library: what an import
// changed is read again, one show at a time and once for all the imports of a poll, and put into
// the lists in place; the other shows' lists and the selection stay.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "../src/library/library_room.hpp"
#include "../src/root/status_room.hpp"
#include "desktop_fixture.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "test_seam.hpp"

namespace quillora::desktop {
namespace {

using base::testing::HttpServer;
using testing::DesktopTest;
using namespace std::chrono_literals;

// Feeds at /feed/{name}: show {name} with the number of episodes the test sets, each show at an
// hour of its own so that no two episodes share a publication time unless the test gives a show
// another's times; a show set to fail answers 404.
class ShowHost {
  public:
    ShowHost()
        : server_([this](httplib::Server& s) {
              s.Get(R"(/feed/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
                  std::unique_lock lock(mutex_);
                  released_.wait(lock, [&] { return !held_.contains(req.matches[1]); });
                  const auto show = episodes_.find(req.matches[1]);
                  if (show == episodes_.end() || show->second < 0) {
                      res.status = 404;
                      return;
                  }
                  const std::string body = feed(show->first, show->second);
                  if (validators_) {
                      // As real hosts do: an entity tag of the body, and 304 to a request that
                      // names the current one.
                      const std::string etag =
                          "\"" + std::to_string(std::hash<std::string>{}(body)) + "\"";
                      res.set_header("ETag", etag);
                      if (req.get_header_value("If-None-Match") == etag) {
                          ++not_modified_;
                          res.status = 304;
                          return;
                      }
                  }
                  ++bodies_;
                  res.set_content(body, "application/rss+xml");
              });
          }) {}
    ~ShowHost() { release_all(); }
    ShowHost(const ShowHost&) = delete;
    ShowHost& operator=(const ShowHost&) = delete;

    std::string url(const std::string& name) const { return server_.url("/feed/" + name); }
    // The number of episodes of a show; below 0 its feed fails.
    void set(const std::string& name, int episodes) {
        std::lock_guard lock(mutex_);
        if (!hours_.contains(name)) hours_[name] = static_cast<int>(hours_.size());
        episodes_[name] = episodes;
    }
    // Publishes the episodes of show `name` at the times of `other`'s.
    void share_times(const std::string& name, const std::string& other) {
        std::lock_guard lock(mutex_);
        hours_[name] = hours_.at(other);
    }
    // The title show `name`'s feed gives itself; by default "Show {name}".
    void rename(const std::string& name, const std::string& title) {
        std::lock_guard lock(mutex_);
        titles_[name] = title;
    }
    // Holds the answers of a show's feed until release_all.
    void hold(const std::string& name) {
        std::lock_guard lock(mutex_);
        held_.insert(name);
    }
    // Gives every feed an entity tag and answers 304 to a request that names it.
    void serve_validators() {
        std::lock_guard lock(mutex_);
        validators_ = true;
    }
    // The feed bodies sent and the requests answered 304 so far.
    int bodies() {
        std::lock_guard lock(mutex_);
        return bodies_;
    }
    int not_modified() {
        std::lock_guard lock(mutex_);
        return not_modified_;
    }
    void release_all() {
        {
            std::lock_guard lock(mutex_);
            held_.clear();
        }
        released_.notify_all();
    }

  private:
    std::string feed(const std::string& name, int episodes) {
        const auto title = titles_.find(name);
        std::string xml = "<rss><channel><title>" +
                          (title == titles_.end() ? "Show " + name : title->second) + "</title>";
        for (int i = 0; i < episodes; ++i) {
            char date[48];
            std::snprintf(date, sizeof date, "Mon, %02d Jun 2026 %02d:00:00 GMT", 1 + i,
                          hours_.at(name));
            xml += "<item><guid>" + name + "-" + std::to_string(i) + "</guid><title>" + name + " " +
                   std::to_string(i) + "</title><pubDate>" + date +
                   "</pubDate><enclosure url='https://media.example.com/" + name +
                   std::to_string(i) + ".mp3' type='audio/mpeg'/></item>";
        }
        return xml + "</channel></rss>";
    }

    std::mutex mutex_;
    std::map<std::string, int> episodes_;
    std::map<std::string, int> hours_;
    std::map<std::string, std::string> titles_;
    std::set<std::string> held_;
    bool validators_ = false;
    int bodies_ = 0;
    int not_modified_ = 0;
    std::condition_variable released_;
    HttpServer server_;
};

// The worker threads of the root view, real ones, counted by name as they start and end.
struct CountedThreads {
    std::mutex mutex;
    std::condition_variable ended_one;
    std::map<std::string, int> started;
    std::map<std::string, int> ended;

    int ended_count(const std::string& name) {
        std::lock_guard lock(mutex);
        return ended[name];
    }
    int started_count(const std::string& name) {
        std::lock_guard lock(mutex);
        return started[name];
    }
    // Waits until `count` threads named `name` have ended.
    bool wait_ended(const std::string& name, int count) {
        std::unique_lock lock(mutex);
        return ended_one.wait_for(lock, 20s, [&] { return ended[name] >= count; });
    }
};

class RefreshListsTest : public DesktopTest {
  protected:
    DesktopEnvironment counting_threads() {
        DesktopEnvironment environment = without_player();
        environment.start_thread = [threads = threads_](std::string name,
                                                        std::function<void()> body) {
            {
                std::lock_guard lock(threads->mutex);
                threads->started[name] += 1;
            }
            std::thread([threads, name, body = std::move(body)] {
                body();
                {
                    std::lock_guard lock(threads->mutex);
                    threads->ended[name] += 1;
                }
                threads->ended_one.notify_all();
            }).detach();
        };
        return environment;
    }

    // Subscribes to the served shows and starts the window with their feeds fetched once.
    Desktop& start_with(const std::vector<std::string>& names) {
        for (const auto& name : names) {
            auto id = store().subscribe(host_.url(name), "Show " + name);
            EXPECT_TRUE(id) << id.error().to_string();
            ids_[name] = id ? *id : std::string();
        }
        Desktop& d = start(counting_threads());
        d.library_room().refresh_all_feeds();
        settle(d);
        return d;
    }

    // Polls as the window does until the refresh is over, its lists are in the view and no
    // artwork pass runs.
    void settle(Desktop& d) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (d.workers().feed_fetches_in_flight() > 0 || d.library_room().reload_pending() ||
               d.workers().artwork_pass_running() || d.workers().feed_import_running()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the refresh never ended";
            std::this_thread::sleep_for(5ms);
            d.poll_workers();
        }
    }

    void refresh(Desktop& d, const std::vector<std::string>& names) {
        std::vector<std::string> urls;
        for (const auto& name : names)
            urls.push_back(host_.url(name));
        d.library_room().start_feed_refresh(urls, false);
        settle(d);
    }

    // Refreshes the shows so that their imports make one batch of the import worker: the poll
    // takes the fetched feeds in only once every one is fetched. Returns at once, the imports
    // under way.
    void start_refresh_in_one_batch(Desktop& d, const std::vector<std::string>& names) {
        std::vector<std::string> urls;
        for (const auto& name : names)
            urls.push_back(host_.url(name));
        const int fetches = threads_->ended_count("feed-refresh");
        d.library_room().start_feed_refresh(urls, false);
        ASSERT_TRUE(threads_->wait_ended("feed-refresh", fetches + 1));
        // On a busy machine the first poll after the fetch thread ended may not start them yet.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        do {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the imports never started";
            d.poll_workers();
            if (!d.workers().feed_import_running()) std::this_thread::sleep_for(1ms);
        } while (!d.workers().feed_import_running());
    }

    // The number the first column of `sql`'s first row holds, read on a connection of the test's.
    std::int64_t raw_number(const std::string& sql) {
        auto db = raw();
        auto statement = db.prepare(sql);
        EXPECT_TRUE(statement) << statement.error().to_string();
        if (!statement) return -1;
        const auto row = statement->step();
        EXPECT_TRUE(row && *row) << sql;
        if (!row || !*row) return -1;
        const auto number = statement->get<std::int64_t>(0);
        return number ? *number : -1;
    }

    // The lists hold what a read of the whole library gives.
    void expect_lists_as_stored(const Desktop& d) {
        auto episodes = store().episode_listing();
        auto shows = store().list_subscriptions(core::SubscriptionOrder::NewestEpisode);
        auto counts = store().counts();
        ASSERT_TRUE(episodes && shows && counts);
        EXPECT_EQ(titles_of(d.library_lists().episodes()), titles_of(*episodes));
        EXPECT_EQ(d.library_lists().episodes(), *episodes);
        EXPECT_EQ(d.library_lists().subscriptions(), *shows);
        EXPECT_EQ(d.library_lists().counts(), *counts);
    }

    template <typename List>
    static std::vector<std::string> titles_of(const List& list) {
        std::vector<std::string> titles;
        for (const auto& episode : list)
            titles.push_back(episode.title);
        return titles;
    }

    std::vector<std::string> listed_titles(const Desktop& d, const std::string& name) {
        std::vector<std::string> titles;
        for (const auto& episode : d.library_lists().episodes()) {
            if (episode.subscription_id == ids_.at(name)) titles.push_back(episode.title);
        }
        return titles;
    }

    ShowHost host_;
    std::map<std::string, std::string> ids_;
    std::shared_ptr<CountedThreads> threads_ = std::make_shared<CountedThreads>();
};

TEST_F(RefreshListsTest, AnImportReadsAgainOnlyItsShowAndTheSelectionStays) {
    for (const char* name : {"a", "b", "c"})
        host_.set(name, 2);
    Desktop& d = start_with({"a", "b", "c"});
    expect_lists_as_stored(d);
    EXPECT_EQ(listed_titles(d, "a"), (std::vector<std::string>{"a 1", "a 0"}));

    // Show a is open on its older episode.
    const auto older = store().show_episode_ids(ids_.at("a"));
    ASSERT_TRUE(older && older->size() == 2);
    d.library_room().open_show_page(ids_.at("a"), older->back());
    // Behind the window's back, show b gets another title: only a read of b's episodes shows it.
    ASSERT_TRUE(
        raw().execute("UPDATE subscriptions SET title = 'Renamed' WHERE id = ?1", ids_.at("b")));

    host_.set("a", 4);
    const auto reads = d.workers().reload_requested();
    refresh(d, {"a"});
    EXPECT_EQ(d.workers().reload_requested(), reads + 1);
    EXPECT_EQ(listed_titles(d, "a"), (std::vector<std::string>{"a 3", "a 2", "a 1", "a 0"}));
    EXPECT_EQ(d.library_lists().counts().episodes, 8u);
    auto shows = store().list_subscriptions(core::SubscriptionOrder::NewestEpisode);
    ASSERT_TRUE(shows);
    EXPECT_EQ(d.library_lists().subscriptions(), *shows) << "the counts of every show";
    for (const auto& episode : d.library_lists().episodes()) {
        if (episode.subscription_id == ids_.at("b")) {
            EXPECT_EQ(episode.show_title, "Show b");
        }
    }
    // The open show lists its new episodes; the selected one stays selected.
    EXPECT_EQ(d.library_lists().rows().size(), 4u);
    EXPECT_EQ(d.library_lists().selected_episode(), older->back());
    EXPECT_EQ(d.library_lists().selected_show(), ids_.at("a"));

    // A reload of everything reads b again.
    ASSERT_TRUE(testing::reload_now(d));
    expect_lists_as_stored(d);
}

// The imports of a refresh are committed a few shows at a time, each in a savepoint of its own:
// a show whose import fails takes back its own writes only, the other shows' are kept, and the
// window hears of each once it is committed.
TEST_F(RefreshListsTest, AnImportThatFailsAmongOthersLeavesTheirEpisodesKept) {
    for (const char* name : {"a", "b", "c"})
        host_.set(name, 2);
    Desktop& d = start_with({"a", "b", "c"});
    ASSERT_TRUE(
        raw().execute_batch("CREATE TRIGGER refuse_b BEFORE INSERT ON episodes "
                            "WHEN new.title LIKE 'b %' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    for (const char* name : {"a", "b", "c"})
        host_.set(name, 3);
    refresh(d, {"a", "b", "c"});
    EXPECT_EQ(listed_titles(d, "a"), (std::vector<std::string>{"a 2", "a 1", "a 0"}));
    EXPECT_EQ(listed_titles(d, "b"), (std::vector<std::string>{"b 1", "b 0"}));
    EXPECT_EQ(listed_titles(d, "c"), (std::vector<std::string>{"c 2", "c 1", "c 0"}));
    expect_lists_as_stored(d);
    EXPECT_TRUE(d.library_lists().refresh_errors().contains(ids_.at("b")));
    EXPECT_FALSE(d.library_lists().refresh_errors().contains(ids_.at("a")));
    EXPECT_FALSE(d.library_lists().refresh_errors().contains(ids_.at("c")));
}

// SQLite itself ends the transaction of a group on some errors of an import in it (a full disk, a
// failed write, a trigger's RAISE(ROLLBACK) as here): every import the group held is gone with
// it, so each is reported as failed, none as imported, and the lists stay as stored. The imports
// after it go into a group of their own and are kept.
TEST_F(RefreshListsTest, AnImportGroupThatSQLiteRollsBackReportsEveryImportItHeldAsFailed) {
    const std::vector<std::string> names = {"a", "b", "c", "d"};
    for (const auto& name : names)
        host_.set(name, 2);
    Desktop& d = start_with(names);
    ASSERT_TRUE(raw().execute_batch(
        "CREATE TRIGGER roll_back_c BEFORE INSERT ON episodes "
        "WHEN new.title LIKE 'c %' BEGIN SELECT RAISE(ROLLBACK, 'rolled back'); END"));
    for (const auto& name : names)
        host_.set(name, 3);
    start_refresh_in_one_batch(d, names);
    settle(d);
    for (const char* name : {"a", "b", "c"}) {
        EXPECT_EQ(listed_titles(d, name).size(), 2u) << name;
        EXPECT_TRUE(d.library_lists().refresh_errors().contains(ids_.at(name))) << name;
    }
    EXPECT_EQ(listed_titles(d, "d"), (std::vector<std::string>{"d 2", "d 1", "d 0"}));
    EXPECT_FALSE(d.library_lists().refresh_errors().contains(ids_.at("d")));
    expect_lists_as_stored(d);
}

// A person's changes made while a refresh's import group holds the library (a mark played and a
// queue entry, from the window) show at once, are refused by nobody and are kept. They wait on
// the person's writer, not on the window's thread, and the group lets them in at its next import:
// they are stored before the refresh is over, not after the shows still to come.
TEST_F(RefreshListsTest, APersonsChangesDuringAGroupedRefreshAreKeptAndGoFirst) {
    const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f"};
    for (const auto& name : names)
        host_.set(name, 2);
    Desktop& d = start_with(names);
    const auto episodes = store().show_episode_ids(ids_.at("a"));
    ASSERT_TRUE(episodes && !episodes->empty());
    const std::string id = episodes->front();
    for (const auto& name : names)
        host_.set(name, 1500);
    start_refresh_in_one_batch(d, names);
    // Once the group holds the write lock (a write that does not wait finds it taken), the person
    // marks an episode played and queues it.
    auto probe = core::sqlite::Connection::open(database_.native(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(probe);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the group never held the lock";
        if (!core::sqlite::Transaction::begin(*probe, core::sqlite::TransactionMode::Immediate))
            break;
        std::this_thread::sleep_for(1ms);
    }
    d.library_room().select_episode(id);
    d.library_room().toggle_played();
    d.library_room().toggle_queued_or_saved(false);
    std::optional<core::EpisodeListing> listed = d.selected_listing();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->played);
    EXPECT_TRUE(listed->queued);
    // The shows the refresh had imported when the person's changes were stored.
    std::int64_t imported = -1;
    while (std::chrono::steady_clock::now() < deadline) {
        if (raw_number("SELECT count(*) FROM queue_entries WHERE episode_id = '" + id + "'") == 1) {
            imported = raw_number(
                "SELECT count(*) FROM (SELECT subscription_id FROM episodes GROUP BY "
                "subscription_id HAVING count(*) > 2)");
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(imported, 0) << "the changes were never stored";
    EXPECT_LT(imported, static_cast<std::int64_t>(names.size()))
        << "the changes waited for the whole refresh";
    settle(d);
    EXPECT_EQ(raw_number("SELECT played FROM episodes WHERE id = '" + id + "'"), 1);
    EXPECT_EQ(raw_number("SELECT count(*) FROM episodes"),
              static_cast<std::int64_t>(names.size() * 1500));
    EXPECT_FALSE(d.status_lines().error_line()) << *d.status_lines().error_line();
    const core::EpisodeListing* kept = d.library_lists().episodes().find(id);
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(kept->played);
    EXPECT_TRUE(kept->queued);
}

// A feed that has not changed since the body last taken in is not imported again: its server
// says so (304 to the validators the request names), or sends the same body whole again (no
// validators: its digest tells). Its rows stay as they are, the lists are not read again, and
// only the refresh's success is recorded (an error shown for the show goes). A feed that changed
// is fetched and imported as ever.
class UnchangedFeedTest : public RefreshListsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnchangedFeedTest, AFeedThatHasNotChangedIsNotImportedAgain) {
    const bool validators = GetParam();
    if (validators) host_.serve_validators();
    for (const char* name : {"a", "b"})
        host_.set(name, 2);
    Desktop& d = start_with({"a", "b"});
    EXPECT_EQ(host_.bodies(), 2);
    const auto kept = store().feed_refresh_state(ids_.at("a")).value();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->etag.has_value(), validators);
    ASSERT_TRUE(kept->body_digest);
    // Behind the window's back an episode of a gets another title, which an import of a's feed
    // would give back, and b shows an error.
    ASSERT_TRUE(raw().execute(
        "UPDATE episodes SET title = 'Kept here' WHERE subscription_id = ?1 AND title = 'a 0'",
        ids_.at("a")));
    ASSERT_TRUE(store().record_feed_refresh_error(ids_.at("b"), "The feed could not be reached."));
    ASSERT_TRUE(testing::reload_now(d));
    ASSERT_TRUE(d.library_lists().refresh_errors().contains(ids_.at("b")));
    const auto episodes = titles_of(d.library_lists().episodes());

    const auto reads = d.workers().reload_requested();
    refresh(d, {"a", "b"});
    EXPECT_EQ(host_.bodies(), validators ? 2 : 4);
    EXPECT_EQ(host_.not_modified(), validators ? 2 : 0);
    EXPECT_EQ(titles_of(d.library_lists().episodes()), episodes);
    expect_lists_as_stored(d);
    const auto stored = store().episode_listing();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(std::any_of(stored->begin(), stored->end(), [](const auto& episode) {
        return episode.title == "Kept here";
    })) << "a's feed was imported again";
    EXPECT_EQ(store().feed_refresh_state(ids_.at("b")).value()->error, std::nullopt);
    EXPECT_FALSE(d.library_lists().refresh_errors().contains(ids_.at("b")));
    EXPECT_EQ(d.workers().reload_requested(), reads + 1) << "only b's row, for its error";
    EXPECT_EQ(d.status_lines().notice(), "Show b · no new episodes");
    EXPECT_FALSE(d.status_lines().error_line());

    // a's feed changes: it is sent and imported whole.
    host_.set("a", 3);
    refresh(d, {"a", "b"});
    EXPECT_EQ(host_.bodies(), validators ? 3 : 6);
    EXPECT_EQ(host_.not_modified(), validators ? 3 : 0);
    EXPECT_EQ(listed_titles(d, "a"), (std::vector<std::string>{"a 2", "a 1", "a 0"}));
    expect_lists_as_stored(d);
}

INSTANTIATE_TEST_SUITE_P(ServersWithAndWithoutValidators, UnchangedFeedTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Validators" : "AlwaysWhole";
                         });

// A refresh that brings only a new show title, no new episode, is read again by the lists: the
// show's row and its episodes' show title.
TEST_F(RefreshListsTest, AShowWhoseTitleChangedOnRefreshIsReadAgain) {
    for (const char* name : {"a", "b"})
        host_.set(name, 2);
    Desktop& d = start_with({"a", "b"});
    host_.rename("a", "Harbour Talk");
    refresh(d, {"a"});
    expect_lists_as_stored(d);
    const auto show = std::find_if(
        d.library_lists().subscriptions().begin(), d.library_lists().subscriptions().end(),
        [&](const core::SubscriptionSummary& s) { return s.id == ids_.at("a"); });
    ASSERT_NE(show, d.library_lists().subscriptions().end());
    EXPECT_EQ(show->title, "Harbour Talk");
    for (const auto& episode : d.library_lists().episodes()) {
        if (episode.subscription_id == ids_.at("a")) {
            EXPECT_EQ(episode.show_title, "Harbour Talk");
        }
    }
}

TEST_F(RefreshListsTest, TheImportsOfOnePollAreReadOnceAndMergedInPlace) {
    for (const char* name : {"a", "b", "c", "d"})
        host_.set(name, 2);
    host_.set("e", 0);
    Desktop& d = start_with({"a", "b", "c", "d", "e"});
    // New episodes in three shows, older and newer than what the lists hold; the read brings
    // them beside those listed. The first episodes of e: the read brings all of them, and the
    // worker readies them for the lists.
    host_.set("a", 3);
    host_.set("b", 5);
    host_.set("c", 3);
    host_.set("e", 4);

    const int fetches = threads_->ended_count("feed-refresh");
    const int reads = threads_->started_count("library-reload");
    d.library_room().start_feed_refresh(
        {host_.url("a"), host_.url("b"), host_.url("c"), host_.url("e")}, false);
    // Every feed is fetched before the window polls: the poll hands them to one import. An
    // import of the start may still be finishing its work after its results were sent, so the
    // wait is for every import started so far, not for one more than had ended.
    ASSERT_TRUE(threads_->wait_ended("feed-refresh", fetches + 1));
    d.poll_workers();
    ASSERT_TRUE(threads_->wait_ended("feed-import", threads_->started_count("feed-import")));
    // All four imports arrive in the next poll (on a machine too busy for the poll's time
    // budget, in the next few), and they cost one read.
    for (int poll = 0; poll < 10 && d.workers().feed_fetches_in_flight() > 0; ++poll)
        d.poll_workers();
    EXPECT_EQ(d.workers().feed_fetches_in_flight(), 0u);
    settle(d);
    EXPECT_EQ(threads_->started_count("library-reload"), reads + 1);
    expect_lists_as_stored(d);
    EXPECT_EQ(listed_titles(d, "e"), (std::vector<std::string>{"e 3", "e 2", "e 1", "e 0"}));
    EXPECT_EQ(listed_titles(d, "b").size(), 5u);
}

TEST_F(RefreshListsTest, EpisodesOfEqualTimesKeepTheStoresOrderThroughAMerge) {
    // a's episodes are stored after b's, at the same times.
    host_.set("a", 0);
    host_.set("b", 2);
    host_.share_times("a", "b");
    Desktop& d = start_with({"a", "b"});
    host_.set("a", 2);
    refresh(d, {"a"});
    expect_lists_as_stored(d);
    // b's older episodes are read again beside a new one.
    host_.set("b", 3);
    refresh(d, {"b"});
    expect_lists_as_stored(d);
}

TEST_F(RefreshListsTest, WhileFeedsComeInReadsOfChangesWaitASecondAndTheEndIsReadAtOnce) {
    for (const char* name : {"a", "b"})
        host_.set(name, 2);
    Desktop& d = start_with({"a", "b"});
    host_.set("a", 3);
    host_.set("b", 3);
    host_.hold("b");
    const int reads = threads_->started_count("library-reload");
    const int releases = threads_->started_count("memory-release");
    const auto requested = d.workers().reload_requested();

    // a comes in while b is still fetched, right after the read that ended the last refresh.
    d.library_room().start_feed_refresh({host_.url("a"), host_.url("b")}, false);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (d.workers().reload_requested() == requested) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a was never imported";
        std::this_thread::sleep_for(5ms);
        d.poll_workers();
    }
    d.poll_workers();
    EXPECT_EQ(threads_->started_count("library-reload"), reads) << "a's read waits its turn";

    // A second later the poll reads a.
    window().executor().advance(800ms);
    EXPECT_EQ(threads_->started_count("library-reload"), reads);
    window().executor().advance(200ms);
    EXPECT_EQ(threads_->started_count("library-reload"), reads + 1);
    ASSERT_TRUE(threads_->wait_ended("library-reload", reads + 1));
    d.poll_workers();
    EXPECT_EQ(listed_titles(d, "a").size(), 3u);
    EXPECT_EQ(threads_->started_count("memory-release"), releases) << "b is still on its way";

    // b ends the refresh: its read starts at once, though a's began no second ago, and once its
    // lists are in, the refresh's freed memory goes back to the system.
    const auto requested_b = d.workers().reload_requested();
    host_.release_all();
    while (d.workers().reload_requested() == requested_b) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "b was never imported";
        std::this_thread::sleep_for(5ms);
        d.poll_workers();
    }
    EXPECT_EQ(d.workers().feed_fetches_in_flight(), 0u);
    EXPECT_EQ(threads_->started_count("library-reload"), reads + 2);
    settle(d);
    EXPECT_EQ(threads_->started_count("memory-release"), releases + 1);
    expect_lists_as_stored(d);
}

TEST_F(RefreshListsTest, ARefreshWithNothingNewReadsOnlyTheRowOfAShowWhoseErrorIsGone) {
    host_.set("a", 2);
    host_.set("b", 2);
    Desktop& d = start_with({"a", "b"});
    host_.set("b", -1);
    refresh(d, {"b"});
    ASSERT_TRUE(d.library_lists().refresh_errors().contains(ids_.at("b")));
    d.status_room().clear_error();

    host_.set("b", 2);
    auto reads = d.workers().reload_requested();
    refresh(d, {"a", "b"});
    EXPECT_FALSE(d.library_lists().refresh_errors().contains(ids_.at("b")));
    EXPECT_EQ(d.workers().reload_requested(), reads + 1) << "b's row is read, a's nothing";

    reads = d.workers().reload_requested();
    refresh(d, {"a", "b"});
    EXPECT_EQ(d.workers().reload_requested(), reads) << "nothing changed, nothing is read";
    expect_lists_as_stored(d);
    EXPECT_FALSE(d.status_lines().error_line());
}

}  // namespace
}  // namespace quillora::desktop
