// The sentence a person reads when a feed cannot be refreshed: one for each thing that can go
// wrong, chosen by the kind the fetch or the import gives, and the same again after a restart.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "../src/library/library_room.hpp"
#include "../src/root/status_room.hpp"
#include "desktop_fixture.hpp"
#include "harness.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/base/testing/scripted_server.hpp"
#include "quillora/base/testing/small_disk.hpp"
#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {
namespace {

namespace fs = std::filesystem;
using base::testing::Connection;
using base::testing::raw_response;
using base::testing::RawRequest;
using base::testing::ScriptedServer;
using feed::FeedFailure;
using testing::DesktopTest;
using namespace std::chrono_literals;

TEST(FeedFailureText, EachKindHasItsSentence) {
    const struct {
        FeedFailureKind kind;
        std::string_view sentence;
    } cases[] = {
        {FeedFailureKind::Transient, "Couldn't refresh A. Will try again."},
        {FeedFailureKind::NotFound, "Couldn't refresh A. Feed not found (404)."},
        {FeedFailureKind::Gone, "Couldn't refresh A. This feed is no longer available (410)."},
        {FeedFailureKind::NotAFeed,
         "Couldn't refresh A. The address did not return a valid podcast feed."},
        {FeedFailureKind::BadAddress, "Couldn't refresh A. Check the feed address."},
        {FeedFailureKind::TooLarge, "Couldn't refresh A. The feed is larger than 10 MiB."},
        {FeedFailureKind::EncodingRefused,
         "Couldn't refresh A. The feed's text encoding cannot be read."},
        {FeedFailureKind::RedirectLoop,
         "Couldn't refresh A. The feed's address redirects too many times."},
        {FeedFailureKind::BadRedirect,
         "Couldn't refresh A. The feed's address redirects to an address that cannot be used."},
        {FeedFailureKind::DiskFull, "Couldn't refresh A. The disk is full."},
        {FeedFailureKind::LibraryFailed, "Couldn't refresh A. The library could not be updated."},
        {FeedFailureKind::HostNotFound,
         "Couldn't refresh A. The feed's server could not be found."},
        {FeedFailureKind::ConnectionFailed,
         "Couldn't refresh A. The feed's server could not be reached."},
        {FeedFailureKind::Timeout, "Couldn't refresh A. The server did not answer in time."},
        {FeedFailureKind::BrokenAnswer,
         "Couldn't refresh A. The server's answer could not be read."},
        {FeedFailureKind::ServerError, "Couldn't refresh A. The server reported an error."},
        {FeedFailureKind::ShortBody, "Couldn't refresh A. The feed's download broke off."},
        {FeedFailureKind::ReadOnly, "Couldn't refresh A. The library is read-only."},
        // A value no version has written reads as the address to check.
        {static_cast<FeedFailureKind>(200), "Couldn't refresh A. Check the feed address."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(feed_refresh_error_text(c.kind, "A"), c.sentence) << static_cast<int>(c.kind);
    EXPECT_EQ(feed_refresh_error_text(FeedFailureKind::Transient, "  The\n Show \t "),
              "Couldn't refresh The Show. Will try again.");
}

// "Will try again." only where a refresh follows; "Check the feed address." only where the
// address is at fault; everything else says what happened.
TEST(FeedFailureText, TheFetchsKindDecides) {
    using K = FeedFailureKind;
    const struct {
        FeedFailure failure;
        K subscribed;
        K not_subscribed;
    } cases[] = {
        {FeedFailure::BadAddress, K::BadAddress, K::BadAddress},
        {FeedFailure::HostNotFound, K::Transient, K::HostNotFound},
        {FeedFailure::ConnectionFailed, K::Transient, K::ConnectionFailed},
        {FeedFailure::Tls, K::BadAddress, K::BadAddress},
        {FeedFailure::Timeout, K::Transient, K::Timeout},
        {FeedFailure::BrokenAnswer, K::Transient, K::BrokenAnswer},
        {FeedFailure::NotFound, K::NotFound, K::NotFound},
        {FeedFailure::Gone, K::Gone, K::Gone},
        {FeedFailure::ServerError, K::Transient, K::ServerError},
        {FeedFailure::RefusedStatus, K::BadAddress, K::BadAddress},
        {FeedFailure::RedirectLoop, K::RedirectLoop, K::RedirectLoop},
        {FeedFailure::BadRedirect, K::BadRedirect, K::BadRedirect},
        {FeedFailure::TooLarge, K::TooLarge, K::TooLarge},
        {FeedFailure::ShortBody, K::Transient, K::ShortBody},
        {FeedFailure::EncodingRefused, K::EncodingRefused, K::EncodingRefused},
        {FeedFailure::NotAFeed, K::NotAFeed, K::NotAFeed},
        {FeedFailure::DiskFull, K::DiskFull, K::DiskFull},
        {FeedFailure::Other, K::BadAddress, K::BadAddress},
    };
    for (const auto& c : cases) {
        const int failure = static_cast<int>(c.failure);
        EXPECT_EQ(feed_failure_kind(c.failure, true), c.subscribed) << failure;
        EXPECT_EQ(feed_failure_kind(c.failure, false), c.not_subscribed) << failure;
    }
}

TEST(FeedFailureText, AnImportThatFailsIsTheLibrarysFailure) {
    const auto disk_full = std::make_error_code(std::errc::no_space_on_device);
    EXPECT_EQ(import_failure_kind(
                  base::Error("the disk is full").with_os_error(disk_full).context("import feed")),
              FeedFailureKind::DiskFull);
    // As the system reports it.
    EXPECT_EQ(import_failure_kind(base::Error("write").with_os_error(
                  std::error_code(ENOSPC, std::system_category()))),
              FeedFailureKind::DiskFull);
    EXPECT_EQ(import_failure_kind(base::Error("database is locked")),
              FeedFailureKind::LibraryFailed);
    // Words alone decide nothing.
    EXPECT_EQ(import_failure_kind(base::Error("the disk is full")), FeedFailureKind::LibraryFailed);
    EXPECT_EQ(import_failure_kind(
                  base::Error("the library is read-only")
                      .with_os_error(std::make_error_code(std::errc::read_only_file_system))),
              FeedFailureKind::ReadOnly);
}

// A full disk is named by the library's folder, the same words for a refresh and for a download
// into a media folder on the same disk; a media folder on another disk is named itself.
TEST(FeedFailureText, AFullDiskIsNamedByTheFolderOfItsDisk) {
    const fs::path library = fs::temp_directory_path() / "quillora-library";
    const auto sentence = [](const std::string& folder) {
        return "The disk is full: there is no room left on the disk of " + folder +
               ". Free some space on it, then refresh or download again.";
    };
    EXPECT_EQ(disk_full_notice(library, library), sentence(library.string()));
    EXPECT_EQ(disk_full_notice(library, library / "media"), sentence(library.string()));
    // /proc is a file system of its own wherever the tests run.
    EXPECT_EQ(disk_full_notice(library, "/proc/media"), sentence("/proc/media"));
}

TEST(FeedFailureText, StatusIsReadOnlyFromTheFetchersExactWording) {
    const struct {
        const char* text;
        std::optional<std::uint16_t> status;
    } cases[] = {
        {"feed request failed with HTTP status 404", 404},
        {"feed request failed with HTTP status +503", 503},
        {"feed request failed with HTTP status 65535", 65535},
        {"feed request failed with HTTP status 65536", std::nullopt},
        {"feed request failed with HTTP status 404 Not Found", std::nullopt},
        {"feed request failed with HTTP status -404", std::nullopt},
        {"feed request failed with HTTP status +", std::nullopt},
        {"feed request failed with HTTP status ", std::nullopt},
        {"Feed request failed with HTTP status 404", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(feed_error_http_status(c.text), c.status) << c.text;
}

// The window stores the sentence it showed; older versions stored error texts, still read.
TEST(FeedFailureText, StoredTextsAreReadBack) {
    const std::string sentence = "Couldn't refresh Old Title. Will try again.";
    const std::string new_kind = "Couldn't refresh Old Title. The feed is larger than 10 MiB.";
    const struct {
        std::string stored;
        std::string expected;
    } cases[] = {
        {sentence, sentence},
        {new_kind, new_kind},
        {sentence + "\nmore", "Couldn't refresh Show. Check the feed address."},
        {sentence + "\nconnection failed", "Couldn't refresh Show. Will try again."},
        {"fetch feed: feed request failed with HTTP status 404",
         "Couldn't refresh Show. Feed not found (404)."},
        {"fetch feed: feed request failed with HTTP status 503: body",
         "Couldn't refresh Show. Will try again."},
        {"fetch feed: feed request failed with HTTP status 403",
         "Couldn't refresh Show. Check the feed address."},
        {"fetch feed: feed request failed with HTTP status 410",
         "Couldn't refresh Show. This feed is no longer available (410)."},
        {"x: feed request failed with HTTP status 429", "Couldn't refresh Show. Will try again."},
        {"x: feed request failed with HTTP status 408", "Couldn't refresh Show. Will try again."},
        {"x: feed request failed with HTTP status 404 later",
         "Couldn't refresh Show. Check the feed address."},
        {"fetch: connection failed: refused", "Couldn't refresh Show. Will try again."},
        {"fetch: Connection failed: refused", "Couldn't refresh Show. Check the feed address."},
        {"timeout: 30 s", "Couldn't refresh Show. Will try again."},
        {"host not found", "Couldn't refresh Show. Will try again."},
        {"decompression failed", "Couldn't refresh Show. Will try again."},
        {"feed transfer failed", "Couldn't refresh Show. Will try again."},
        {"Couldn't refresh", "Couldn't refresh Show. Check the feed address."},
        // What the fetcher and the feed reader wrote names its kind too.
        {"refresh https://a.example/feed: feed encoding \"UTF-32\" is not supported",
         "Couldn't refresh Show. The feed's text encoding cannot be read."},
        {"feed must be UTF-8: invalid UTF-8 sequence at byte 38",
         "Couldn't refresh Show. The feed's text encoding cannot be read."},
        {"read feed (10 MiB maximum): feed exceeds the 10 MiB maximum",
         "Couldn't refresh Show. The feed is larger than 10 MiB."},
        {"refresh x: the address is a web page, not a podcast feed",
         "Couldn't refresh Show. The address did not return a valid podcast feed."},
        {"download podcast feed: feed redirects more than five times",
         "Couldn't refresh Show. The feed's address redirects too many times."},
        {"import feed: database or disk is full", "Couldn't refresh Show. The disk is full."},
        {"download podcast feed: malformed response: the response head is too large",
         "Couldn't refresh Show. Will try again."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refresh_error_text_for_stored(c.stored, "Show"), c.expected) << c.stored;
    }
}

std::string feed_xml(const std::string& title, int episodes, std::size_t notes_size = 0) {
    std::string xml = "<rss><channel><title>" + title + "</title>";
    const std::string notes(notes_size, 'n');
    for (int i = 0; i < episodes; ++i) {
        const std::string name = title + "-" + std::to_string(i);
        xml += "<item><guid>" + name + "</guid><title>" + name + "</title><description>" + notes +
               name + "</description><enclosure url='/audio/" + std::to_string(i) +
               ".mp3' type='audio/mpeg'/></item>";
    }
    return xml + "</channel></rss>";
}

// /huge: a feed past 10 MiB with no length announced; /loop: a redirect to itself; /utf-7: a feed
// in an encoding that is not read (and not UTF-8 either); /status/{code}: that status; /short: a
// body that breaks off; /bomb: a small gzip body that decompresses far past the cap; /huge-head:
// an 8 MiB header line; /feed/{name}: a feed with many long episodes; /small/{name}: a feed of
// three short episodes; any address with /audio/ in it: 1 MiB of audio.
class FailingFeeds {
  public:
    FailingFeeds()
        : server_([](const RawRequest& request, Connection& c) {
              const std::string& target = request.target;
              if (target == "/huge") {
                  c.send(raw_response(200, {"Content-Type: application/rss+xml"}, ""));
                  c.send(feed_xml("Huge", 1).substr(0, 40));
                  const std::string block(64 * 1024, ' ');
                  for (int i = 0; i < 170 && c.send(block); ++i) {
                  }
              } else if (target == "/loop") {
                  c.send(raw_response(302, {"Location: /loop", "Content-Length: 0"}, ""));
              } else if (target == "/utf-7") {
                  // Bytes that no encoding read here takes for this name.
                  const std::string body = feed_xml("Caf\xE9 +AOk-", 1);
                  c.send(raw_response(200,
                                      {"Content-Type: application/rss+xml; charset=utf-7",
                                       "Content-Length: " + std::to_string(body.size())},
                                      body));
              } else if (target.starts_with("/status/")) {
                  c.send(raw_response(std::stoi(target.substr(8)), {"Content-Length: 0"}, ""));
              } else if (target == "/short") {
                  const std::string body = feed_xml("Short", 2);
                  c.send(raw_response(200,
                                      {"Content-Type: application/rss+xml",
                                       "Content-Length: " + std::to_string(body.size())},
                                      body.substr(0, body.size() / 2)));
              } else if (target == "/bomb") {
                  // Far more once decompressed than a feed may be.
                  c.send(raw_response(200, {"Content-Encoding: gzip"}, bomb()));
              } else if (target == "/huge-head") {
                  const std::string body = feed_xml("Head", 1);
                  c.send("HTTP/1.1 200 OK\r\nX-Padding: " + std::string(8 << 20, 'a') +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
              } else if (target.find("/audio/") != std::string::npos) {
                  // 1 MiB of audio.
                  c.send(raw_response(
                      200,
                      {"Content-Type: audio/mpeg", "Content-Length: " + std::to_string(1 << 20)},
                      std::string(1 << 20, 'a')));
              } else if (target.starts_with("/small/")) {
                  const std::string body = feed_xml(target.substr(7), 3);
                  c.send(raw_response(200,
                                      {"Content-Type: application/rss+xml",
                                       "Content-Length: " + std::to_string(body.size())},
                                      body));
              } else if (target.starts_with("/feed/")) {
                  const std::string body = feed_xml(target.substr(6), 600, 3000);
                  c.send(raw_response(200,
                                      {"Content-Type: application/rss+xml",
                                       "Content-Length: " + std::to_string(body.size())},
                                      body));
              }
          }) {}

    std::string url(std::string_view path) const { return server_.url(path); }

  private:
    static const std::string& bomb() {
        static const std::string bytes =
            base::testing::gzip(feed_xml("Bomb", 1) + std::string(128 << 20, '\0'));
        return bytes;
    }

    ScriptedServer server_;
};

class FeedFailureRefresh : public DesktopTest {
  protected:
    // Polls until the refresh is over and its imports are in; fails the test after 60 s.
    void finish_refresh(Desktop& d) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (d.workers().feed_fetches_in_flight() != 0 || d.workers().feed_import_running() ||
               d.library_room().reload_pending()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the refresh never ended";
            std::this_thread::sleep_for(5ms);
            d.poll_workers();
        }
    }
};

// Every failure of a subscribed show reaches the person in the words of what happened, in the
// status bar and on the show's card, and reads the same after a restart.
TEST_F(FeedFailureRefresh, EachFailureOfAShowSaysWhatHappened) {
    FailingFeeds feeds;
    const struct {
        std::string path;
        std::string title;
        std::string sentence;
    } cases[] = {
        {"/huge", "Huge", "Couldn't refresh Huge. The feed is larger than 10 MiB."},
        {"/loop", "Loop", "Couldn't refresh Loop. The feed's address redirects too many times."},
        {"/utf-7", "Seven", "Couldn't refresh Seven. The feed's text encoding cannot be read."},
        {"/status/403", "Refused", "Couldn't refresh Refused. Check the feed address."},
        {"/status/500", "Failing", "Couldn't refresh Failing. Will try again."},
        {"/bomb", "Bomb", "Couldn't refresh Bomb. The feed is larger than 10 MiB."},
        {"/huge-head", "Head", "Couldn't refresh Head. Will try again."},
    };
    std::map<std::string, std::string> sentences;
    for (const auto& c : cases)
        sentences[add_show(feeds.url(c.path), c.title, 1)] = c.sentence;
    Desktop& d = start();
    d.library_room().refresh_all_feeds();
    finish_refresh(d);

    EXPECT_EQ(d.library_lists().refresh_errors(), sentences);
    ASSERT_TRUE(d.status_lines().error_line());
    for (const auto& c : cases) {
        // Only what the next refresh tries again is a notice; the rest needs the person.
        const bool in_error_line =
            d.status_lines().error_line()->find(c.sentence) != std::string::npos;
        const bool passes = c.sentence.ends_with("Will try again.");
        EXPECT_EQ(in_error_line, !passes) << *d.status_lines().error_line();
    }
    ASSERT_TRUE(d.status_lines().notice());
    EXPECT_TRUE(d.status_lines().notice()->ends_with(". Will try again."))
        << *d.status_lines().notice();
    EXPECT_EQ(d.status_lines().error_line()->find("Check the feed address"),
              d.status_lines().error_line()->rfind("Check the feed address"))
        << "only the refused address is to be checked: " << *d.status_lines().error_line();

    // After a restart the cards read the same from the stored rows: the lists emptied as a
    // library just opened has them, then read again.
    d.library_room().clear_lists();
    ASSERT_TRUE(testing::reload_now(d));
    EXPECT_EQ(d.library_lists().refresh_errors(), sentences);
}

// An address that is not subscribed, or named by sync, is not fetched again: no "Will try
// again." for it.
TEST_F(FeedFailureRefresh, AnAddressNotSubscribedIsNotPromisedAnotherTry) {
    FailingFeeds feeds;
    const std::string refused_url =
        "http://127.0.0.1:" + std::to_string(base::testing::closed_port()) + "/feed.xml";
    const struct {
        std::string url;
        std::string sentence;
    } cases[] = {
        {feeds.url("/status/500"), "Couldn't refresh podcast. The server reported an error."},
        {feeds.url("/short"), "Couldn't refresh podcast. The feed's download broke off."},
        {refused_url, "Couldn't refresh podcast. The feed's server could not be reached."},
        {feeds.url("/huge-head"),
         "Couldn't refresh podcast. The server's answer could not be read."},
        {feeds.url("/bomb"), "Couldn't refresh podcast. The feed is larger than 10 MiB."},
    };
    Desktop& d = start();
    for (const auto& c : cases) {
        // As adding a show by its address starts it.
        d.library_room().start_feed_refresh({c.url}, true);
        finish_refresh(d);
        EXPECT_EQ(d.status_lines().error_line(), c.sentence) << c.url;
        EXPECT_FALSE(d.status_lines().notice()) << *d.status_lines().notice();
    }
    EXPECT_TRUE(d.library_lists().refresh_errors().empty());

    // A show that sync named is fetched again by the next sync: a finished pass names it, and
    // the poll that takes the pass starts its fetch.
    d.status_room().clear_error();
    player::SyncResult pass;
    pass.report.shows_to_fetch.push_back({feeds.url("/status/500"), "Failing"});
    ASSERT_TRUE(
        testing::TestSeam::deliver(d, testing::TestSeam::take_sync_result, std::move(pass)));
    d.poll_workers();
    finish_refresh(d);
    EXPECT_EQ(d.status_lines().notice(), "Couldn't refresh podcast. Will try again.");
    EXPECT_FALSE(d.status_lines().error_line()) << *d.status_lines().error_line();
}

// The library, and its media folder, lie on a small disk of its own (base::testing::SmallDisk).
class FeedFailureOnAFullDisk : public FeedFailureRefresh {
  protected:
    void SetUp() override {
        // Before anything starts a thread. The notice names the disk, and the pictures show it:
        // its folder is named for the test and the build, the same in every run of one build and
        // apart from the folders of other tests and builds running at the same time.
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        disk_dir_ = fs::temp_directory_path() /
                    fmt::format("quillora-desktop-disk-{:08x}-{}",
                                std::hash<std::string>{}(QUILLORA_PICTURE_DIR)&0xffffffffu,
                                test.substr(0, 24));
        fs::create_directories(disk_dir_);
        if (auto disk = base::testing::SmallDisk::mount_at(disk_dir_, 4 << 20, &why_))
            disk_.emplace(std::move(*disk));
        DesktopTest::SetUp();
        if (!disk_) return;
        store_.reset();
        database_ = disk_dir_ / "quillora.sqlite";
        ::setenv("QUILLORA_DB", database_.c_str(), 1);
        ::setenv("QUILLORA_MEDIA_DIR", (disk_dir_ / "media").c_str(), 1);
        auto store = core::Store::open(database_);
        ASSERT_TRUE(store) << store.error().to_string();
        store_.emplace(std::move(*store));
    }
    void TearDown() override {
        DesktopTest::TearDown();
        store_.reset();
        disk_.reset();
        std::error_code ignored;
        fs::remove_all(disk_dir_, ignored);
    }

    void fill(std::size_t leave = 0) const { disk_->fill(leave); }
    void make_room() const { disk_->make_room(); }

    // The words of a full disk, wherever it is met: the disk named by the library's folder.
    std::string disk_full() const {
        return "The disk is full: there is no room left on the disk of " + disk_dir_.string() +
               ". Free some space on it, then refresh or download again.";
    }
    std::vector<std::string> notices_in_view() {
        window().draw();
        std::vector<std::string> texts;
        for (std::size_t i = 0;; ++i) {
            const ui::Element* notice = find("lasting-notice-" + std::to_string(i));
            if (!notice) return texts;
            texts.push_back(notice->text_content());
        }
    }

    fs::path disk_dir_;
    std::optional<base::testing::SmallDisk> disk_;
    std::string why_;
};

// A disk that fills up during a refresh: no show is said to have failed (no card reads "Feed
// error", no line names a show), and the window says once, in its notice, that the disk is full.
// The next refresh after space returns takes the feeds in and the notice goes.
TEST_F(FeedFailureOnAFullDisk, AFullDiskDuringARefreshIsToldOnceAndNoFeedIsMarkedFailed) {
    if (!disk_) GTEST_SKIP() << "no small disk can be mounted here (" << why_ << ")";
    FailingFeeds feeds;
    std::vector<std::string> shows;
    for (const char* name : {"Alpha", "Beta", "Gamma"})
        shows.push_back(add_show(feeds.url(std::string("/small/") + name), name, 1));
    Desktop& d = start();
    d.library_room().open_view(View::Sources, std::nullopt);
    window().draw();
    std::vector<std::string> before;
    for (const std::string& show : shows)
        before.push_back(text_of("source-card-status-" + show));
    fill();
    d.library_room().refresh_all_feeds();
    finish_refresh(d);

    EXPECT_TRUE(d.library_lists().refresh_errors().empty())
        << ::testing::PrintToString(d.library_lists().refresh_errors());
    EXPECT_EQ(d.status_lines().error_line(), std::nullopt) << *d.status_lines().error_line();
    EXPECT_EQ(d.status_lines().lasting_notices(), std::vector<std::string>{disk_full()});
    EXPECT_EQ(notices_in_view(), std::vector<std::string>{disk_full()});
    for (std::size_t i = 0; i < shows.size(); ++i) {
        EXPECT_EQ(text_of("source-card-status-" + shows[i]), before[i]) << shows[i];
        EXPECT_FALSE(find("sidebar-show-error-" + shows[i])) << shows[i];
    }
    EXPECT_FALSE(find("status-error"));
    ASSERT_TRUE(window().paint().save_png(testing::picture_path("full-disk-refresh.png")));

    // The same again: still one notice.
    d.library_room().refresh_all_feeds();
    finish_refresh(d);
    EXPECT_EQ(notices_in_view(), std::vector<std::string>{disk_full()});

    make_room();
    d.library_room().refresh_all_feeds();
    finish_refresh(d);
    EXPECT_EQ(notices_in_view(), std::vector<std::string>{});
    EXPECT_TRUE(d.library_lists().refresh_errors().empty());
    for (std::size_t i = 0; i < shows.size(); ++i) {
        EXPECT_NE(text_of("source-card-status-" + shows[i]), before[i]) << shows[i];
        EXPECT_NE(text_of("source-card-status-" + shows[i]), "Feed error") << shows[i];
    }
    ASSERT_TRUE(window().paint().save_png(testing::picture_path("full-disk-refresh-after.png")));
}

// A download stopped by a full disk says so in the same words, in the notice, and nothing in the
// status bar. Once there is room, the download ends and the notice goes.
TEST_F(FeedFailureOnAFullDisk, ADownloadStoppedByAFullDiskSaysTheDiskIsFull) {
    if (!disk_) GTEST_SKIP() << "no small disk can be mounted here (" << why_ << ")";
    FailingFeeds feeds;
    const std::string show = add_show(feeds.url("/small/Alpha"), "Alpha", 1);
    const auto episodes = store().episodes();
    ASSERT_TRUE(episodes && episodes->size() == 1u);
    const std::string episode = episodes->front().id;
    Desktop& d = start();
    d.library_room().open_view(View::Sources, show);
    d.library_room().select_episode(episode);
    const auto download = [&] {
        d.downloads().download_episode(episode);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!d.workers().downloading_ids().empty() || d.library_room().reload_pending()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the download never ended";
            std::this_thread::sleep_for(5ms);
            d.poll_workers();
        }
    };
    // Without a player in this test, selecting the episode said that audio is unavailable.
    d.status_room().clear_error();
    // Room for the request's own writes into the library, not for the episode, whose part file
    // then takes what is left.
    fill(256 << 10);
    ASSERT_NO_FATAL_FAILURE(download());
    EXPECT_EQ(d.status_lines().lasting_notices(), std::vector<std::string>{disk_full()});
    EXPECT_EQ(notices_in_view(), std::vector<std::string>{disk_full()});
    EXPECT_EQ(d.status_lines().error_line(), std::nullopt) << *d.status_lines().error_line();
    EXPECT_FALSE(find("status-error"));
    ASSERT_TRUE(window().paint().save_png(testing::picture_path("full-disk-download.png")));

    make_room();
    ASSERT_NO_FATAL_FAILURE(download());
    EXPECT_EQ(notices_in_view(), std::vector<std::string>{});
    EXPECT_EQ(d.status_lines().error_line(), std::nullopt) << *d.status_lines().error_line();
    EXPECT_FALSE(find("detail-download-error"));
}

// A library that takes no more writes says that it is read-only, not that it failed.
TEST_F(FeedFailureOnAFullDisk, ALibraryThatTakesNoWritesSaysItIsReadOnly) {
    if (!disk_) GTEST_SKIP() << "no small disk can be mounted here (" << why_ << ")";
    FailingFeeds feeds;
    const std::string show = add_show(feeds.url("/feed/Big"), "Big", 1);
    Desktop& d = start();
    // What opens the library from now on finds its disk mounted read-only; the window's own
    // connection keeps the files it opened before.
    ASSERT_EQ(::mount(disk_dir_.c_str(), disk_dir_.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    ASSERT_EQ(
        ::mount(nullptr, disk_dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    d.library_room().start_feed_refresh({feeds.url("/feed/Big")}, false);
    finish_refresh(d);
    ::umount2(disk_dir_.c_str(), MNT_DETACH);
    const std::string sentence = "Couldn't refresh Big. The library is read-only.";
    ASSERT_TRUE(d.status_lines().error_line());
    EXPECT_NE(d.status_lines().error_line()->find(sentence), std::string::npos)
        << *d.status_lines().error_line();
    EXPECT_EQ(d.library_lists().refresh_errors().at(show), sentence);
}

}  // namespace
}  // namespace quillora::desktop
