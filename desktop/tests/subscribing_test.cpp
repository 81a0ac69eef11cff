// Subscribing on a real root view against a loopback feed server: refreshing feeds, adding a show
// by its address, previewing a show and subscribing, playing or queueing from the preview, and
// importing and exporting subscription lists through the file dialogs.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "../src/library/library_room.hpp"
#include "../src/library/library_view.hpp"
#include "../src/root/status_room.hpp"
#include "desktop_fixture.hpp"
#include "harness.hpp"
#include "quillora/base/testing/corpus.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/core/opml/opml.hpp"

namespace quillora::desktop {
namespace {

using base::testing::HttpServer;
using testing::DesktopTest;
using testing::LambdaView;
using namespace std::chrono_literals;

// A feed of `episodes` items, newest first, each with a distinct enclosure and a description.
std::string feed_xml(const std::string& title, int episodes, const std::string& description) {
    std::string xml = "<rss><channel><title>" + title + "</title><description>" + description +
                      "</description><itunes:author xmlns:itunes='http://www.itunes.com/dtds/"
                      "podcast-1.0.dtd'>Author of " +
                      title + "</itunes:author>";
    for (int i = 0; i < episodes; ++i) {
        const std::string name = title + "-" + std::to_string(i);
        xml += "<item><guid>" + name + "</guid><title>" + name + "</title><pubDate>Mon, " +
               std::to_string(10 + (episodes - i) % 18) +
               " Jun 2026 10:00:00 GMT</pubDate><description>Notes of " + name +
               ".</description><enclosure url='/audio/" + name + ".mp3' type='audio/mpeg'/></item>";
    }
    return xml + "</channel></rss>";
}

// A preview that has loaded `title` from `feed_url`, without episodes.
ShowPreview loaded_preview(const std::string& feed_url, const std::string& title) {
    ShowPreview preview;
    preview.feed_url = feed_url;
    preview.loading = false;
    preview.loaded.emplace();
    preview.loaded->title = title;
    return preview;
}

// /feed/{name} and /feed/{name}/{count}: a feed of 2 or `count` episodes; /redirect/{name}: a
// redirect to /feed/{name}; /status/{code}: that status; /held: waits until released;
// /not-utf-8: a feed whose bytes are not UTF-8 and name no encoding; any other
// path: a feed of one episode named after the path, for OPML files pointed at this server.
class FeedHost {
  public:
    FeedHost()
        : server_([this](httplib::Server& s) {
              s.Get(R"(/feed/(\w+)(?:/(\d+))?)", [this](const httplib::Request& req,
                                                        httplib::Response& res) {
                  requests_ += 1;
                  const int count = req.matches[2].length() > 0 ? std::stoi(req.matches[2]) : 2;
                  res.set_content(feed_xml("Show " + std::string(req.matches[1]), count,
                                           "About " + std::string(req.matches[1])),
                                  "application/rss+xml");
              });
              s.Get(R"(/redirect/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
                  res.set_redirect("/feed/" + std::string(req.matches[1]), 301);
              });
              s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
                  res.status = std::stoi(req.matches[1]);
              });
              s.Get("/held", [this](const httplib::Request&, httplib::Response& res) {
                  std::unique_lock lock(mutex_);
                  released_.wait(lock, [this] { return released_flag_; });
                  res.set_content(feed_xml("Show held", 2, "Held"), "application/rss+xml");
              });
              s.Get(R"(/audio/.*)", [](const httplib::Request&, httplib::Response& res) {
                  res.set_content(std::string(2048, 'a'), "audio/mpeg");
              });
              s.Get("/not-utf-8", [](const httplib::Request&, httplib::Response& res) {
                  res.set_content(feed_xml("Caf\xE9", 1, "Latin-1"), "application/rss+xml");
              });
              s.Get(R"(/(.+))", [](const httplib::Request& req, httplib::Response& res) {
                  const std::string key = std::to_string(std::hash<std::string>()(req.path));
                  res.set_content("<rss><channel><title>Listed " + key + "</title><item><guid>" +
                                      key + "</guid><title>Episode " + key +
                                      "</title><enclosure url='/audio/" + key +
                                      ".mp3' type='audio/mpeg'/></item></channel></rss>",
                                  "application/rss+xml");
              });
          }) {}
    ~FeedHost() { release(); }

    std::string url(const std::string& path) const { return server_.url(path); }
    int port() const { return server_.port(); }
    int requests() const { return requests_; }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_flag_ = true;
        }
        released_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool released_flag_ = false;
    std::atomic<int> requests_{0};
    HttpServer server_;
};

class SubscribingTest : public DesktopTest {
  protected:
    // Polls (and runs what workers handed to the UI thread) until `done` holds; fails after 60 s.
    template <typename Predicate>
    void poll_until(Predicate done) {
        Desktop& d = desktop();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // Until it holds with the lists of every reload asked for in the view.
        while (!done() || d.library_room().reload_pending()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the poll never got there";
            std::this_thread::sleep_for(5ms);
            window().executor().run_until_idle();
            d.poll_workers();
        }
    }

    void wait_for_downloads() {
        Desktop& d = desktop();
        poll_until([&] { return d.workers().downloading_ids().empty(); });
    }

    // Draws the preview page in a window of its own.
    void draw_preview() {
        Desktop& d = desktop();
        page_ = std::make_unique<ui::TestWindow>(
            std::make_shared<LambdaView>([&d] {
                if (!d.library_lists().show_preview()) return ui::div().id("no-preview");
                return ui::div().size_full().child(
                    d.library_view().render_show_preview(*d.library_lists().show_preview()));
            }),
            ui::Size{900, 2000}, 1.0f, std::make_shared<IconAssets>());
        page_->draw();
    }
    std::string page_text(std::string_view id) {
        const ui::Element* element = page_->frame().find(id);
        return element ? element->text_content() : "<no " + std::string(id) + ">";
    }

