/*
 * Checks the artwork helpers that work on files and cache rows, without any download. The first
 * three tests cover how a variant's path is derived from the full-size one, which files count as
 * usable, and what removing a file with its variants reports. They use literal paths or a
 * temporary directory. The last test runs the cache prune against a real library database and
 * reads the tables back, since the prune's result is the rows it leaves and the paths it records.
 */
#include <gtest/gtest.h>

#include "library_support.hpp"
#include "quillora/core/artwork/artwork.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using artwork::first_cached_artwork;
using artwork::remove_with_variants;
using artwork::usable_artwork_file;
using artwork::variant_path;
using testing::Library;
using testing::must;
using testing::TempDir;
using testing::write_file;

TEST(ArtworkFiles, VariantPathsKeepStemAndExtension) {
    // The size goes between stem and extension, and only the last dot starts an extension:
    // x.tar.gz has the stem x.tar and becomes x.tar.128.gz. A leading dot belongs to the stem, so
    // .hidden gets its size at the end, while name. keeps its bare dot as the extension. The byte
    // ff is not valid UTF-8 and comes out as the replacement character, the three bytes ef bf bd.
    // A path ending in two dots has no file name to extend, so the variant lands below it.
    const struct {
        std::string full;
        std::uint32_t size;
        std::string variant;
    } cases[] = {
        {"/cache/artwork/U.jpg", 128, "/cache/artwork/U.128.jpg"},
        {"/cache/artwork/U.jpg", 512, "/cache/artwork/U.512.jpg"},
        {"/cache/artwork/cover", 256, "/cache/artwork/cover.256"},
        {"/cache/artwork/.hidden", 128, "/cache/artwork/.hidden.128"},
        {"/cache/artwork/x.tar.gz", 128, "/cache/artwork/x.tar.128.gz"},
        {"/cache/artwork/name.", 128, "/cache/artwork/name.128."},
        {"relative.png", 256, "relative.256.png"},
        {"/cache/artwork/\xff.png", 128, "/cache/artwork/\xef\xbf\xbd.128.png"},
        {"/cache/artwork/..", 128, "/cache/artwork/../.128"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(variant_path(c.full, c.size).native(), c.variant) << c.full;
    }
}

TEST(ArtworkFiles, UsableFilesAreRegularAndWithinTheSizeLimit) {
    TempDir dir;
    write_file(dir / "one-byte", 1);
    write_file(dir / "empty", 0);
    // Both ends of the size range are tested: 1 byte and exactly kMaxArtworkBytes are usable, 0
    // bytes and one byte over the limit are not.
    write_file(dir / "largest", artwork::kMaxArtworkBytes);
    write_file(dir / "too-large", artwork::kMaxArtworkBytes + 1);
    fs::create_directory(dir / "directory");
    fs::create_symlink(dir / "one-byte", dir / "link");
    fs::create_symlink(dir / "missing", dir / "dangling");

    // A link is judged by its target, but the path returned is the link's own.
    for (const char* name : {"one-byte", "largest", "link"}) {
        EXPECT_EQ(usable_artwork_file(dir / name), dir / name) << name;
    }
    for (const char* name : {"empty", "too-large", "directory", "missing", "dangling"}) {
        EXPECT_EQ(usable_artwork_file(dir / name), std::nullopt) << name;
    }

    // The first path wins when both are usable; the second is taken when the first is unusable or
    // absent.
    EXPECT_EQ(first_cached_artwork(dir / "one-byte", dir / "largest"), dir / "one-byte");
    EXPECT_EQ(first_cached_artwork(dir / "empty", dir / "largest"), dir / "largest");
    EXPECT_EQ(first_cached_artwork(std::nullopt, dir / "largest"), dir / "largest");
    EXPECT_EQ(first_cached_artwork(dir / "empty", dir / "missing"), std::nullopt);
    EXPECT_EQ(first_cached_artwork(std::nullopt, std::nullopt), std::nullopt);
}

TEST(ArtworkFiles, RemoveWithVariantsReportsOnlyTheFullSizeFile) {
    TempDir dir;
    const fs::path full = dir / "U.png";
    write_file(full, 10);
    // Only the 256 variant exists here, so the removal must also succeed when other sizes were
    // never written.
    write_file(variant_path(full, 256), 10);
    // The result is an error code, and false means no error.
    EXPECT_FALSE(remove_with_variants(full));
    EXPECT_FALSE(fs::exists(full));
    EXPECT_FALSE(fs::exists(variant_path(full, 256)));

    // A missing full-size file is "not found", after its variants went.
    write_file(variant_path(full, 128), 10);
    EXPECT_EQ(remove_with_variants(full), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(variant_path(full, 128)));

    // A directory is never removed.
    fs::create_directory(dir / "folder");
    EXPECT_EQ(remove_with_variants(dir / "folder"), std::errc::is_a_directory);
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

TEST(ArtworkFiles, PruneKeepsNamedRowsAndRecordsTheFilesOfOthers) {
    Library library;
    testing::exec(library.db(), R"sql(
INSERT INTO subscriptions (id, feed_url, title, artwork_url)
    VALUES ('s1', 'https://example.com/feed', 'Show', 'https://img/show.png');
INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url, artwork_url)
    VALUES ('e1', 's1', 'p1', 'Episode', 'https://cdn/e1.mp3', 'https://img/episode.png');
INSERT INTO artwork_cache (url, path) VALUES
    ('https://img/show.png', '/cache/show.png'),
    ('https://img/episode.png', '/cache/episode.png'),
    ('https://img/old.png', '/cache/old.png');
)sql");
    // The old.png address is named by neither the show nor the episode, so its row alone goes and
    // its path is queued. None of these paths needs to exist, as only table rows are compared.
    must(artwork::prune_artwork_cache(library.store()));
    EXPECT_EQ(library.rows("SELECT url FROM artwork_cache ORDER BY url"),
              (std::vector<std::vector<std::string>>{{"https://img/episode.png"},
                                                     {"https://img/show.png"}}));
    EXPECT_EQ(library.rows("SELECT path FROM pending_file_deletions"),
              (std::vector<std::vector<std::string>>{{"/cache/old.png"}}));

    // Once the episode no longer names its artwork, its row goes too.
    testing::exec(library.db(), "UPDATE episodes SET artwork_url = NULL");
    must(artwork::prune_artwork_cache(library.store()));
    EXPECT_EQ(library.rows("SELECT url FROM artwork_cache"),
              (std::vector<std::vector<std::string>>{{"https://img/show.png"}}));
    // The queue adds up over both prunes: old.png from the first and episode.png from the second.
    EXPECT_EQ(library.count("pending_file_deletions"), 2);
}

}  // namespace
}  // namespace quillora::core
