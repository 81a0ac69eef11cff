// Opening a library the registry lists, as switching to it, refreshing it, downloading into it
// or syncing it does: nothing is created on the way, and a missing library is named with its
// path.

#include "quillora/core/libraries/open_library.hpp"

#include <gtest/gtest.h>

#include "library_support.hpp"
#include "quillora/base/channel.hpp"
#include "quillora/core/downloads/downloads.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using testing::must;
using testing::TempDir;

LibraryEntry entry_at(const fs::path& path, std::string name = "Work") {
    LibraryEntry entry;
    entry.id = "0d3f7a10-5b6c-4d2e-9f80-a1b2c3d4e5f6";
    entry.name = std::move(name);
    entry.path = path;
    return entry;
}

// Every name under `dir`, so that a test sees that nothing was made.
std::vector<std::string> names_under(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& item : fs::recursive_directory_iterator(dir))
        names.push_back(fs::relative(item.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(OpenExistingLibrary, AMissingLibraryIsNamedWithItsPathAndNothingIsMade) {
    TempDir dir;
    // Its file gone from a folder that is there, and its whole folder gone.
    for (const fs::path& path : {dir / "work.sqlite", dir / "gone" / "libraries" / "w.sqlite"}) {
        SCOPED_TRACE(path.string());
        const auto store = Store::open_existing(path);
        ASSERT_FALSE(store.has_value());
        EXPECT_EQ(store.error().to_string(),
                  fmt::format("open podcast database: library file {} is missing", path.string()));
        EXPECT_EQ(store.error().os_error(), std::errc::no_such_file_or_directory);

        const auto opened = open_existing_library(entry_at(path), LibraryLock::kDesktopOwner);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().kind, LibraryOpenError::Kind::Missing);
        EXPECT_EQ(opened.error().path, path);
        EXPECT_EQ(opened.error().to_string(),
                  fmt::format("Library \"Work\" was not found at {}.", path.string()));
        const auto unlocked = open_existing_store(entry_at(path));
        ASSERT_FALSE(unlocked.has_value());
        EXPECT_EQ(unlocked.error().kind, LibraryOpenError::Kind::Missing);

        // A download asked in that library before it went.
        auto [sender, receiver] = base::channel<DownloadEvent>();
        download_worker(DownloadJob{path, "e", dir / "media"}, std::move(sender),
                        std::make_shared<DownloadProgress>());
        const auto event = receiver.try_recv();
        ASSERT_TRUE(event.has_value());
        EXPECT_FALSE(event->outcome.has_value());

        EXPECT_EQ(names_under(dir.path()), std::vector<std::string>{});
    }
}

TEST(OpenExistingLibrary, OpensALibraryThatIsThereUnderItsLock) {
    TempDir dir;
    const fs::path path = dir / "work.sqlite";
    must(Store::open(path));
    auto opened = open_existing_library(entry_at(path), LibraryLock::kDesktopOwner);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    EXPECT_EQ(must(opened->store.list_subscriptions(SubscriptionOrder::Title)).size(), 0u);

    // Held by this process meanwhile (its own refresh of the library): busy, try again.
    const auto again = open_existing_library(entry_at(path), LibraryLock::kDesktopOwner);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, LibraryOpenError::Kind::Busy);
    EXPECT_EQ(again.error().to_string(),
              "Library \"Work\" is busy for a moment: this window is refreshing or syncing it. "
              "Try again in a moment.");
}

TEST(OpenExistingLibrary, AFileThatIsNoDatabaseFailsNamingTheLibrary) {
    TempDir dir;
    const fs::path path = dir / "work.sqlite";
    testing::write_text(path, std::string(4096, 'x'));
    const auto opened = open_existing_library(entry_at(path), LibraryLock::kDesktopOwner);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, LibraryOpenError::Kind::Failed);
    EXPECT_EQ(opened.error().to_string(),
              "Could not open library \"Work\": file is not a database");
}

}  // namespace
}  // namespace quillora::core