    void load_preview(const std::string& url) {
        Desktop& d = desktop();
        d.library_room().load_show_preview(url, "Directory title", "Directory author");
        poll_until([&] {
            return d.library_lists().show_preview() && !d.library_lists().show_preview()->loading;
        });
    }

    std::vector<std::string> subscribed_feeds() {
        auto shows = store().list_subscriptions(core::SubscriptionOrder::Title);
        EXPECT_TRUE(shows) << shows.error().to_string();
        std::vector<std::string> urls;
        if (shows) {
            for (const auto& show : *shows)
                urls.push_back(show.feed_url);
        }
        std::sort(urls.begin(), urls.end());
        return urls;
    }

    std::unique_ptr<ui::TestWindow> page_;
};

// ---- feed refresh and adding a show ----

TEST_F(SubscribingTest, AnAddressThatIsNotAFeedAddressIsRefusedWithItsReason) {
    Desktop& d = start_listed();
    struct Case {
        std::string text;
        std::string error;
    };
    for (const Case& c : {
             Case{"ftp://example.com/feed.xml",
                  "only HTTP and HTTPS feed/media URLs are supported"},
             Case{"https://user:secret@example.com/feed.xml",
                  "URLs with embedded credentials are not supported"},
             Case{"example.com/feed.xml", "enter a complete HTTP or HTTPS URL"},
         }) {
        d.status_room().clear_error();
        d.report_error("an earlier error");
        d.overlays_room().open(Overlay::AddShow);
        d.focus_state().add_feed_input()->set_text(c.text);
        d.library_room().submit_add_feed();
        ASSERT_TRUE(d.status_lines().error_line());
        EXPECT_TRUE(d.status_lines().error_line()->starts_with(c.error))
            << *d.status_lines().error_line();
        EXPECT_EQ(d.status_lines().error_line()->find("an earlier error"), std::string::npos)
            << "replaced";
        EXPECT_EQ(d.focus_state().add_feed_input()->text(), c.text);
        EXPECT_TRUE(d.overlays().add_show_open());
        EXPECT_EQ(d.workers().feed_fetches_in_flight(), 0u);
    }
}

TEST_F(SubscribingTest, AddingByAddressOpensTheShowOrSaysWhyItCannot) {
    FeedHost host;
    Desktop& d = start_listed();

    // Spaces around the address and its fragment are dropped; Enter in the field submits it.
    d.library_room().open_add_show();
    d.focus_state().add_feed_input()->set_text("  " + host.url("/feed/first") + "#latest ");
    (void)d.focus_state().add_feed_input()->run_action(text_input::Submit,
                                                       window().platform().clipboard());
    EXPECT_EQ(d.workers().refreshing_ids(), std::set<std::string>{host.url("/feed/first")});
    EXPECT_TRUE(d.workers().open_show_after_refresh());
    poll_until([&] { return d.workers().feed_fetches_in_flight() == 0; });
    ASSERT_EQ(d.library_lists().subscriptions().size(), 1u);
    EXPECT_EQ(d.library_lists().view(), View::Sources);
    EXPECT_EQ(d.library_lists().selected_show(), d.library_lists().subscriptions()[0].id);
    EXPECT_EQ(d.status_lines().notice(), "Show first \u00b7 2 episodes \u00b7 0 skipped");
    EXPECT_EQ(d.focus_state().add_feed_input()->text(), "");
    // The closed field gives the keyboard back to the window: the keys work again.
    window().draw();
    EXPECT_TRUE(d.focus_state().focus_handle().is_focused(window().window()));
    ASSERT_TRUE(window().press("2"));
    EXPECT_EQ(d.library_lists().view(), View::Queue);
    wait_for_downloads();

    // A feed behind a redirect is added under the address the user gave.
    d.library_room().open_add_show();
    d.focus_state().add_feed_input()->set_text(host.url("/redirect/moved"));
    d.library_room().submit_add_feed();
    poll_until([&] { return d.workers().feed_fetches_in_flight() == 0; });
    ASSERT_EQ(d.library_lists().subscriptions().size(), 2u);
    EXPECT_EQ(d.status_lines().notice(), "Show moved \u00b7 2 episodes \u00b7 0 skipped");
    EXPECT_FALSE(d.status_lines().error_line());
    wait_for_downloads();

    // A feed that is gone: its sentence on the error line, nothing subscribed, the field kept.
    d.library_room().open_add_show();
    d.focus_state().add_feed_input()->set_text(host.url("/status/404"));
    d.library_room().submit_add_feed();
    poll_until([&] { return d.workers().feed_fetches_in_flight() == 0; });
    EXPECT_EQ(d.library_lists().subscriptions().size(), 2u);
    EXPECT_EQ(d.status_lines().error_line(),
              feed_refresh_error_text(FeedFailureKind::NotFound, "podcast"));
    EXPECT_EQ(d.focus_state().add_feed_input()->text(), host.url("/status/404"));

    // One already subscribed refreshes and opens it; nothing new is added.
    d.library_room().open_add_show();
    d.focus_state().add_feed_input()->set_text(host.url("/feed/first"));
    d.library_room().submit_add_feed();
    EXPECT_FALSE(d.status_lines().error_line()) << "an accepted refresh clears the error line";
    poll_until([&] { return d.workers().feed_fetches_in_flight() == 0; });
    EXPECT_EQ(d.library_lists().subscriptions().size(), 2u);
    EXPECT_EQ(d.library_lists().view(), View::Sources);
    ASSERT_TRUE(d.library_lists().selected_show());
    EXPECT_EQ(d.status_lines().notice(), "Show first \u00b7 2 episodes \u00b7 0 skipped");
}

