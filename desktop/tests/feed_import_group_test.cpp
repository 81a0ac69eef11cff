// The import worker commits a refresh's imports a few shows at a time. When an import of a group
// meets a full disk, SQLite ends the group's transaction by itself and takes every import of the
// group with it: each of them is reported as failed, also where a later import of the batch goes
// on in a transaction of its own and is kept. An import that fails partway otherwise leaves
// nothing of itself, and the others of its group are kept.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quillora/base/channel.hpp"
#include "quillora/base/testing/helpers.hpp"
#include "quillora/core/library_search/library_search.hpp"
#include "quillora/core/sqlite/sqlite.hpp"
#include "quillora/core/store/import_group.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/core/testing/full_disk_layer.hpp"
#include "quillora/desktop/feed_import.hpp"

namespace quillora::desktop {
namespace {

namespace fs = std::filesystem;
using base::testing::must;
using base::testing::TempDir;
using core::testing::FullDiskLayer;

feed::FeedEpisode item(const std::string& id, std::string notes = "") {
    feed::FeedEpisode episode;
    episode.publisher_id = id;
    episode.title = "Episode " + id;
    episode.enclosure_url = "https://cdn.example.com/" + id + ".mp3";
    episode.show_notes = notes.empty() ? "<p>Notes of " + id + "</p>" : std::move(notes);
    return episode;
}

feed::FeedDocument document(const std::string& title, std::vector<feed::FeedEpisode> episodes) {
    feed::FeedDocument doc;
    doc.title = title;
    doc.episodes = std::move(episodes);
    return doc;
}

std::string url_of(const std::string& name) {
    return "https://feeds.example.com/" + name;
}

TEST(FeedImportGroup, AGroupSQLiteRollsBackReportsEveryImportItHeldAsFailed) {
    FullDiskLayer& layer = FullDiskLayer::install();
    TempDir dir;
    const fs::path database = dir / "quillora.sqlite";
    auto store = must(core::Store::open(database));
    std::map<std::string, std::string> shows;
    for (const std::string name : {"a", "b", "d"}) {
        shows[name] = must(store.upsert_feed(url_of(name), document(name, {item(name + "0")})));
    }

    // Two shows with a new episode each, a new show larger than the page cache, whose pages meet
    // the full disk when SQLite writes them out before the commit, and another show after it.
    constexpr std::string_view kMarker = "the-disk-fills-here";
    std::vector<FeedImport> batch;
    const auto refreshed = [&](const std::string& name) {
        FeedImport import;
        import.feed_url = url_of(name);
        import.document = document(name, {item(name + "0"), item(name + "1")});
        import.expected_id = shows.at(name);
        import.known = true;
        return import;
    };
    batch.push_back(refreshed("a"));
    batch.push_back(refreshed("b"));
    FeedImport big;
    big.feed_url = url_of("big");
    for (int i = 0; i < 1200; ++i) {
        big.document.episodes.push_back(
            item("big" + std::to_string(i),
                 "<p>" + std::string(kMarker) + std::string(16 * 1024, 'n') + "</p>"));
    }
    big.document.title = "Big";
    batch.push_back(std::move(big));
    batch.push_back(refreshed("d"));

    auto [sender, receiver] = base::channel<FeedImported>();
    layer.fill_at(std::string(kMarker));
    import_feeds(sender, database, batch, false);
    layer.empty();

    std::map<std::string, FeedImported> results;
    while (auto done = receiver.try_recv())
        results.emplace(done->feed_url, std::move(*done));
    ASSERT_EQ(results.size(), 4u);
    for (const std::string name : {"a", "b", "big"}) {
        SCOPED_TRACE(name);
        const FeedImported& done = results.at(url_of(name));
        ASSERT_FALSE(done.imported);
        EXPECT_NE(done.imported.error().to_string().find("the disk is full"), std::string::npos)
            << done.imported.error().to_string();
        EXPECT_TRUE(done.changes.added_episode_ids.empty());
    }
    const FeedImported& kept = results.at(url_of("d"));
    ASSERT_TRUE(kept.imported) << kept.imported.error().to_string();
    EXPECT_EQ(kept.changes.added_episode_ids.size(), 1u);

    // What the library holds agrees: the show after the lost group has its new episode, the
    // others have none, and the big show is not there.
    const auto listing = must(store.episode_listing());
    const auto episodes_of = [&](const std::string& name) {
        return std::count_if(listing.begin(), listing.end(), [&](const auto& episode) {
            return episode.subscription_id == shows.at(name);
        });
    };
    EXPECT_EQ(episodes_of("a"), 1);
    EXPECT_EQ(episodes_of("b"), 1);
    EXPECT_EQ(episodes_of("d"), 2);
    EXPECT_EQ(must(store.list_subscriptions(core::SubscriptionOrder::Title)).size(), 3u);
}

// A new show whose third episode breaks a rule of the library (a negative duration) fails after
// its show row and first episodes were written, between two refreshed shows of the same group:
// it is reported with SQLite's error and leaves nothing, and the shows around it are imported
// and reported as if it had not been there.
TEST(FeedImportGroup, AnImportThatFailsPartwayLeavesNothingAndTheOthersOfItsGroupAreKept) {
    TempDir dir;
    const fs::path database = dir / "quillora.sqlite";
    auto store = must(core::Store::open(database));
    std::map<std::string, std::string> shows;
    for (const std::string name : {"a", "b"}) {
        shows[name] = must(store.upsert_feed(url_of(name), document(name, {item(name + "0")})));
    }
    const auto refreshed = [&](const std::string& name) {
        FeedImport import;
        import.feed_url = url_of(name);
        import.document = document(name, {item(name + "0"), item(name + "1")});
        import.expected_id = shows.at(name);
        import.known = true;
        return import;
    };
    std::vector<FeedImport> batch;
    batch.push_back(refreshed("a"));
    FeedImport broken;
    broken.feed_url = url_of("broken");
    broken.document = document("Broken", {item("x0"), item("x1"), item("x2"), item("x3")});
    broken.document.episodes[2].duration_ms = -5;
    batch.push_back(std::move(broken));
    batch.push_back(refreshed("b"));

    auto [sender, receiver] = base::channel<FeedImported>();
    import_feeds(sender, database, batch, false);

    std::map<std::string, FeedImported> results;
    while (auto done = receiver.try_recv())
        results.emplace(done->feed_url, std::move(*done));
    ASSERT_EQ(results.size(), 3u);
    const FeedImported& failed = results.at(url_of("broken"));
    ASSERT_FALSE(failed.imported);
    EXPECT_NE(failed.imported.error().to_string().find("CHECK constraint failed"),
              std::string::npos)
        << failed.imported.error().to_string();
    EXPECT_TRUE(failed.changes.added_episode_ids.empty());
    for (const std::string name : {"a", "b"}) {
        SCOPED_TRACE(name);
        const FeedImported& done = results.at(url_of(name));
        ASSERT_TRUE(done.imported) << done.imported.error().to_string();
        EXPECT_EQ(done.imported->subscription_id, shows.at(name));
        EXPECT_EQ(done.changes.added_episode_ids.size(), 1u);
    }
    EXPECT_TRUE(results.at(url_of("b")).last_of_batch);

    const auto listing = must(store.episode_listing());
    const auto episodes_of = [&](const std::string& name) {
        return std::count_if(listing.begin(), listing.end(), [&](const auto& episode) {
            return episode.subscription_id == shows.at(name);
        });
    };
    EXPECT_EQ(episodes_of("a"), 2);
    EXPECT_EQ(episodes_of("b"), 2);
    EXPECT_EQ(listing.size(), 4u) << "the failed show left episodes";
    EXPECT_EQ(must(store.list_subscriptions(core::SubscriptionOrder::Title)).size(), 2u);
}

// A show of a group's worth of episodes or more is imported on its own, once the group has
// committed the imports before it: a full disk in its import loses that import alone.
TEST(FeedImportGroup, AShowOfAGroupsWorthOfEpisodesIsImportedOnItsOwn) {
    FullDiskLayer& layer = FullDiskLayer::install();
    TempDir dir;
    const fs::path database = dir / "quillora.sqlite";
    auto store = must(core::Store::open(database));
    const std::string shown = must(store.upsert_feed(url_of("a"), document("a", {item("a0")})));

    constexpr std::string_view kMarker = "the-disk-fills-here";
    std::vector<FeedImport> batch;
    FeedImport refreshed;
    refreshed.feed_url = url_of("a");
    refreshed.document = document("a", {item("a0"), item("a1")});
    refreshed.expected_id = shown;
    refreshed.known = true;
    batch.push_back(std::move(refreshed));
    FeedImport big;
    big.feed_url = url_of("big");
    for (std::size_t i = 0; i < core::ImportGroup::kEpisodes; ++i)
        big.document.episodes.push_back(
            item("big" + std::to_string(i), "<p>" + std::string(kMarker) + "</p>"));
    big.document.title = "Big";
    batch.push_back(std::move(big));

    auto [sender, receiver] = base::channel<FeedImported>();
    layer.fill_at(std::string(kMarker));
    import_feeds(sender, database, batch, false);
    layer.empty();

    std::map<std::string, FeedImported> results;
    while (auto done = receiver.try_recv())
        results.emplace(done->feed_url, std::move(*done));
    ASSERT_EQ(results.size(), 2u);
    const FeedImported& kept = results.at(url_of("a"));
    ASSERT_TRUE(kept.imported) << kept.imported.error().to_string();
    EXPECT_EQ(kept.changes.added_episode_ids.size(), 1u);
    const FeedImported& lost = results.at(url_of("big"));
    ASSERT_FALSE(lost.imported);
    EXPECT_NE(lost.imported.error().to_string().find("the disk is full"), std::string::npos)
        << lost.imported.error().to_string();
    EXPECT_EQ(must(store.episode_listing()).size(), 2u);
    EXPECT_EQ(must(store.list_subscriptions(core::SubscriptionOrder::Title)).size(), 1u);
}

// A refresh of new shows beside a person who marks an episode played again and again, so that the
// groups commit between imports for the person's writes: the new rows go into the search index
// a step at a time within the groups, so that no committed state leaves a group's worth of them
// waiting for one write of the index (which held the lock for 40-60 ms in one piece). A reader
// on a connection of its own watches what every commit leaves. Every show and every person's
// write is kept, search finds the last show's rows, and the indexes check sound.
TEST(FeedImportGroup, NewShowsGoIntoTheSearchIndexInStepsWhileAPersonWrites) {
    constexpr int kShows = 14;
    constexpr int kEpisodesOfShow = 200;
    TempDir dir;
    const fs::path database = dir / "quillora.sqlite";
    auto store = must(core::Store::open(database));
    must(store.upsert_feed(url_of("person"), document("Person", {item("person0")})));
    must(store.write_search_index());
    const std::string episode = must(store.episode_listing()).front().id;

    std::vector<FeedImport> batch;
    for (int show = 0; show < kShows; ++show) {
        const std::string name = "show" + std::to_string(show);
        std::vector<feed::FeedEpisode> items;
        for (int i = 0; i < kEpisodesOfShow; ++i)
            items.push_back(item(name + "-" + std::to_string(i),
                                 "<p>Notes of " + name + " marker" + std::to_string(show) +
                                     " and words about episode " + std::to_string(i) + "</p>"));
        FeedImport import;
        import.feed_url = url_of(name);
        import.document = document(name, std::move(items));
        batch.push_back(std::move(import));
    }

    std::atomic<bool> done = false;
    std::atomic<int> refused = 0;
    std::atomic<int> written = 0;
    std::thread person([&] {
        auto own = must(core::Store::open_existing(database));
        for (bool played = true; !done; played = !played) {
            if (own.set_played(episode, played)) {
                ++written;
            } else {
                ++refused;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::atomic<std::int64_t> most_waiting = 0;
    std::thread reader([&] {
        auto db = must(core::sqlite::Connection::open(database.native(), SQLITE_OPEN_READONLY));
        while (!done) {
            auto waiting =
                must(db.prepare("SELECT (SELECT coalesce(max(rowid), 0) FROM episodes) - "
                                "(SELECT last_rowid FROM episode_search_mark)"));
            if (must(waiting.step()))
                most_waiting = std::max(most_waiting.load(), must(waiting.get<std::int64_t>(0)));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    auto [sender, receiver] = base::channel<FeedImported>();
    std::thread refresh([&, &sender = sender] {
        const core::BackgroundWork work;
        import_feeds(sender, database, batch, false);
        done = true;
    });
    refresh.join();
    person.join();
    reader.join();

    std::size_t imported = 0;
    while (auto result = receiver.try_recv()) {
        ASSERT_TRUE(result->imported) << result->imported.error().to_string();
        ++imported;
    }
    EXPECT_EQ(imported, static_cast<std::size_t>(kShows));
    EXPECT_EQ(refused, 0);
    EXPECT_GT(written, 0);
    EXPECT_LT(most_waiting, core::ImportGroup::kIndexStep)
        << "a commit left the new rows of several shows for one index write";
    EXPECT_EQ(must(store.episode_listing()).size(),
              static_cast<std::size_t>(kShows * kEpisodesOfShow + 1));
    EXPECT_EQ(must(store.search_library("marker" + std::to_string(kShows - 1), 1000)).size(),
              static_cast<std::size_t>(kEpisodesOfShow));
    auto check = must(core::sqlite::Connection::open(database.native(), SQLITE_OPEN_READWRITE));
    must(core::register_search_functions(check));
    for (const char* index : {"episode_search", "episode_title_search"}) {
        must(check.execute(std::string("INSERT INTO ") + index + " (" + index +
                           ", rank) VALUES ('integrity-check', 0)"));
    }
}

}  // namespace
}  // namespace quillora::desktop
