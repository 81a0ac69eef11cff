/*
 * Checks how the store works through pending_file_deletions, the table of paths whose files are
 * still to be deleted. Paths are queued with record(), then the clean-up runs either page by page,
 * handing each page's cursor to the next, or in one call. What happened is read from the files on
 * disk and the rows left in the table.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "library_support.hpp"
#include "quillora/core/artwork/artwork.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using testing::Library;
using testing::must;
using testing::write_file;

void record(Library& library, const fs::path& path) {
    must(library.db().execute("INSERT OR IGNORE INTO pending_file_deletions (path) VALUES (?1)",
                              path.native()));
}

TEST(FileCleanup, PagesWalkThePathsInOrder) {
    const struct {
        int paths;
        std::size_t limit;
        std::vector<std::size_t> page_sizes;
    } cases[] = {
        {0, 4, {0}},
        {4, 4, {4}},  // one more row is read to learn that no page follows
        {10, 4, {4, 4, 2}},
        {3, 128, {3}},
    };
    for (const auto& c : cases) {
        Library library;
        for (int i = 0; i < c.paths; ++i) {
            // The zero padding makes text order match number order; unpadded, 10.mp3 would sort
            // before 9.mp3.
            const fs::path file = library.dir() / "media" / fmt::format("{:04}.mp3", i);
            write_file(file, 1);
            record(library, file);
        }
        std::optional<std::string> cursor;
        std::vector<std::size_t> sizes;
        std::size_t remaining = static_cast<std::size_t>(c.paths);
        while (true) {
            const CleanupPage page = must(library.store().retry_file_cleanup_page(c.limit, cursor));
            EXPECT_TRUE(page.failures.empty());
            const auto left = static_cast<std::size_t>(library.count("pending_file_deletions"));
            // A page's size is the number of rows it took off the table: 10 paths with a limit of
            // 4 leave 6, 2 and 0 rows, giving 4, 4, 2.
            sizes.push_back(remaining - left);
            remaining = left;
            if (!page.more) break;
            ASSERT_TRUE(page.next_cursor);
            // An empty optional compares less than any value, so this holds for the first page
            // too. A cursor that stood still could keep the loop running.
            EXPECT_GT(page.next_cursor, cursor);
            cursor = page.next_cursor;
        }
        EXPECT_EQ(sizes, c.page_sizes) << c.paths << " paths";
        EXPECT_EQ(library.count("pending_file_deletions"), 0);
        // With no paths nothing was written under media, and fs::is_empty throws if the directory
        // does not exist.
        if (c.paths > 0) {
            EXPECT_TRUE(fs::is_empty(library.dir() / "media"));
        }
    }
}

TEST(FileCleanup, EmptyPageKeepsTheGivenCursor) {
    Library library;
    const CleanupPage page = must(library.store().retry_file_cleanup_page(5, std::string("/zzz")));
    EXPECT_EQ(page, (CleanupPage{{}, "/zzz", false}));
    // A limit of zero is an error, not an empty page.
    auto zero = library.store().retry_file_cleanup_page(0, std::nullopt);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().to_string(), "cleanup page limit must be positive");
}

TEST(FileCleanup, MissingNamedAndFailingPaths) {
    Library library;
    const fs::path gone = library.dir() / "gone.mp3";
    const fs::path cached = library.dir() / "artwork" / "U.png";
    const fs::path blocked = library.dir() / "blocked";
    const fs::path artwork = library.dir() / "artwork" / "V.png";
    write_file(cached, 10);
    write_file(artwork, 10);
    // This file is not queued itself; it has to go along with the artwork it belongs to.
    write_file(artwork::variant_path(artwork, 256), 10);
    // A directory stands where a file is expected, which makes this deletion fail.
    fs::create_directory(blocked);
    for (const fs::path& path : {gone, cached, blocked, artwork})
        record(library, path);
    // The same file cached anew: it is named again and must stay.
    must(library.db().execute("INSERT INTO artwork_cache (url, path) VALUES ('https://i/u', ?1)",
                              cached.native()));

    const auto failures = must(library.store().retry_file_cleanup());
    const std::vector<std::string> expected = {
        fmt::format("delete {}: {}", blocked.native(),
                    std::make_error_code(std::errc::is_a_directory).message())};
    EXPECT_EQ(failures, expected);
    EXPECT_TRUE(fs::exists(cached));
    EXPECT_FALSE(fs::exists(artwork));
    EXPECT_FALSE(fs::exists(artwork::variant_path(artwork, 256)));
    // Only the failure keeps its row: the missing file counts as done, and the cached one is
    // dropped from the queue though it stays on disk.
    EXPECT_EQ(library.rows("SELECT path FROM pending_file_deletions"),
              (std::vector<std::vector<std::string>>{{blocked.native()}}));

    // The failed path is tried again by the next clean-up, and goes once it can.
    EXPECT_EQ(must(library.store().retry_file_cleanup()), expected);
    fs::remove(blocked);
    write_file(blocked, 1);
    EXPECT_TRUE(must(library.store().retry_file_cleanup()).empty());
    EXPECT_FALSE(fs::exists(blocked));
    EXPECT_EQ(library.count("pending_file_deletions"), 0);
}

}  // namespace
}  // namespace quillora::core
