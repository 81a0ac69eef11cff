// A library on a disk that fills up: the store says that the disk is full, in words and as the
// operating system's condition, instead of SQLite's "disk I/O error".

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "library_support.hpp"
#include "quillora/base/files.hpp"
#include "quillora/base/testing/scripted_server.hpp"
#include "quillora/base/testing/small_disk.hpp"
#include "quillora/core/downloads/downloads.hpp"
#include "quillora/core/store/import_group.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/core/testing/full_disk_layer.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using testing::must;
using testing::TempDir;

using base::testing::SmallDisk;
using testing::FullDiskLayer;

void expect_disk_full(const base::Error& error) {
    EXPECT_NE(error.to_string().find("the disk is full"), std::string::npos) << error.to_string();
    EXPECT_TRUE(base::is_disk_full(error)) << error.to_string();
    EXPECT_EQ(error.os_error(), std::errc::no_space_on_device) << error.to_string();
}

// An import larger than anything left on the disk.
base::Result<std::string> import_big_feed(Store& store) {
    std::vector<feed::FeedEpisode> items;
    for (int i = 0; i < 400; ++i)
        items.push_back(testing::item(std::to_string(i)));
    return store.upsert_feed("https://example.com/feed",
                             testing::document("Too Big", std::move(items)));
}

TEST(FullDisk, TheStoreSaysTheDiskIsFull) {
    TempDir dir;
    const fs::path disk_dir = dir / "disk";
    fs::create_directories(disk_dir);
    std::string why;
    auto disk = SmallDisk::mount_at(disk_dir, 512 * 1024, &why);
    if (!disk) {
        GTEST_SKIP() << "no small disk can be mounted here (" << why
                     << "): see WritesThatMeetAFullDisk";
    }
    const fs::path path = disk_dir / "library.sqlite";
    {
        auto store = must(Store::open(path));
        disk->fill();
        auto imported = import_big_feed(store);
        ASSERT_FALSE(imported.has_value());
        expect_disk_full(imported.error());
    }
    // Opening the library with no byte free: its shared-memory file cannot grow.
    fs::remove(fs::path(path.native() + "-shm"));
    fs::remove(fs::path(path.native() + "-wal"));
    disk->fill();
    auto reopened = Store::open(path);
    ASSERT_FALSE(reopened.has_value());
    expect_disk_full(reopened.error());
}

// The same through a layer whose writes fail as a full disk's do, for machines that mount none.
TEST(FullDisk, WritesThatMeetAFullDisk) {
    TempDir dir;
    const fs::path path = dir / "library.sqlite";
    FullDiskLayer& layer = FullDiskLayer::install();
    {
        auto store = must(Store::open(path));
        layer.fill();
        auto imported = import_big_feed(store);
        layer.empty();
        ASSERT_FALSE(imported.has_value());
        expect_disk_full(imported.error());
    }
    layer.fill();
    auto reopened = Store::open(path);
    layer.empty();
    ASSERT_FALSE(reopened.has_value());
    expect_disk_full(reopened.error());
}

// A download that meets a full disk says so in the same words as the store, and carries the
// condition; what arrived stays in the part file for a resume. With the library on that disk too,
// recording the failure meets it as well, and the condition is still the download's.
TEST(FullDisk, ADownloadThatFillsTheDiskSaysTheDiskIsFull) {
    TempDir dir;
    const fs::path disk_dir = dir / "disk";
    fs::create_directories(disk_dir);
    std::string why;
    auto disk = SmallDisk::mount_at(disk_dir, 1024 * 1024, &why);
    if (!disk) GTEST_SKIP() << "no small disk can be mounted here (" << why << ")";
    const std::string audio(3 * 1024 * 1024, 'a');
    base::testing::ScriptedServer server(
        [&](const base::testing::RawRequest&, base::testing::Connection& c) {
            c.send(base::testing::raw_response(
                200, {fmt::format("Content-Length: {}", audio.size())}, audio));
        });
    for (const bool library_on_the_disk : {false, true}) {
        SCOPED_TRACE(library_on_the_disk ? "library on the full disk" : "library elsewhere");
        const fs::path library = (library_on_the_disk ? disk_dir : dir.path()) /
                                 fmt::format("library-{}.sqlite", library_on_the_disk);
        auto store = must(Store::open(library));
        auto db = testing::side_connection(library);
        testing::exec(db,
                      "INSERT INTO subscriptions (id, feed_url, title) "
                      "VALUES ('show', 'https://feeds.example/show', 'Show')");
        must(db.execute(
            "INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url) "
            "VALUES ('e', 'show', 'e', 'e', ?1)",
            server.url("/e.mp3")));
        const fs::path media = disk_dir / fmt::format("media-{}", library_on_the_disk);
        auto downloaded = run_download(store, media, "e", {});
        ASSERT_FALSE(downloaded.has_value());
        const base::Error& error = downloaded.error();
        EXPECT_TRUE(base::is_disk_full(error)) << error.to_string();
        EXPECT_TRUE(error.to_string().ends_with("the disk is full")) << error.to_string();
        // The episode's row says so in plain words, where it could be written.
        if (!library_on_the_disk) {
            EXPECT_EQ(testing::value(db, "SELECT status || ': ' || error FROM downloads"),
                      "failed: the disk is full");
        }
        EXPECT_EQ(base::mount_point_of(media), disk_dir);
        EXPECT_EQ(base::mount_point_of(media / "not" / "made"), disk_dir);
        // Room again for the next case.
        fs::remove_all(media);
        disk->make_room();
    }
}

// An import of a group that meets the full disk makes SQLite end the group's transaction by
// itself: the group says it lost its imports, its commit refuses to say they were kept, none of
// them is in the library, and the next group goes on as usual.
TEST(FullDisk, AGroupThatSQLiteRollsBackKeepsNoneOfItsImports) {
    TempDir dir;
    const fs::path path = dir / "library.sqlite";
    FullDiskLayer& layer = FullDiskLayer::install();
    auto store = must(Store::open(path));
    ImportGroup group(store, std::chrono::hours(1));
    must(group.open());
    must(store.upsert_feed("https://example.com/a",
                           testing::document("Small", {testing::item("a0"), testing::item("a1")})));
    EXPECT_FALSE(group.lost());
    // More than the connection's page cache holds, so that SQLite writes some of it out before
    // the group commits, and meets the full disk there.
    std::vector<feed::FeedEpisode> items;
    for (int i = 0; i < 1200; ++i) {
        items.push_back(testing::item("b" + std::to_string(i)));
        items.back().show_notes = "<p>" + std::string(16 * 1024, 'n') + "</p>";
    }
    layer.fill();
    auto imported =
        store.upsert_feed("https://example.com/b", testing::document("Too Big", std::move(items)));
    layer.empty();
    ASSERT_FALSE(imported.has_value());
    expect_disk_full(imported.error());
    EXPECT_TRUE(group.lost());
    const auto committed = group.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().to_string(), "the library did not keep the imports");
    EXPECT_FALSE(group.lost());

    must(group.open());
    must(store.upsert_feed("https://example.com/c",
                           testing::document("After", {testing::item("c0")})));
    must(group.commit());
    auto later = must(Store::open(path));
    std::vector<std::string> titles;
    for (const auto& show : must(later.list_subscriptions(SubscriptionOrder::Title)))
        titles.push_back(show.title);
    EXPECT_EQ(titles, std::vector<std::string>{"After"});
}

}  // namespace
}  // namespace quillora::core