TEST_F(SubscribingTest, RefreshingAllFeedsRunsOnceAtATime) {
    FeedHost host;
    Desktop& d = start_listed();
    d.library_room().refresh_all_feeds();
    EXPECT_EQ(d.status_lines().notice(), "No subscribed feeds to refresh.");
    EXPECT_FALSE(d.workers().refresh_all_in_flight()) << "the open library is the only one";

    add_show(host.url("/held"), "Held", 1);
    add_show(host.url("/feed/other"), "Other", 1);
    ASSERT_TRUE(testing::reload_now(d));
    d.status_room().clear_error();
    d.report_error("an unrelated error");
    d.library_room().refresh_all_feeds();
    EXPECT_EQ(d.workers().feed_fetches_in_flight(), 2u);
    EXPECT_FALSE(d.status_lines().error_line());
    const auto first = d.workers().last_feed_refresh_at();
    window().advance_clock(1s);
    d.library_room().refresh_all_feeds();
    EXPECT_EQ(d.status_lines().notice(), "Feeds are already loading.");
    EXPECT_GT(d.workers().last_feed_refresh_at(), first);
    host.release();
    poll_until([&] { return d.workers().feed_fetches_in_flight() == 0; });
    EXPECT_TRUE(d.workers().refreshing_ids().empty());

    // The same address twice is fetched twice but named once.
    d.library_room().start_feed_refresh({host.url("/feed/other"), host.url("/feed/other")}, false);
    EXPECT_EQ(d.workers().feed_fetches_in_flight(), 2u);
    EXPECT_EQ(d.workers().refreshing_ids().size(), 1u);
    poll_until([&] { return d.workers().feed_fetches_in_flight() == 0; });

    // Five addresses that a sync pass queued start three at a time, as the poll that takes the
    // pass starts them.
    player::SyncResult pass;
    for (const char* name : {"a", "b", "c", "d", "e"})
        pass.report.shows_to_fetch.push_back({host.url(std::string("/feed/") + name), name});
    ASSERT_TRUE(
        testing::TestSeam::deliver(d, testing::TestSeam::take_sync_result, std::move(pass)));
    d.poll_workers();
    EXPECT_EQ(d.workers().feed_fetches_in_flight(), 3u);
    EXPECT_EQ(d.workers().feed_fetch_queue().size(), 2u);
    poll_until([&] {
        return d.workers().feed_fetch_queue().empty() && d.workers().refresh_in_flight().empty();
    });
    wait_for_downloads();
    EXPECT_EQ(subscribed_feeds().size(), 7u);
}

TEST_F(SubscribingTest, OtherLibrariesAreRefreshedInTheBackgroundOnce) {
    Desktop& d = start_listed();
    core::LibraryRegistry registry = d.settings_state().libraries();
    ASSERT_TRUE(registry.create("Second"));
    testing::TestSeam::put_libraries(d, std::move(registry));
    d.library_room().refresh_all_feeds();
    EXPECT_TRUE(d.workers().refresh_all_in_flight());
    EXPECT_EQ(d.status_lines().notice(), "No subscribed feeds to refresh.");
    poll_until([&] { return !d.workers().refresh_all_in_flight(); });
}

// ---- show page and preview ----

TEST_F(SubscribingTest, ASubscribedAddressOpensTheShowPageInsteadOfAPreview) {
    FeedHost host;
    const std::string show = add_show(host.url("/feed/known"), "Known", 3);
    Desktop& d = start_listed();
    const std::uint64_t generation = d.library_lists().preview_generation();
    d.library_room().load_show_preview(host.url("/feed/known"), "Known", "");
    EXPECT_FALSE(d.library_lists().show_preview());
    EXPECT_EQ(d.library_lists().preview_generation(), generation) << "no preview request";
    EXPECT_EQ(d.library_lists().view(), View::Sources);
    EXPECT_EQ(d.library_lists().selected_show(), show);
    EXPECT_FALSE(d.library_lists().current_filter());
    ASSERT_EQ(d.library_lists().rows().size(), 3u);
    EXPECT_EQ(d.library_lists().selected_episode(), d.library_lists().rows().front().id);
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::List);

    // The same feed written differently is not the subscription.
    d.library_room().load_show_preview(host.url("/feed/known/"), "Known", "");
    EXPECT_TRUE(d.library_lists().show_preview());

    // A chosen episode is selected; an unknown one gives the first row.
    d.library_room().open_show_page(show, d.library_lists().rows()[2].id);
    EXPECT_EQ(d.library_lists().selected_episode(), d.library_lists().rows()[2].id);
    d.library_room().open_show_page(show, std::string("nope"));
    EXPECT_EQ(d.library_lists().selected_episode(), d.library_lists().rows()[0].id);
}

TEST_F(SubscribingTest, OnlyTheLatestPreviewRequestIsShownAndARetryLoadsAgain) {
    FeedHost host;
    // Preview loads count themselves once their answer is sent.
    auto previews_done = std::make_shared<std::atomic<int>>(0);
    DesktopEnvironment environment = without_player();
    environment.start_thread = [previews_done](std::string name, std::function<void()> body) {
        const bool counted = name == "feed-preview";
        std::thread([previews_done, counted, body = std::move(body)] {
            body();
            if (counted) *previews_done += 1;
        }).detach();
    };
    Desktop& d = start_listed(std::move(environment));
    d.library_room().load_show_preview(host.url("/held"), "First", "A");
    d.library_room().load_show_preview(host.url("/status/500"), "Second", "B");
    host.release();
    // Both answers are in, in either order: only the second request's error shows.
    poll_until([&] { return *previews_done == 2 && !d.library_lists().show_preview()->loading; });
    d.poll_workers();
    EXPECT_EQ(d.library_lists().show_preview()->title, "Second");
    EXPECT_TRUE(d.library_lists().show_preview()->error) << "the first request's answer is ignored";

    draw_preview();
    EXPECT_TRUE(page_text("show-preview-error").starts_with("Could not load show preview"));
    const std::uint64_t failed = d.library_lists().show_preview()->generation;
    ASSERT_TRUE(page_->click("retry-preview"));
    ASSERT_TRUE(d.library_lists().show_preview());
    EXPECT_GT(d.library_lists().show_preview()->generation, failed);
    EXPECT_TRUE(d.library_lists().show_preview()->loading);
    EXPECT_EQ(d.library_lists().show_preview()->feed_url, host.url("/status/500"));
    EXPECT_EQ(d.library_lists().show_preview()->author, "B");
    draw_preview();
    EXPECT_EQ(page_text("show-preview-loading"), "Loading preview for \"Second\"\u2026");
    poll_until([&] { return !d.library_lists().show_preview()->loading; });

    draw_preview();
    ASSERT_TRUE(page_->click("back-from-preview-error"));
    EXPECT_FALSE(d.library_lists().show_preview());
}

