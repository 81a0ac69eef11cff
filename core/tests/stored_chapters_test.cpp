// The chapters the library holds already, as the audio thread reads them: the same sources in
// the same order as the episode detail's, but a chapters file that was never fetched is never
// fetched here.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>

#include "quillora/base/testing/http_server.hpp"
#include "quillora/core/store/store.hpp"
#include "support.hpp"

namespace quillora::core {
namespace {

using testing::must;

TEST(StoredChapters, ComeFromTheStoredFeedFileThenTheAudioFileThenTheNotesAndNeverDownload) {
    const testing::TempDir dir;
    const auto path = dir / "library.sqlite";
    Store store = must(Store::open(path));
    auto db = must(sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE));
    must(db.execute(
        "INSERT INTO subscriptions (id, feed_url, title) VALUES ('s', 'https://e.com/f', 'S')"));
    must(db.execute(
        "INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url, "
        "duration_ms, show_notes) VALUES ('e', 's', 'p', 'E', 'https://e.com/a.mp3', 4000000, "
        "'<p>00:00 Intro<br>05:10 News</p>')"));
    const auto starts = [&] {
        std::vector<std::int64_t> found;
        for (const auto& chapter : must(store.stored_chapters("e"))) {
            found.push_back(chapter.start_ms);
        }
        return found;
    };

    std::atomic<int> requests{0};
    const base::testing::HttpServer server([&](httplib::Server& http) {
        http.Get("/c.json", [&](const httplib::Request&, httplib::Response& response) {
            ++requests;
            response.set_content(R"({"chapters":[{"startTime":1,"title":"Feed"}]})",
                                 "application/json");
        });
    });
    // A chapters file named by the feed but never fetched: the notes, and no request.
    must(db.execute("INSERT INTO episode_chapter_links (episode_id, url) VALUES ('e', ?1)",
                    server.url("/c.json")));
    EXPECT_EQ(starts(), (std::vector<std::int64_t>{0, 310'000}));
    EXPECT_EQ(requests.load(), 0);

    // A list read from the audio file wins over the notes.
    must(
        db.execute("INSERT INTO episode_chapters (episode_id, source, origin, chapters_json) "
                   "VALUES ('e', 'file', 'probe', "
                   "'[{\"start_ms\":5,\"title\":\"F\",\"source\":\"file\"}]')"));
    EXPECT_EQ(starts(), (std::vector<std::int64_t>{5}));

    // The stored list of the feed's current file wins over both; one of an older address counts
    // for nothing.
    must(
        db.execute("INSERT INTO episode_chapters (episode_id, source, origin, chapters_json) "
                   "VALUES ('e', 'feed', 'https://old.example/c.json', "
                   "'[{\"start_ms\":7,\"title\":\"Old\",\"source\":\"feed\"}]')"));
    EXPECT_EQ(starts(), (std::vector<std::int64_t>{5}));
    must(db.execute("UPDATE episode_chapters SET origin = ?1 WHERE source = 'feed'",
                    server.url("/c.json")));
    EXPECT_EQ(starts(), (std::vector<std::int64_t>{7}));
    EXPECT_EQ(requests.load(), 0);

    auto unknown = store.stored_chapters("nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "episode not found");
}

}  // namespace
}  // namespace quillora::core
