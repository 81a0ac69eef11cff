// The real application killed outright (SIGKILL) in the middle of a download and of a feed
// refresh: the next start opens the library with everything committed before the kill, the
// download can be taken up again and the refresh done again.

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "quillora/base/testing/http_server.hpp"
#include "quillora/player/testing/audio_files.hpp"
#include "session.hpp"

namespace quillora::desktop::end_to_end {
namespace {

using base::testing::HttpServer;

// A feed titled `title` of `episodes` episodes, newest first, whose audio lies at `audio_path`
// followed by the episode's number.
std::string feed(const std::string& title, int episodes, const std::string& audio_path) {
    std::string xml = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" + title +
                      "</title><description>About " + title + "</description>";
    for (int i = episodes; i >= 1; --i) {
        xml += "<item><guid>" + title + "-" + std::to_string(i) + "</guid><title>" + title + " " +
               std::to_string(i) + "</title><pubDate>" + std::to_string(i) +
               " Jun 2026 08:00:00 GMT</pubDate><enclosure url=\"" + audio_path +
               std::to_string(i) + ".wav\" type=\"audio/wav\"/></item>";
    }
    return xml + "</channel></rss>";
}

// The files of a media folder whose names end with `suffix`.
std::vector<fs::path> files_ending(const fs::path& folder, std::string_view suffix) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().filename().native().ends_with(suffix)) found.push_back(entry->path());
    }
    return found;
}

class EndToEndRecovery : public ::testing::Test {
  protected:
    void SetUp() override {
        player::testing::write_wav(root_ / "tone.wav", 120);
        tone_ = read_text(root_ / "tone.wav");
        ASSERT_FALSE(bus_.address().empty());
        ASSERT_FALSE(display_.name().empty()) << read_text(root_ / "xvfb.log");
    }
    void TearDown() override { release_feed(); }

    void release_feed() {
        {
            std::lock_guard lock(mutex_);
            feed_held_ = false;
        }
        released_.notify_all();
    }

    fs::path root_ = session_root();
    std::string tone_;
    testing::SessionBus bus_;
    XDisplay display_{root_};

    // The audio of the downloads: slow (16 KiB every 100 ms) while `slow_audio_` holds.
    std::atomic<bool> slow_audio_{true};
    std::atomic<std::size_t> audio_bytes_sent_{0};
    std::atomic<int> ranged_requests_{0};
    // The feed of the refreshes: `feed_episodes_` episodes; while `feed_held_`, an answer sends
    // half its body and waits there.
    std::atomic<int> feed_episodes_{2};
    std::atomic<int> held_requests_{0};
    std::mutex mutex_;
    std::condition_variable released_;
    bool feed_held_ = false;

    HttpServer server_{[this](httplib::Server& server) {
        server.Get("/slow.xml", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(feed("Slow Rivers", 2, "/slow/"), "application/rss+xml");
        });
        server.Get(R"(/slow/\d+\.wav)",
                   [this](const httplib::Request& req, httplib::Response& res) {
                       if (req.has_header("Range")) ranged_requests_ += 1;
                       // A validator lets an interrupted download go on from where it stopped.
                       res.set_header("ETag", "\"tone-1\"");
                       res.set_content_provider(
                           tone_.size(), "audio/wav",
                           [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::size_t chunk = length;
                               if (slow_audio_) {
                                   chunk = std::min<std::size_t>(length, 16384);
                                   std::this_thread::sleep_for(100ms);
                               }
                               if (!sink.write(tone_.data() + offset, chunk)) return false;
                               audio_bytes_sent_ += chunk;
                               return true;
                           });
                   });
        server.Get("/tides.xml", [this](const httplib::Request&, httplib::Response& res) {
            const std::string text = feed("Tide Tables", feed_episodes_, "/tides/");
            bool held = false;
            {
                std::lock_guard lock(mutex_);
                held = feed_held_;
            }
            if (!held) {
                res.set_content(text, "application/rss+xml");
                return;
            }
            held_requests_ += 1;
            res.set_chunked_content_provider(
                "application/rss+xml", [this, text](std::size_t offset, httplib::DataSink& sink) {
                    if (offset == 0) return sink.write(text.data(), text.size() / 2);
                    std::unique_lock lock(mutex_);
                    released_.wait_for(lock, kPatience, [this] { return !feed_held_; });
                    return false;  // the connection breaks off mid-feed
                });
        });
        server.Get(R"(/tides/\d+\.wav)", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(4096, '\0'), "audio/wav");
        });
    }};
};