// A preview that cannot be loaded says what happened in the words a refresh of the feed uses,
// with the error itself below as its detail.
TEST_F(SubscribingTest, AFailedPreviewSaysWhatHappenedAsARefreshWould) {
    FeedHost host;
    Desktop& d = start_listed();
    const struct {
        std::string path;
        std::string sentence;
    } cases[] = {
        {"/status/500", "The server reported an error."},
        {"/status/404", "Feed not found (404)."},
        {"/not-utf-8", "The feed's text encoding cannot be read."},
    };
    for (const auto& c : cases) {
        load_preview(host.url(c.path));
        ASSERT_TRUE(d.library_lists().show_preview()->error) << c.path;
        draw_preview();
        EXPECT_EQ(page_text("show-preview-error-text"), c.sentence) << c.path;
        EXPECT_EQ(page_text("show-preview-error-detail"), *d.library_lists().show_preview()->error);
    }
    ASSERT_TRUE(page_->paint().save_png(testing::picture_path("show-preview-error.png")));
}

TEST_F(SubscribingTest, ThePreviewListsTheNewestTenAndTheRestOnRequest) {
    FeedHost host;
    Desktop& d = start_listed();
    struct Case {
        int episodes;
        std::string section;
        bool truncated;
    };
    for (const Case& c : {
             Case{0, "No playable episodes", false},
             Case{1, "1 episode", false},
             Case{10, "All 10 episodes", false},
             Case{11, "10 newest of 11", true},
         }) {
        SCOPED_TRACE(c.episodes);
        if (c.episodes == 0) {
            // A feed without playable episodes cannot be fetched; its preview is made by hand.
            testing::TestSeam::show_preview_page(d,
                                                 loaded_preview(host.url("/feed/empty"), "Empty"));
        } else {
            load_preview(host.url("/feed/count/" + std::to_string(c.episodes)));
            ASSERT_TRUE(d.library_lists().show_preview()->loaded);
            EXPECT_EQ(d.library_lists().show_preview()->title, "Show count");
            EXPECT_EQ(d.library_lists().show_preview()->author, "Author of Show count");
        }
        draw_preview();
        EXPECT_EQ(page_text("preview-episode-count"), fmt::format("{} episodes", c.episodes));
        EXPECT_EQ(page_text("preview-section-count"), c.section);
        EXPECT_EQ(page_->frame().find("preview-show-all") != nullptr, c.truncated);
        EXPECT_EQ(page_->frame().find("show-all-episodes") != nullptr, c.truncated);
        EXPECT_EQ(page_text("preview-note"),
                  "Playing or queueing an episode subscribes you to the show.");
        if (c.truncated) {
            EXPECT_EQ(page_text("preview-show-all"), "Show all 11");
            ASSERT_TRUE(page_->paint().save_png(testing::picture_path("show-preview.png")));
            EXPECT_EQ(page_text("show-all-episodes"), "Show all 11 episodes");
            EXPECT_FALSE(page_->frame().find("preview-row-10"));
            // The queue key on the last row does nothing; Enter there lists every episode.
            d.library_room().preview_row_mouse_down(10, d.window());
            d.library_room().queue_preview_episode();
            EXPECT_FALSE(d.library_lists().pending_preview_action());
            EXPECT_EQ(d.workers().feed_fetches_in_flight(), 0u);
            ASSERT_TRUE(page_->click("show-all-episodes"));
            EXPECT_TRUE(d.library_lists().show_preview()->show_all);
            draw_preview();
            EXPECT_EQ(page_text("preview-section-count"), "All 11 episodes");
            EXPECT_TRUE(page_->frame().find("preview-row-10"));
        }
    }
}

TEST_F(SubscribingTest, ALongDescriptionIsClampedUntilShownWhole) {
    Desktop& d = start_listed();
    for (const std::size_t length : {140u, 141u}) {
        ShowPreview preview = loaded_preview("https://example.com/feed", "T");
        // Counted in characters, not bytes: each is two bytes.
        for (std::size_t i = 0; i < length; ++i)
            preview.loaded->description += "\u00e9";
        testing::TestSeam::show_preview_page(d, preview);
        if (d.library_lists().preview_description_expanded())
            d.library_room().toggle_preview_description();
        draw_preview();
        const bool toggle = page_->frame().find("toggle-preview-description") != nullptr;
        EXPECT_EQ(toggle, length == 141u) << length;
        if (toggle) {
            EXPECT_EQ(page_text("toggle-preview-description"), "Show more");
            ASSERT_TRUE(page_->click("toggle-preview-description"));
            EXPECT_TRUE(d.library_lists().preview_description_expanded());
            draw_preview();
            EXPECT_EQ(page_text("toggle-preview-description"), "Show less");
        }
    }
}

