// Moving over from another player: its OPML export imported through the file dialog, every feed
// refreshed, and one show unsubscribed, on the real application. The export's feed addresses are
// pointed at a loopback server that answers each with a feed titled as the export names it.

#include <httplib.h>

#include <atomic>
#include <map>
#include <regex>
#include <set>

#include "quillora/base/testing/corpus.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "session.hpp"

namespace quillora::desktop::end_to_end {
namespace {

using base::testing::HttpServer;

// One show of the export: its title as the export gives it (XML-escaped) and its feed address.
struct Outline {
    std::string title;
    std::string feed_url;
};

class EndToEndCorpusImport : public ::testing::Test {
  protected:
    // The export with every feed address replaced by /feeds/<n> on the loopback server, where n
    // counts the distinct addresses; the shows in that order. Only the first `kShows` shows are
    // kept, so that the session stays short on a small machine.
    static constexpr std::size_t kShows = 24;
    std::string loopback_export(const std::string& text) {
        const std::regex outline(R"(<outline\b[^>]*>)");
        const std::regex title(R"re(\btext="([^"]*)")re");
        const std::regex address(R"re(\bxmlUrl="([^"]*)")re");
        std::map<std::string, std::size_t> seen;
        std::string rewritten;
        auto from = text.cbegin();
        for (std::sregex_iterator it(text.begin(), text.end(), outline), end; it != end; ++it) {
            std::string element = it->str();
            std::smatch url;
            if (std::regex_search(element, url, address)) {
                const std::string original = url[1];
                auto [entry, added] = seen.emplace(original, shows_.size());
                if (entry->second >= kShows) {
                    element.clear();
                } else if (added) {
                    std::smatch named;
                    shows_.push_back({std::regex_search(element, named, title)
                                          ? std::string(named[1])
                                          : "Show " + std::to_string(shows_.size()),
                                      original});
                }
                if (!element.empty()) {
                    element = std::string(url.prefix()) + "xmlUrl=\"" +
                              server_.url("/feeds/" + std::to_string(entry->second)) + "\"" +
                              std::string(url.suffix());
                }
            }
            rewritten.append(from, (*it)[0].first);
            rewritten += element;
            from = (*it)[0].second;
        }
        rewritten.append(from, text.cend());
        return rewritten;
    }

    // The feed of show `n`: two episodes, three once the feeds have moved on.
    std::string show_feed(std::size_t n) const {
        const int episodes = moved_on_ ? 3 : 2;
        std::string xml = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" +
                          shows_.at(n).title + "</title>";
        for (int i = episodes; i >= 1; --i) {
            const std::string id = std::to_string(n) + "-" + std::to_string(i);
            xml += "<item><guid>" + id + "</guid><title>Episode " + std::to_string(i) +
                   "</title><pubDate>" + std::to_string(i) +
                   " Jun 2026 08:00:00 GMT</pubDate><enclosure url=\"/audio/" + id +
                   ".mp3\" type=\"audio/mpeg\"/></item>";
        }
        return xml + "</channel></rss>";
    }

    std::vector<Outline> shows_;
    std::atomic<bool> moved_on_{false};
    HttpServer server_{[this](httplib::Server& server) {
        server.Get(R"(/feeds/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            const std::size_t n = std::stoul(req.matches[1]);
            if (n >= shows_.size()) {
                res.status = 404;
                return;
            }
            res.set_content(show_feed(n), "application/rss+xml");
        });
    }};
};

TEST_F(EndToEndCorpusImport, AnotherPlayersExportIsImportedRefreshedAndOneShowUnsubscribed) {
    const fs::path root = session_root();
    const fs::path opml = root / "pocketcasts.opml";
    std::ofstream(opml, std::ios::binary)
        << loopback_export(base::testing::corpus_text("opml/pocketcasts-ianbarton.opml"));
    ASSERT_EQ(shows_.size(), kShows);
    const auto all = static_cast<long long>(shows_.size());

    testing::SessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    XDisplay display(root);
    ASSERT_FALSE(display.name().empty()) << read_text(root / "xvfb.log");
    App app(display, bus, root / "desk");
    const LibraryFile library = app.library();
    const auto count = [&](const std::string& sql) { return library.number(sql); };
    ASSERT_NO_FATAL_FAILURE(app.start());

    // Import: the file dialog takes the file's path typed into its name field.
    app.key("ctrl+shift+i");
    Ran dialog;
    ASSERT_TRUE(app.until(
        [&] {
            dialog = app.xdotool({"search", "--onlyvisible", "--name", "Import subscriptions"});
            return dialog.status == 0;
        },
        "import-dialog"));
    const std::string dialog_window = dialog.out.substr(0, dialog.out.find('\n'));
    ASSERT_EQ(app.xdotool({"windowfocus", "--sync", dialog_window}).status, 0);
    ASSERT_EQ(app.xdotool({"type", "--delay", "20", opml.string()}).status, 0);
    ASSERT_EQ(app.xdotool({"key", "Return"}).status, 0);
    ASSERT_TRUE(app.until([&] { return count("SELECT count(*) FROM subscriptions") == all; },
                          "import", std::chrono::seconds(90)))
        << count("SELECT count(*) FROM subscriptions") << " of " << all << "\n"
        << app.log();
    ASSERT_TRUE(app.until([&] { return count("SELECT count(*) FROM episodes") == 2 * all; },
                          "import-episodes"));
    const auto listed = library.column("SELECT title FROM subscriptions");
    ASSERT_TRUE(listed);
    const std::set<std::string> titles(listed->begin(), listed->end());
    EXPECT_TRUE(titles.contains("Revolutions"));
    EXPECT_TRUE(titles.contains("Gav & Dave's Tech Podcast"));
    app.picture("import-imported");

    // Refresh all: every show gets the episode its feed has gained.
    moved_on_ = true;
    app.key("4");
    ASSERT_TRUE(app.settle("import-sources"));
    app.click(838, 42);  // Sources' Refresh feeds
    ASSERT_TRUE(app.until([&] { return count("SELECT count(*) FROM episodes") == 3 * all; },
                          "import-refresh", std::chrono::seconds(90)))
        << count("SELECT count(*) FROM episodes") << " episodes\n"
        << app.log();
    // The new episodes are current, unplayed, beside the ones before them.
    EXPECT_EQ(count("SELECT count(*) FROM episodes WHERE title = 'Episode 3' AND current = 1 "
                    "AND played = 0"),
              all);
    app.picture("import-refreshed");

    // Unsubscribe the first show of the grid: its card's remove button, pressed twice.
    app.click(399, 294);
    app.click(399, 294);
    ASSERT_TRUE(app.until([&] { return count("SELECT count(*) FROM subscriptions") == all - 1; },
                          "unsubscribe"));
    EXPECT_EQ(count("SELECT count(*) FROM episodes"), 3 * (all - 1));
    app.picture("import-unsubscribed");
    EXPECT_EQ(app.quit(), 0) << app.log();
    EXPECT_EQ(count("SELECT count(*) FROM subscriptions"), all - 1);
}

}  // namespace
}  // namespace quillora::desktop::end_to_end