TEST_F(EndToEndRecovery, ADownloadKilledMidwayLeavesTheLibraryWholeAndIsTakenUpAgain) {
    App app(display_, bus_, root_ / "desk");
    const LibraryFile library = app.library();
    const auto count = [&](const std::string& sql) { return library.number(sql); };

    // Adding the show starts the download of its newest episode, which comes slowly; meanwhile
    // the other episode is queued.
    ASSERT_NO_FATAL_FAILURE(app.start());
    app.key("ctrl+shift+a");
    app.type(server_.url("/slow.xml"));
    app.key("Return");
    ASSERT_TRUE(
        app.until([&] { return count("SELECT count(*) FROM episodes") == 2; }, "download-kill-add"))
        << app.log();
    // The show is open once its newest episode's download is asked for.
    ASSERT_TRUE(app.until([&] { return count("SELECT count(*) FROM downloads") == 1; },
                          "download-kill-open"));
    app.keys({"c", "j", "q"});
    ASSERT_TRUE(app.until(
        [&] {
            return library.column(
                       "SELECT e.title FROM queue_entries q JOIN episodes e ON "
                       "e.id = q.episode_id") == std::vector<std::string>{"Slow Rivers 1"};
        },
        "download-kill-queue"));
    ASSERT_TRUE(app.until(
        [&] {
            return audio_bytes_sent_ > 200'000 &&
                   count("SELECT count(*) FROM downloads WHERE status = 'downloading'") == 1;
        },
        "download-kill-midway"))
        << app.log();
    app.picture("download-kill-before");
    app.kill_now();
    EXPECT_FALSE(files_ending(app.media_dir(), ".part").empty()) << "the part file was kept";

    // The next start opens the library: the show, its episodes and the queue are there, and
    // the download cut short is no longer taken for running.
    slow_audio_ = false;
    ASSERT_NO_FATAL_FAILURE(app.start());
    // A person clicks the show once the window lists it.
    ASSERT_TRUE(app.settle("download-kill-restarted"));
    app.picture("download-kill-restarted");
    EXPECT_EQ(library.text("SELECT title FROM subscriptions"), "Slow Rivers");
    EXPECT_EQ(count("SELECT count(*) FROM episodes"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM queue_entries"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM downloads WHERE status = 'downloading'"), 0);

    // Downloading it again finishes the file whole.
    app.click(85, 251);  // the show in the sidebar
    app.key("d");
    ASSERT_TRUE(app.until(
        [&] { return count("SELECT count(*) FROM downloads WHERE status = 'ready'") == 1; },
        "download-kill-again"))
        << app.log();
    EXPECT_GT(ranged_requests_, 0) << "the download went on from where it stopped";
    const std::string path = library.text("SELECT local_path FROM downloads");
    EXPECT_EQ(fs::file_size(path), tone_.size());
    EXPECT_EQ(read_text(path), tone_);
    EXPECT_TRUE(files_ending(app.media_dir(), ".part").empty());
    app.picture("download-kill-downloaded");
    EXPECT_EQ(app.quit(), 0) << app.log();
    EXPECT_EQ(library.text("PRAGMA integrity_check"), "ok");
}

TEST_F(EndToEndRecovery, ARefreshKilledMidwayLeavesTheLibraryWholeAndRunsAgain) {
    App app(display_, bus_, root_ / "desk");
    const LibraryFile library = app.library();
    const auto count = [&](const std::string& sql) { return library.number(sql); };

    ASSERT_NO_FATAL_FAILURE(app.start());
    app.key("ctrl+shift+a");
    app.type(server_.url("/tides.xml"));
    app.key("Return");
    ASSERT_TRUE(
        app.until([&] { return count("SELECT count(*) FROM episodes") == 2; }, "refresh-kill-add"))
        << app.log();
    // The show is open once its newest episode's download is asked for; that episode is
    // selected.
    ASSERT_TRUE(app.until([&] { return count("SELECT count(*) FROM downloads") == 1; },
                          "refresh-kill-open"));
    app.key("m");
    ASSERT_TRUE(app.until(
        [&] { return count("SELECT played FROM episodes WHERE title = 'Tide Tables 2'") == 1; },
        "refresh-kill-played"));

    // The feed has a new episode, but its answer stops halfway; the application dies then.
    {
        std::lock_guard lock(mutex_);
        feed_held_ = true;
    }
    feed_episodes_ = 3;
    app.click(787, 42);  // Refresh feeds, above the open show
    ASSERT_TRUE(app.until([&] { return held_requests_ > 0; }, "refresh-kill-midway")) << app.log();
    app.picture("refresh-kill-before");
    app.kill_now();
    release_feed();

    ASSERT_NO_FATAL_FAILURE(app.start());
    app.picture("refresh-kill-restarted");
    EXPECT_EQ(library.text("SELECT title FROM subscriptions"), "Tide Tables");
    EXPECT_EQ(count("SELECT played FROM episodes WHERE title = 'Tide Tables 2'"), 1);
    // Sources, and its Refresh feeds button.
    app.key("4");
    ASSERT_TRUE(app.settle("refresh-kill-sources"));
    app.click(838, 42);
    ASSERT_TRUE(app.until([&] { return count("SELECT count(*) FROM episodes") == 3; },
                          "refresh-kill-again"))
        << app.log();
    app.picture("refresh-kill-refreshed");
    EXPECT_EQ(app.quit(), 0) << app.log();
    EXPECT_EQ(count("SELECT played FROM episodes WHERE title = 'Tide Tables 2'"), 1);
    EXPECT_EQ(library.text("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace quillora::desktop::end_to_end