TEST_F(SubscribingTest, SubscribingFromAPreviewImportsItsFeedWithoutFetchingItAgain) {
    FeedHost host;
    Desktop& d = start_listed();
    load_preview(host.url("/feed/previewed/3"));
    const int fetches = host.requests();
    draw_preview();
    EXPECT_EQ(page_text("preview-subscribe"), "Subscribe s");
    ASSERT_TRUE(page_->click("preview-subscribe"));
    EXPECT_EQ(d.library_lists().pending_preview_action(),
              (PendingPreviewAction{host.url("/feed/previewed/3"), std::nullopt,
                                    PreviewMode::SubscribeOnly}));
    EXPECT_FALSE(d.library_lists().show_preview()->fetched) << "the kept document is handed over";
    draw_preview();
    EXPECT_EQ(page_text("preview-subscribe"), "Subscribing\u2026");
    poll_until([&] { return d.workers().feed_fetches_in_flight() == 0; });
    EXPECT_EQ(host.requests(), fetches);
    ASSERT_EQ(d.library_lists().subscriptions().size(), 1u);
    EXPECT_FALSE(d.library_lists().pending_preview_action());
    EXPECT_FALSE(d.library_lists().show_preview()) << "the show page replaces the preview";
    EXPECT_EQ(d.library_lists().selected_show(), d.library_lists().subscriptions()[0].id);
    EXPECT_EQ(d.library_lists().selected_episode(), d.library_lists().rows().front().id);
    wait_for_downloads();

    // Previewed again: the page says it is subscribed and opens the show.
    testing::TestSeam::show_preview_page(
        d, loaded_preview(host.url("/feed/previewed/3"), "Show previewed"));
    draw_preview();
    EXPECT_EQ(page_text("preview-open-subscribed"), "Subscribed");
    ASSERT_TRUE(page_->click("preview-open-subscribed"));
    EXPECT_FALSE(d.library_lists().show_preview());
    EXPECT_EQ(d.library_lists().selected_show(), d.library_lists().subscriptions()[0].id);
}

TEST_F(SubscribingTest, PlayingAndQueueingFromAPreviewSubscribeFirst) {
    FeedHost host;
    Desktop& d = start_listed(DesktopEnvironment{});
    const std::string url = host.url("/feed/played/4");
    load_preview(url);
    const auto& listed = d.library_lists().show_preview()->loaded->all_episodes;
    ASSERT_EQ(listed.size(), 4u);
    const std::string first = listed[0].enclosure_url;
    const std::string third = listed[2].enclosure_url;

    // Two rows played quickly: the second replaces the first, and only it plays.
    draw_preview();
    ASSERT_TRUE(page_->click("row-play"));
    d.library_room().subscribe_from_preview(PreviewMode::Play, third);
    EXPECT_EQ(d.library_lists().pending_preview_action()->enclosure_url, third);
    poll_until([&] {
        return d.workers().feed_fetches_in_flight() == 0 &&
               !d.library_lists().pending_preview_action();
    });
    ASSERT_EQ(d.library_lists().subscriptions().size(), 1u);
    ASSERT_TRUE(d.library_lists().selected_episode());
    const auto playing =
        std::find_if(d.library_lists().episodes().begin(), d.library_lists().episodes().end(),
                     [&](const auto& e) { return e.id == *d.library_lists().selected_episode(); });
    ASSERT_NE(playing, d.library_lists().episodes().end());
    EXPECT_EQ(playing->enclosure_url, third);
    EXPECT_EQ(d.playback_state().playback_library_id(), d.settings_state().current_library_id())
        << "the play request reached the player";
    wait_for_downloads();

    // Now subscribed: queueing from the preview queues at once, once only.
    for (int i = 0; i < 2; ++i) {
        testing::TestSeam::show_preview_page(d, loaded_preview(url, "Show played"));
        d.library_room().subscribe_from_preview(PreviewMode::Queue, first);
    }
    testing::settle_reload(d);
    EXPECT_EQ(d.library_lists().queue_ids().size(), 1u);
    EXPECT_FALSE(d.library_lists().show_preview());
    const auto queued =
        std::find_if(d.library_lists().episodes().begin(), d.library_lists().episodes().end(),
                     [&](const auto& e) { return e.id == d.library_lists().queue_ids()[0]; });
    ASSERT_NE(queued, d.library_lists().episodes().end());
    EXPECT_EQ(queued->enclosure_url, first);
    EXPECT_EQ(d.library_lists().selected_episode(), d.library_lists().queue_ids()[0]);

    // An episode the feed no longer lists: the show opens and says so.
    testing::TestSeam::show_preview_page(d, loaded_preview(url, "Show played"));
    d.library_room().subscribe_from_preview(PreviewMode::Play, host.url("/audio/gone.mp3"));
    EXPECT_EQ(d.status_lines().notice(), "Subscribed, but that episode is no longer in the feed.");
    EXPECT_EQ(d.library_lists().selected_episode(), d.library_lists().rows().front().id);
}

TEST_F(SubscribingTest, TheKeysSubscribeToThePreviewAndEnterPlaysItsSelectedRow) {
    FeedHost host;
    Desktop& d = start_listed(DesktopEnvironment{});

    // "s" subscribes to the previewed show, without an episode.
    const std::string keyed = host.url("/feed/keyed/3");
    load_preview(keyed);
    ASSERT_TRUE(d.library_room().subscribe_selected());
    EXPECT_EQ(d.library_lists().pending_preview_action(),
              (PendingPreviewAction{keyed, std::nullopt, PreviewMode::SubscribeOnly}));
    poll_until([&] {
        return d.workers().feed_fetches_in_flight() == 0 &&
               !d.library_lists().pending_preview_action();
    });
    EXPECT_EQ(subscribed_feeds(), std::vector<std::string>{keyed});
    wait_for_downloads();

    // Enter on an episode row subscribes and plays that episode.
    const std::string entered = host.url("/feed/entered/4");
    load_preview(entered);
    d.library_room().preview_row_mouse_down(1, d.window());
    const std::string second =
        d.library_lists().show_preview()->loaded->all_episodes[1].enclosure_url;
    d.library_room().activate_selected();
    EXPECT_EQ(d.library_lists().pending_preview_action(),
              (PendingPreviewAction{entered, second, PreviewMode::Play}));
    poll_until([&] {
        return d.workers().feed_fetches_in_flight() == 0 &&
               !d.library_lists().pending_preview_action();
    });
    ASSERT_TRUE(d.library_lists().selected_episode());
    const auto playing =
        std::find_if(d.library_lists().episodes().begin(), d.library_lists().episodes().end(),
                     [&](const auto& e) { return e.id == *d.library_lists().selected_episode(); });
    ASSERT_NE(playing, d.library_lists().episodes().end());
    EXPECT_EQ(playing->enclosure_url, second);
    EXPECT_EQ(d.playback_state().playback_library_id(), d.settings_state().current_library_id())
        << "the play request reached the player";
    wait_for_downloads();
}

