#include "quillora/core/store/import_group.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "library_support.hpp"

namespace quillora::core {
namespace {

using testing::must;

std::vector<feed::FeedEpisode> episodes(const std::string& show, int count) {
    std::vector<feed::FeedEpisode> items;
    for (int i = 0; i < count; ++i)
        items.push_back(testing::item(show + std::to_string(i)));
    return items;
}

// The imports of a group reach the library together, when the group commits.
TEST(ImportGroup, ItsImportsReachTheLibraryTogetherWhenItCommits) {
    testing::Library library;
    ImportGroup group(library.store());
    must(group.open());
    must(library.store().upsert_feed("https://example.com/a",
                                     testing::document("A", episodes("a", 3))));
    must(library.store().upsert_feed("https://example.com/b",
                                     testing::document("B", episodes("b", 2))));
    EXPECT_EQ(library.count("episodes"), 0);
    must(group.commit());
    EXPECT_FALSE(library.store().in_transaction());
    EXPECT_EQ(library.count("subscriptions"), 2);
    EXPECT_EQ(library.count("episodes"), 5);
    // Committing a group that is not open does nothing.
    must(group.commit());
}

// A group is due once it holds its share of episodes, once it has been open its longest, and as
// soon as another writer of the process waits for the lock it holds, which then gets it once the
// group commits.
TEST(ImportGroup, IsDueAtItsEpisodesItsLongestOrOnceAnotherWriterWaits) {
    testing::Library library;
    ImportGroup group(library.store(), std::chrono::hours(1));
    EXPECT_TRUE(group.due());
    must(group.open());
    group.add(ImportGroup::kEpisodes - 1);
    EXPECT_FALSE(group.due());
    group.add(1);
    EXPECT_TRUE(group.due());
    must(group.commit());

    ImportGroup brief(library.store(), std::chrono::milliseconds(0));
    must(brief.open());
    EXPECT_TRUE(brief.due());
    must(brief.commit());

    must(group.open());
    EXPECT_FALSE(group.due());
    auto other = must(Store::open(library.path()));
    std::thread writer([&] { must(other.subscribe("https://example.com/b", "Waited")); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (!group.due() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(group.due()) << "the waiting writer was not seen";
    must(group.commit());
    writer.join();
    EXPECT_EQ(library.value("SELECT title FROM subscriptions"), "Waited");
}

}  // namespace
}  // namespace quillora::core
