// A first run of the real application as a person goes through it, and the start after it: add a
// show by its address, play an episode, pause, seek, queue two more, download one, mark one
// played, search, quit; the next start finds all of it where it was left.

#include <httplib.h>

#include <algorithm>

#include "quillora/base/testing/http_server.hpp"
#include "quillora/player/testing/audio_files.hpp"
#include "session.hpp"

namespace quillora::desktop::end_to_end {
namespace {

using base::testing::HttpServer;

// The titles of the show's episodes, newest first.
const std::vector<std::string> kEpisodes = {
    "Harbour at dawn", "The lighthouse keeper", "Tides and charts", "Fog horns", "Salt roads",
};

// A feed of the five episodes, each pointing at the same loopback tone file.
std::string coast_feed() {
    std::string xml =
        "<?xml version=\"1.0\"?><rss version=\"2.0\" "
        "xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\"><channel>"
        "<title>Coastal Hours</title><description>Walks along the coast.</description>"
        "<itunes:author>Harbour Radio</itunes:author>";
    for (std::size_t i = 0; i < kEpisodes.size(); ++i) {
        xml += "<item><guid>coast-" + std::to_string(i) + "</guid><title>" + kEpisodes[i] +
               "</title><pubDate>" + std::to_string(20 - i) +
               " Jun 2026 08:00:00 GMT</pubDate><description>Notes of " + kEpisodes[i] +
               ".</description><itunes:duration>10:00</itunes:duration>"
               "<enclosure url=\"/audio/" +
               std::to_string(i) + ".wav\" type=\"audio/wav\" length=\"9600044\"/></item>";
    }
    return xml + "</channel></rss>";
}

class EndToEndFirstRun : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = session_root();
        player::testing::write_wav(root_ / "tone.wav", 600);
        tone_ = read_text(root_ / "tone.wav");
    }

    fs::path root_;
    std::string tone_;
    HttpServer feeds_{[this](httplib::Server& server) {
        server.Get("/coast.xml", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(coast_feed(), "application/rss+xml");
        });
        server.Get(R"(/audio/\d+\.wav)", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(tone_, "audio/wav");
        });
    }};
};

TEST_F(EndToEndFirstRun, EverythingDoneInTheFirstRunIsThereAfterARestart) {
    testing::SessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    XDisplay display(root_);
    ASSERT_FALSE(display.name().empty()) << read_text(root_ / "xvfb.log");
    App app(display, bus, root_ / "desk");
    const LibraryFile library = app.library();
    const auto count = [&](const std::string& sql) { return library.number(sql); };

    ASSERT_NO_FATAL_FAILURE(app.start());
    app.picture("first-run-empty");

    // Add the show by its address: it opens, and its newest episode downloads by itself.
    app.key("ctrl+shift+a");
    app.type(feeds_.url("/coast.xml"));
    app.key("Return");
    ASSERT_TRUE(
        app.until([&] { return count("SELECT count(*) FROM episodes") == 5; }, "first-run-add"))
        << app.log();
    EXPECT_EQ(library.text("SELECT title FROM subscriptions"), "Coastal Hours");
    ASSERT_TRUE(app.until(
        [&] { return count("SELECT count(*) FROM downloads WHERE status = 'ready'") == 1; },
        "first-run-auto-download"))
        << app.log();
    app.key("Escape");
    app.picture("first-run-show");

    // Play the newest episode, pause it, and seek forward 30 s while paused.
    const std::string position_sql =
        "SELECT c.position_ms FROM playback_checkpoints c JOIN episodes e ON e.id = c.episode_id "
        "WHERE e.title = 'Harbour at dawn'";
    app.key("Return");
    ASSERT_TRUE(app.until([&] { return count(position_sql) >= 1500; }, "first-run-play"))
        << app.log();
    app.key("space");
    app.picture("first-run-paused");
    const long long paused_at = count(position_sql);
    app.key("Right");
    ASSERT_TRUE(
        app.until([&] { return count(position_sql) >= paused_at + 29000; }, "first-run-seek"))
        << count(position_sql) << " after pausing at " << paused_at << "\n"
        << app.log();
    const long long kept = count(position_sql);

    // All the show's episodes, not only the current one: queue the next two, download the
    // second of them, mark the one after played.
    app.keys({"c", "j", "q", "j", "q"});
    const std::string queue_sql =
        "SELECT e.title FROM queue_entries q JOIN episodes e ON e.id = q.episode_id "
        "ORDER BY q.position";
    const std::vector<std::string> queued = {"The lighthouse keeper", "Tides and charts"};
    ASSERT_TRUE(app.until([&] { return library.column(queue_sql) == queued; }, "first-run-queue"))
        << ::testing::PrintToString(library.column(queue_sql));
    app.key("d");
    ASSERT_TRUE(app.until(
        [&] { return count("SELECT count(*) FROM downloads WHERE status = 'ready'") == 2; },
        "first-run-download"))
        << app.log();
    app.keys({"j", "m"});
    ASSERT_TRUE(app.until(
        [&] { return count("SELECT played FROM episodes WHERE title = 'Fog horns'") == 1; },
        "first-run-played"));
    app.picture("first-run-library");

    // Search the library.
    app.key("slash");
    app.type("lighthouse");
    app.picture("first-run-search");
    app.key("Escape");

    EXPECT_EQ(app.quit(), 0) << app.log();
    EXPECT_EQ(count(position_sql), kept);

    // The next start finds everything where it was left.
    ASSERT_NO_FATAL_FAILURE(app.start());
    app.picture("first-run-restarted");
    EXPECT_EQ(library.column(queue_sql), queued);
    EXPECT_EQ(count("SELECT played FROM episodes WHERE title = 'Fog horns'"), 1);
    EXPECT_EQ(count(position_sql), kept);
    const auto downloaded =
        library.column("SELECT local_path FROM downloads WHERE status = 'ready'");
    ASSERT_TRUE(downloaded);
    EXPECT_EQ(downloaded->size(), 2u);
    for (const std::string& path : *downloaded) {
        EXPECT_EQ(fs::file_size(path), tone_.size()) << path;
    }
    // The episode opens in Continue and resumes where it was paused, not from its start.
    app.key("Return");
    ASSERT_TRUE(app.until([&] { return count(position_sql) >= kept + 1500; }, "first-run-resume"))
        << count(position_sql) << " after keeping " << kept << "\n"
        << app.log();
    app.key("space");
    // The queue, from the sidebar.
    app.click(60, 102);
    app.picture("first-run-queue");
    EXPECT_EQ(app.quit(), 0) << app.log();
    EXPECT_GE(count(position_sql), kept + 1500);
}

}  // namespace
}  // namespace quillora::desktop::end_to_end