TEST_F(SubscribingTest, AQueuedPreviewEpisodeIsQueuedEvenWhenThePreviewWasClosed) {
    FeedHost host;
    Desktop& d = start_listed();
    load_preview(host.url("/feed/closed/3"));
    d.library_room().preview_row_mouse_down(1, d.window());
    const std::string chosen =
        d.library_lists().show_preview()->loaded->all_episodes[1].enclosure_url;
    d.library_room().open_view(View::Queue, std::nullopt);
    auto pressed = window().press("q");
    ASSERT_TRUE(pressed && *pressed);
    ASSERT_TRUE(d.library_lists().pending_preview_action());
    EXPECT_EQ(d.library_lists().pending_preview_action()->mode, PreviewMode::Queue);
    testing::TestSeam::show_preview_page(d, std::nullopt);
    poll_until([&] { return d.workers().feed_fetches_in_flight() == 0; });
    EXPECT_EQ(d.library_lists().view(), View::Queue) << "the user has moved on";
    ASSERT_EQ(d.library_lists().queue_ids().size(), 1u);
    const auto queued =
        std::find_if(d.library_lists().episodes().begin(), d.library_lists().episodes().end(),
                     [&](const auto& e) { return e.id == d.library_lists().queue_ids()[0]; });
    EXPECT_EQ(queued->enclosure_url, chosen);
    wait_for_downloads();
}

TEST_F(SubscribingTest, SubscribingWaitsForNoOtherRefreshAndFetchesAgainAfterAFailure) {
    FeedHost host;
    add_show(host.url("/held"), "Held", 1);
    Desktop& d = start_listed();
    load_preview(host.url("/feed/later"));
    d.library_room().refresh_all_feeds();
    d.library_room().subscribe_from_preview(PreviewMode::SubscribeOnly, std::nullopt);
    EXPECT_EQ(d.status_lines().notice(), "Feeds are already loading.");
    EXPECT_FALSE(d.library_lists().pending_preview_action());
    EXPECT_TRUE(d.library_lists().show_preview()->fetched) << "nothing was taken";
    host.release();
    poll_until([&] { return d.workers().feed_fetches_in_flight() == 0; });

    // Without a kept document (an earlier attempt used it up) the feed is fetched again.
    ShowPreview used_up = *d.library_lists().show_preview();
    used_up.fetched.reset();
    testing::TestSeam::show_preview_page(d, std::move(used_up));
    const int fetches = host.requests();
    d.library_room().subscribe_from_preview(PreviewMode::SubscribeOnly, std::nullopt);
    EXPECT_EQ(d.workers().refreshing_ids(), std::set<std::string>{host.url("/feed/later")});
    poll_until([&] { return d.workers().feed_fetches_in_flight() == 0; });
    EXPECT_EQ(host.requests(), fetches + 1);
    EXPECT_EQ(d.library_lists().subscriptions().size(), 2u);
    wait_for_downloads();
}

// ---- subscription lists ----

