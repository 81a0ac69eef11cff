// A re-import that changes many rows of a show, made by the program's background work, writes
// those rows ahead of the rest of the import in steps that give way to a person's write.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "library_support.hpp"

namespace quillora::core {
namespace {

using testing::must;
using Clock = std::chrono::steady_clock;
using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kShow = "https://example.com/changed";

// The show's items, their titles and enclosure addresses told apart by `version` (a feed whose
// addresses carry a changing tracking prefix).
std::vector<feed::FeedEpisode> show_items(int count, const std::string& version) {
    std::vector<feed::FeedEpisode> items;
    for (int i = 0; i < count; ++i) {
        auto item = testing::item("c" + std::to_string(i));
        item.title += " " + version;
        item.enclosure_url = "https://track.example.com/" + version + "/c" + std::to_string(i);
        items.push_back(std::move(item));
    }
    return items;
}

// While a refresh's import changes every row of a large show, a person marks episodes played on
// a connection of their own, one after another. Some of the marks are stored while part of the
// rows are written and the rest are not (in one transaction, no reader could ever see that), and
// the import still ends whole: every row as the feed has it, each changed row named once, the
// feed's validators stored, search finding the new titles and none of the old.
TEST(ChangedImportSteps, APersonsWritesGoInWhileTheRowsAreWrittenAndTheImportEndsWhole) {
    constexpr int kRows = 3000;
    testing::Library library;
    must(library.store().upsert_feed("https://example.com/p",
                                     testing::document("P", show_items(40, "p"))));
    const std::string show =
        must(library.store().upsert_feed(kShow, testing::document("C", show_items(kRows, "v1"))));
    must(library.store().write_search_index());
    std::vector<std::string> ids;
    for (const auto& row : library.rows("SELECT e.id FROM episodes e JOIN subscriptions s "
                                        "ON s.id = e.subscription_id WHERE s.title = 'P'"))
        ids.push_back(row[0]);

    std::atomic<bool> started = false;
    std::atomic<bool> done = false;
    std::optional<base::Error> failure;
    FeedImportChanges changes;
    std::thread refresh([&] {
        const BackgroundWork work;
        auto store = must(Store::open_existing(library.path()));
        started = true;
        auto imported =
            store.upsert_refreshed_feed(kShow, testing::document("C", show_items(kRows, "v2")),
                                        show, &changes, FeedValidators{"\"v2\"", std::nullopt});
        if (!imported) failure = imported.error();
        if (auto written = store.write_search_index(); !written) failure = written.error();
        done = true;
    });
    while (!started)
        std::this_thread::yield();
    const auto changed_rows = [&] {
        return std::stoi(*library.value("SELECT count(*) FROM episodes WHERE title LIKE '% v2'"));
    };
    Clock::duration longest{};
    bool part_way = false;
    std::size_t written = 0;
    for (; written < ids.size() && !done; ++written) {
        const auto asked = Clock::now();
        const auto marked = library.store().set_played(ids[written], true);
        longest = std::max(longest, Clock::now() - asked);
        ASSERT_TRUE(marked) << marked.error().to_string();
        const int rows = changed_rows();
        if (rows > 0 && rows < kRows) part_way = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    refresh.join();
    ASSERT_FALSE(failure) << failure->to_string();
    EXPECT_TRUE(part_way) << "no write went in while the rows were written";
    // A bound for slow builds, not a timing figure.
    EXPECT_LT(longest, std::chrono::seconds(1));
    EXPECT_EQ(library.value("SELECT count(*) FROM episodes WHERE played = 1"),
              std::to_string(written));

    EXPECT_EQ(changed_rows(), kRows);
    EXPECT_EQ(library.value("SELECT count(*) FROM episodes WHERE enclosure_url LIKE '%/v2/%'"),
              std::to_string(kRows));
    std::vector<std::string> named = changes.changed_episode_ids;
    std::sort(named.begin(), named.end());
    EXPECT_EQ(std::unique(named.begin(), named.end()), named.end());
    EXPECT_EQ(named.size(), static_cast<std::size_t>(kRows));
    EXPECT_TRUE(changes.added_episode_ids.empty());
    EXPECT_EQ(
        library.value("SELECT etag FROM feed_refresh_state WHERE subscription_id = '" + show + "'"),
        "\"v2\"");
    EXPECT_EQ(must(library.store().search_library("v2", 5000)).size(),
              static_cast<std::size_t>(kRows));
    EXPECT_TRUE(must(library.store().search_library("v1", 5000)).empty());
}

// An import whose own transaction fails after its rows were written ahead keeps those rows (each
// as the feed has it) and the show's old validators and digest, so that the next refresh reads
// the feed again; that import then ends right. On a person's connection nothing is written ahead,
// and the failure leaves nothing of the import.
TEST(ChangedImportSteps, AnImportCutOffPartWayIsImportedAgainWholeByTheNextRefresh) {
    constexpr int kRows = 600;
    struct Case {
        const char* name;
        bool background;
        // Rows of the new version the failed import leaves.
        int kept;
    };
    for (const Case& c : {Case{"background work", true, kRows}, Case{"a person's", false, 0}}) {
        SCOPED_TRACE(c.name);
        testing::Library library;
        const std::string show = must(library.store().upsert_refreshed_feed(
                                          kShow, testing::document("C", show_items(kRows, "v1")),
                                          must(library.store().subscribe(kShow, "C")), nullptr,
                                          FeedValidators{"\"v1\"", std::nullopt, "digest-v1"}))
                                     .subscription_id;
        const auto stamp = [&] {
            return library.rows(
                "SELECT etag, body_digest, error IS NULL FROM feed_refresh_state "
                "WHERE subscription_id = '" +
                show + "'");
        };
        const auto stamp_before = stamp();
        const auto new_rows = [&] {
            return std::stoi(
                *library.value("SELECT count(*) FROM episodes WHERE title LIKE '% v2' "
                               "AND enclosure_url LIKE '%/v2/%'"));
        };
        must(library.db().execute_batch(
            "CREATE TRIGGER refuse_stamp BEFORE UPDATE ON feed_refresh_state "
            "BEGIN SELECT RAISE(ABORT, 'the stamp was refused'); END;"));

        const auto refresh = [&](Store& store) {
            return store.upsert_refreshed_feed(
                kShow, testing::document("C", show_items(kRows, "v2")), show, nullptr,
                FeedValidators{"\"v2\"", std::nullopt, "digest-v2"});
        };
        const auto import_once = [&] {
            std::optional<Result<RefreshImport>> imported;
            if (!c.background) {
                imported.emplace(refresh(library.store()));
                return std::move(*imported);
            }
            std::thread worker([&] {
                const BackgroundWork work;
                auto store = must(Store::open_existing(library.path()));
                imported.emplace(refresh(store));
            });
            worker.join();
            return std::move(*imported);
        };
        const auto failed = import_once();
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().to_string().find("the stamp was refused"), std::string::npos)
            << failed.error().to_string();
        EXPECT_EQ(new_rows(), c.kept);
        EXPECT_EQ(library.count("episodes"), kRows);
        EXPECT_EQ(stamp(), stamp_before);

        must(library.db().execute_batch("DROP TRIGGER refuse_stamp"));
        const auto imported = import_once();
        ASSERT_TRUE(imported) << imported.error().to_string();
        EXPECT_EQ(new_rows(), kRows);
        EXPECT_EQ(library.count("episodes"), kRows);
        EXPECT_EQ(stamp(), (Rows{{"\"v2\"", "digest-v2", "1"}}));
    }
}

}  // namespace
}  // namespace quillora::core