class OpmlTest : public SubscribingTest {
  protected:
    std::filesystem::path write(const std::string& name, const std::string& text) {
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Chooses `path` in the open dialog and waits for the import to end.
    void import_file(const std::filesystem::path& path) {
        Desktop& d = desktop();
        d.library_room().import_opml();
        ASSERT_EQ(window().dialogs().open_prompts().size(), 1u);
        EXPECT_EQ(window().dialogs().open_prompts().front().prompt, "Import subscriptions (OPML)");
        ASSERT_TRUE(window().dialogs().answer_open(std::vector<std::filesystem::path>{path}));
        poll_until([&] { return !d.workers().import_running(); });
    }

    std::string opml_of(const std::vector<std::string>& urls) {
        std::vector<core::opml::OpmlFeed> feeds;
        for (const auto& url : urls)
            feeds.push_back({"Listed", url, std::nullopt, std::nullopt});
        return core::opml::export_(feeds);
    }
};

TEST_F(OpmlTest, AnImportCountsWhatItAddedFoundAndSkipped) {
    FeedHost host;
    add_show(host.url("/feed/had"), "Had", 1);
    Desktop& d = start_listed();
    const std::string text =
        "<opml version='2.0'><body>"
        "<outline type='rss' text='New' xmlUrl='" +
        host.url("/feed/new") +
        "'/>"
        "<outline type='rss' text='Had' xmlUrl='" +
        host.url("/feed/had") +
        "'/>"
        "<outline type='rss' text='Again' xmlUrl='" +
        host.url("/feed/new") +
        "'/>"
        "<outline type='rss' text='Down' xmlUrl='http://127.0.0.1:" +
        std::to_string(base::testing::closed_port()) +
        "/feed'/>"
        "<outline type='rss' text='Missing' xmlUrl='" +
        host.url("/status/404") +
        "'/>"
        "</body></opml>";
    d.status_room().clear_error();
    d.report_error("an earlier error");
    import_file(write("list.opml", text));
    EXPECT_EQ(d.status_lines().notice(),
              "Subscriptions: 1 added, 1 already subscribed, 2 failed. 1 duplicate or invalid "
              "outlines skipped.");
    EXPECT_FALSE(d.status_lines().error_line());
    EXPECT_EQ(d.library_lists().subscriptions().size(), 2u) << "the lists were reloaded";
    EXPECT_EQ(subscribed_feeds(),
              (std::vector<std::string>{host.url("/feed/had"), host.url("/feed/new")}));

    // Everything subscribed already: no skipped sentence.
    import_file(write("again.opml", opml_of({host.url("/feed/had"), host.url("/feed/new")})));
    EXPECT_EQ(d.status_lines().notice(), "Subscriptions: 0 added, 2 already subscribed, 0 failed.");
}

TEST_F(OpmlTest, AFileThatCannotBeImportedFailsAsAWhole) {
    FeedHost host;
    Desktop& d = start_listed();
    const std::string big =
        opml_of({host.url("/feed/big")}) + std::string(core::opml::max_document_bytes, ' ');
    const std::string not_utf8 = "<opml version='2.0'><body><outline text='\xff' xmlUrl='" +
                                 host.url("/feed/x") + "'/></body></opml>";
    for (const auto& [name, text] : {std::pair{"big.opml", big}, std::pair{"latin1.opml", not_utf8},
                                     std::pair{"feed.opml", feed_xml("A feed", 1, "")}}) {
        SCOPED_TRACE(name);
        d.status_room().clear_error();
        import_file(write(name, text));
        ASSERT_TRUE(d.status_lines().error_line());
        EXPECT_TRUE(d.status_lines().error_line()->starts_with("Import OPML: "))
            << *d.status_lines().error_line();
        EXPECT_FALSE(d.status_lines().notice());
    }
    EXPECT_TRUE(subscribed_feeds().empty());
    EXPECT_EQ(host.requests(), 0);
}

TEST_F(OpmlTest, DialogsThatAreCancelledOrFailAndASecondFileDuringAnImport) {
    FeedHost host;
    Desktop& d = start_listed();
    d.status_room().clear_error();
    d.library_room().import_opml();
    ASSERT_TRUE(window().dialogs().answer_open(std::nullopt));
    d.library_room().export_opml(d.settings_state().database_path());
    ASSERT_TRUE(window().dialogs().answer_save(std::nullopt));
    EXPECT_FALSE(d.status_lines().notice());
    EXPECT_FALSE(d.status_lines().error_line());

    d.library_room().import_opml();
    ASSERT_TRUE(window().dialogs().answer_open(base::Error("import file dialog closed")));
    d.library_room().export_opml(d.settings_state().database_path());
    ASSERT_TRUE(window().dialogs().answer_save(base::Error("export file dialog closed")));
    EXPECT_EQ(d.status_lines().error_line(),
              "Import OPML: import file dialog closed\nExport OPML: export file dialog closed");

    // A second file chosen while the first is imported is ignored.
    const auto held = write("held.opml", opml_of({host.url("/held")}));
    const auto other = write("other.opml", opml_of({host.url("/feed/other")}));
    d.library_room().import_opml();
    ASSERT_TRUE(window().dialogs().answer_open(std::vector<std::filesystem::path>{held}));
    EXPECT_TRUE(d.workers().import_running());
    EXPECT_EQ(d.status_lines().notice(), "Importing subscriptions\u2026");
    EXPECT_FALSE(d.status_lines().error_line()) << "an import clears the error line";
    d.library_room().import_opml();
    ASSERT_TRUE(window().dialogs().answer_open(std::vector<std::filesystem::path>{other}));
    host.release();
    poll_until([&] { return !d.workers().import_running(); });
    EXPECT_EQ(d.status_lines().notice(), "Subscriptions: 1 added, 0 already subscribed, 0 failed.");
    EXPECT_EQ(subscribed_feeds(), std::vector<std::string>{host.url("/held")});
}

TEST_F(OpmlTest, AnExportedLibraryImportsIntoAnotherWithTheSameSubscriptions) {
    FeedHost host;
    for (const char* name : {"one", "two", "three"})
        add_show(host.url(std::string("/feed/") + name), name, 1);
    Desktop& d = start_listed();
    const auto target = dir_ / "export" / "quillora-subscriptions.opml";
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target) << "an older file";
    d.status_room().clear_error();
    d.report_error("an earlier error");
    d.library_room().export_opml(d.settings_state().database_path());
    ASSERT_EQ(window().dialogs().save_prompts().size(), 1u);
    const auto& prompt = window().dialogs().save_prompts().front();
    EXPECT_EQ(prompt.suggested_name, "quillora-subscriptions.opml");
    const char* home = std::getenv("HOME");
    EXPECT_EQ(prompt.directory, home ? std::optional<std::filesystem::path>(home) : std::nullopt);
    ASSERT_EQ(prompt.filters.size(), 1u);
    EXPECT_EQ(prompt.filters.front().patterns, (std::vector<std::string>{"*.opml", "*.xml"}));
    ASSERT_TRUE(window().dialogs().answer_save(target));
    poll_until([&] { return d.status_lines().notice().has_value(); });
    EXPECT_EQ(d.status_lines().notice(),
              fmt::format("Exported subscriptions to {}.", target.string()));
    EXPECT_FALSE(d.status_lines().error_line());
    // The file was replaced whole, and no temporary is left beside it.
    auto exported = core::opml::read_file(target);
    ASSERT_TRUE(exported);
    auto document = core::opml::parse(*exported);
    ASSERT_TRUE(document) << document.error().to_string();
    EXPECT_EQ(document->feeds.size(), 3u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()),
                            std::filesystem::directory_iterator()),
              1);

    // A target that cannot be written is reported and leaves nothing behind.
    d.library_room().export_opml(d.settings_state().database_path());
    ASSERT_TRUE(window().dialogs().answer_save(dir_ / "missing" / "list.opml"));
    poll_until([&] { return d.status_lines().error_line().has_value(); });
    EXPECT_TRUE(d.status_lines().error_line()->starts_with("Export OPML: "))
        << *d.status_lines().error_line();

    // Into a second library: the same subscriptions.
    const std::vector<std::string> before = subscribed_feeds();
    core::LibraryRegistry registry = d.settings_state().libraries();
    auto second = registry.create("Second");
    ASSERT_TRUE(second) << second.error().to_string();
    testing::TestSeam::put_libraries(d, std::move(registry));
    d.settings_room().open_library(second->id);
    ASSERT_EQ(d.settings_state().database_path(), second->path);
    // The open dialog starts where the last file was written, not where the failed one was not.
    d.library_room().import_opml();
    ASSERT_EQ(window().dialogs().open_prompts().size(), 1u);
    EXPECT_EQ(window().dialogs().open_prompts().front().directory, target.parent_path());
    EXPECT_EQ(window().dialogs().open_prompts().front().filters.size(), 1u);
    ASSERT_TRUE(window().dialogs().answer_open(std::nullopt));
    import_file(target);
    EXPECT_EQ(d.status_lines().notice(), "Subscriptions: 3 added, 0 already subscribed, 0 failed.");
    auto other = core::Store::open(second->path);
    ASSERT_TRUE(other);
    auto shows = other->list_subscriptions(core::SubscriptionOrder::Title);
    ASSERT_TRUE(shows);
    std::vector<std::string> after;
    for (const auto& show : *shows)
        after.push_back(show.feed_url);
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
}

TEST_F(OpmlTest, WorkersThatCannotStartLeaveNothingHalfDone) {
    DesktopEnvironment environment = without_player();
    environment.start_thread = [](std::string name, std::function<void()> body) {
        if (name == "opml-import" || name == "feed-preview") {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        std::thread(std::move(body)).detach();
    };
    Desktop& d = start_listed(std::move(environment));
    d.status_room().clear_error();
    d.library_room().import_opml();
    ASSERT_TRUE(window().dialogs().answer_open(
        std::vector<std::filesystem::path>{write("list.opml", opml_of({"https://a.example/"}))}));
    EXPECT_FALSE(d.workers().import_running());
    EXPECT_FALSE(d.status_lines().notice());
    ASSERT_TRUE(d.status_lines().error_line());
    EXPECT_TRUE(d.status_lines().error_line()->starts_with("Import OPML: could not start worker: "))
        << *d.status_lines().error_line();

    // A preview nobody will answer shows its failure with a retry instead of loading forever.
    d.library_room().load_show_preview("https://a.example/feed", "A show", "");
    ASSERT_TRUE(d.library_lists().show_preview());
    EXPECT_FALSE(d.library_lists().show_preview()->loading);
    EXPECT_TRUE(d.library_lists().show_preview()->error);
}

// Quitting while an import, an export and a refresh run: their workers finish after the window
// and the root view are gone, and what they answer goes nowhere instead of onto the UI thread.
TEST_F(OpmlTest, QuittingDuringAnImportAnExportAndARefreshLeavesTheWorkersNothingToPostTo) {
    FeedHost host;
    add_show(host.url("/feed/had"), "Had", 1);
    struct Held {
        std::mutex mutex;
        std::vector<std::function<void()>> bodies;
    };
    auto held = std::make_shared<Held>();
    DesktopEnvironment environment = without_player();
    environment.start_thread = [held](std::string name, std::function<void()> body) {
        if (name == "opml-import" || name == "opml-export" || name == "feed-refresh") {
            std::lock_guard lock(held->mutex);
            held->bodies.push_back(std::move(body));
            return;
        }
        std::thread(std::move(body)).detach();
    };
    Desktop& d = start_listed(std::move(environment));
    d.library_room().import_opml();
    ASSERT_TRUE(window().dialogs().answer_open(std::vector<std::filesystem::path>{
        write("list.opml", opml_of({host.url("/feed/imported")}))}));
    const auto target = dir_ / "exported.opml";
    d.library_room().export_opml(d.settings_state().database_path());
    ASSERT_TRUE(window().dialogs().answer_save(std::optional<std::filesystem::path>(target)));
    d.library_room().start_feed_refresh({host.url("/feed/had")}, false);
    ASSERT_EQ(held->bodies.size(), 3u);

    // The quit: the root view goes, then the window with its platform and executor.
    view_->desktop.reset();
    window_.reset();
    std::vector<std::thread> workers;
    for (auto& body : held->bodies)
        workers.emplace_back(std::move(body));
    for (auto& worker : workers)
        worker.join();
    EXPECT_TRUE(std::filesystem::exists(target)) << "the export still finished its file";
    EXPECT_EQ(subscribed_feeds(),
              (std::vector<std::string>{host.url("/feed/had"), host.url("/feed/imported")}))
        << "the import still finished its subscriptions";
}

// The exports of other players, their feeds served by the loopback server under their
// addresses' host names and paths.
TEST_F(OpmlTest, CorpusExportsOfOtherPlayersImportEveryFeedTheyList) {
    FeedHost host;
    Desktop& d = start_listed();
    std::size_t expected_total = 0;
    for (const auto& file : base::testing::corpus_files("opml", 2)) {
        SCOPED_TRACE(file.filename().string());
        std::string text = base::testing::corpus_text(file);
        // "https://host/path" becomes "http://127.0.0.1:{port}/host/path".
        const std::string attribute = "xmlUrl=\"";
        const std::string loopback = "http://127.0.0.1:" + std::to_string(host.port()) + "/";
        for (std::size_t at = text.find(attribute); at != std::string::npos;
             at = text.find(attribute, at + 1)) {
            const std::size_t value = at + attribute.size();
            for (const std::string scheme : {"https://", "http://"}) {
                // Schemes are case-insensitive ("HTTP://" occurs).
                std::string found = text.substr(value, scheme.size());
                for (char& c : found)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (found == scheme) {
                    text.replace(value, scheme.size(), loopback);
                    break;
                }
            }
        }
        auto listed = core::opml::parse(text);
        ASSERT_TRUE(listed) << listed.error().to_string();
        EXPECT_GE(listed->feeds.size(), 60u);
        const std::vector<std::string> had = subscribed_feeds();
        std::size_t already = 0;
        for (const auto& feed : listed->feeds)
            already += std::binary_search(had.begin(), had.end(), feed.feed_url) ? 1 : 0;
        import_file(write(file.filename().string(), text));
        std::string summary =
            fmt::format("Subscriptions: {} added, {} already subscribed, 0 failed.",
                        listed->feeds.size() - already, already);
        if (listed->skipped > 0) {
            summary += fmt::format(" {} duplicate or invalid outlines skipped.", listed->skipped);
        }
        EXPECT_EQ(d.status_lines().notice(), summary);
        expected_total += listed->feeds.size() - already;
        EXPECT_EQ(d.library_lists().subscriptions().size(), expected_total);
    }
    EXPECT_FALSE(d.status_lines().error_line());
}

}  // namespace
}  // namespace quillora::desktop
