/*
 * Exercises the artwork variant cache on real files: each test fills its own temporary directory,
 * runs ensure_variants on a full-size file, and checks the returned count against what is on disk.
 * That count covers only the variants written by that call, so a repeated call with nothing
 * missing gives 0. The last test instead writes the files by hand and checks which one
 * best_artwork_path picks. Variants are found purely by the path that variant_path derives from
 * the full-size one, so the files on disk are all the state the calls share.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "artwork_support.hpp"
#include "library_support.hpp"
#include "quillora/base/files.hpp"
#include "quillora/core/artwork/artwork.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using artwork::best_artwork_path;
using artwork::ensure_variants;
using artwork::variant_path;
using testing::image_bytes;
using testing::image_size;
using testing::must;
using testing::TempDir;
using testing::write_bytes;

// Probes the path of each size in kVariantSizes, so the result follows that order and can be
// compared directly with an ascending list. Existence is the whole test: an empty file or a FIFO
// would be listed too.
std::vector<std::uint32_t> present_variants(const fs::path& full) {
    std::vector<std::uint32_t> sizes;
    for (std::uint32_t size : artwork::kVariantSizes) {
        if (fs::exists(variant_path(full, size))) sizes.push_back(size);
    }
    return sizes;
}

// A variant is expected only where its size is strictly below the longer side: 512x512 gets no 512
// variant, while 200x600 gets all three because of its height.
TEST(ArtworkVariants, SmallerSizesAreMadeInTheImagesOwnFormat) {
    const struct {
        int width, height;
        const char* name;
        std::vector<std::uint32_t> sizes;
    } cases[] = {
        {100, 80, "small.png", {}},
        {384, 256, "wide.jpg", {128, 256}},
        {512, 512, "square.webp", {128, 256}},
        {200, 600, "tall.png", {128, 256, 512}},
    };
    // One directory serves all the cases, so their names must differ; the scan for leftovers at
    // the end then covers every format at once.
    TempDir dir;
    for (const auto& c : cases) {
        const fs::path full = dir / c.name;
        write_bytes(full, image_bytes(c.width, c.height, full.extension().c_str()));
        EXPECT_EQ(must(ensure_variants(full)), c.sizes.size()) << c.name;
        EXPECT_EQ(present_variants(full), c.sizes) << c.name;
        for (std::uint32_t size : c.sizes) {
            const fs::path variant = variant_path(full, size);
            const auto read = [](const fs::path& path) {
                return must(base::read_file(path, artwork::kMaxArtworkBytes));
            };
            EXPECT_EQ(artwork::sniff_image_format(read(variant)),
                      artwork::sniff_image_format(read(full)))
                << variant;
        }
    }
    // The longer side becomes the variant size and the other is rounded to nearest: 256 * 256 /
    // 384 = 170.67 gives 171, and 128 * 256 / 384 = 85.33 gives 85.
    EXPECT_EQ(image_size(variant_path(dir / "wide.jpg", 256)), std::pair(256, 171));
    EXPECT_EQ(image_size(variant_path(dir / "wide.jpg", 128)), std::pair(128, 85));
    EXPECT_EQ(image_size(variant_path(dir / "tall.png", 512)), std::pair(171, 512));
    // Nothing is left over from the temporary files.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(base::is_pending_file_name(entry.path().filename().native())) << entry.path();
    }
}

// A JPEG several times larger than its largest missing variant is decoded at a fraction of its
// size; its variants still have the sizes that resizing every pixel gives.
TEST(ArtworkVariants, LargeJpegsShrunkWhileDecodedGiveTheSameSizes) {
    TempDir dir;
    const struct {
        int width, height;
        const char* name;
        std::vector<std::pair<int, int>> sizes;  // of the 128, 256 and 512 variants
    } cases[] = {
        {2049, 1367, "wide.jpg", {{128, 85}, {256, 171}, {512, 342}}},
        {683, 2733, "tall.jpg", {{32, 128}, {64, 256}, {128, 512}}},
    };
    for (const auto& c : cases) {
        const fs::path full = dir / c.name;
        write_bytes(full, image_bytes(c.width, c.height, ".jpg"));
        EXPECT_EQ(must(ensure_variants(full)), 3u) << c.name;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            // The expected pairs are matched to kVariantSizes by index, so both must stay in the
            // same order. For wide.jpg at 512, 1367 * 512 / 2049 = 341.58, hence 342.
            const fs::path variant = variant_path(full, artwork::kVariantSizes[i]);
            EXPECT_EQ(image_size(variant), c.sizes[i]) << variant;
            EXPECT_EQ(artwork::sniff_image_format(
                          must(base::read_file(variant, artwork::kMaxArtworkBytes))),
                      artwork::ImageFormat::Jpeg);
        }
    }
    // Only the small variant missing: decoded at a quarter of its size.
    const fs::path cover = dir / "cover.jpg";
    write_bytes(cover, image_bytes(1025, 1025, ".jpg"));
    // Empty files are enough to occupy the 256 and 512 places, which leaves 128 as the only size
    // to make and the expected count at 1.
    write_bytes(variant_path(cover, 256), "");
    write_bytes(variant_path(cover, 512), "");
    EXPECT_EQ(must(ensure_variants(cover)), 1u);
    EXPECT_EQ(image_size(variant_path(cover, 128)), std::pair(128, 128));
}

TEST(ArtworkVariants, ExistingVariantsAreKeptAsTheyAre) {
    TempDir dir;
    const fs::path full = dir / "cover";  // no extension: variants "cover.128" and so on
    // PNG bytes under a name without an extension: the format has to come from the content. At 300
    // pixels only 128 and 256 apply, and 256 is already taken, so one variant is made.
    write_bytes(full, image_bytes(300, 300, ".png"));
    write_bytes(dir / "cover.256", "");  // a zero-byte file counts as existing
    EXPECT_EQ(must(ensure_variants(full)), 1u);
    EXPECT_TRUE(fs::exists(dir / "cover.128"));
    EXPECT_EQ(fs::file_size(dir / "cover.256"), 0u);
    // Taken between the two calls, so that an unchanged time shows the second call did not rewrite
    // the variant.
    const auto written = fs::last_write_time(dir / "cover.128");
    EXPECT_EQ(must(ensure_variants(full)), 0u);
    EXPECT_EQ(fs::last_write_time(dir / "cover.128"), written);

    // The empty 256 variant is never drawn: the full-size file stands in.
    EXPECT_EQ(best_artwork_path(full, 200), full);

    // With every variant in place the full-size file is not even opened: damage to it shows only
    // once a variant is missing.
    const fs::path large = dir / "large.png";
    write_bytes(large, image_bytes(600, 600, ".png"));
    EXPECT_EQ(must(ensure_variants(large)), 3u);
    // Replaces only the full-size file; its three variants stay, so the next call has nothing to
    // make.
    write_bytes(large, "\x89PNG not an image any more");
    EXPECT_EQ(must(ensure_variants(large)), 0u);
    fs::remove(variant_path(large, 512));
    // With 512 gone the damaged file has to be decoded, and the call gives an error instead of a
    // count of 0.
    EXPECT_FALSE(ensure_variants(large));
}

TEST(ArtworkVariants, FifosInTheCacheAreNeitherReadNorKept) {
    TempDir dir;
    // A FIFO where a full-size file should be: examined without waiting, and not usable.
    ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here:
    // a plain open would hang the test.
    EXPECT_EQ(must(ensure_variants(dir / "fifo.png")), 0u);
    EXPECT_FALSE(artwork::is_valid_cached_artwork(dir / "fifo.png"));

    // A FIFO where a variant should be is no variant: it is replaced by one.
    const fs::path full = dir / "cover.png";
    write_bytes(full, image_bytes(300, 300, ".png"));
    ASSERT_EQ(::mkfifo(variant_path(full, 128).c_str(), 0600), 0);
    EXPECT_EQ(must(ensure_variants(full)), 2u);
    // Checks the file type because a FIFO left in place would also pass fs::exists.
    EXPECT_TRUE(fs::is_regular_file(variant_path(full, 128)));
    EXPECT_EQ(best_artwork_path(full, 100), variant_path(full, 128));
}

TEST(ArtworkVariants, UnusableOrBrokenFullSizeFiles) {
    TempDir dir;
    write_bytes(dir / "empty.png", "");
    // An empty or missing full-size file is a success with nothing made, unlike the files below,
    // whose content is present but cannot be used.
    EXPECT_EQ(must(ensure_variants(dir / "empty.png")), 0u);
    EXPECT_EQ(must(ensure_variants(dir / "missing.png")), 0u);

    const std::string jpeg = image_bytes(600, 400, ".jpg");
    // The first half still begins with the JPEG signature, so the failure comes from decoding, and
    // no variant may remain from the attempt.
    write_bytes(dir / "truncated.jpg", jpeg.substr(0, jpeg.size() / 2));
    auto truncated = ensure_variants(dir / "truncated.jpg");
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().contexts().back(),
              "invalid artwork or artwork exceeds decode/dimension limits");
    EXPECT_TRUE(present_variants(dir / "truncated.jpg").empty());

    write_bytes(dir / "page.png", "<html></html>");
    auto html = ensure_variants(dir / "page.png");
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().contexts().back(), "artwork has no recognized image signature");
    write_bytes(dir / "anim.gif", "GIF89a\x01\x00\x01\x00");
    auto gif = ensure_variants(dir / "anim.gif");
    ASSERT_FALSE(gif);
    EXPECT_EQ(gif.error().to_string(), "artwork must be PNG, JPEG, or WebP");
}

TEST(ArtworkVariants, BestPathPrefersTheSmallestLargeEnoughFile) {
    TempDir dir;
    const fs::path full = dir / "U.jpg";
    // Short texts will do as content, since the choice rests on which files exist and are not
    // empty, not on decoding them.
    write_bytes(full, "full");
    write_bytes(variant_path(full, 128), "128");
    write_bytes(variant_path(full, 256), "256");
    const fs::path v128 = variant_path(full, 128), v256 = variant_path(full, 256);
    const struct {
        std::uint32_t size;
        // A size equal to a variant's is served by it, and one pixel more moves to the next: 128
        // gives v128, 129 gives v256. 300 would need the absent 512 variant, so the full-size file
        // is used.
        fs::path expected;
    } cases[] = {{0, v128}, {128, v128}, {129, v256}, {256, v256}, {300, full}, {1000, full}};
    for (const auto& c : cases) {
        EXPECT_EQ(best_artwork_path(full, c.size), c.expected) << c.size;
    }
    EXPECT_EQ(best_artwork_path(std::nullopt, 128), std::nullopt);

    // Without the full-size file, the largest smaller variant.
    fs::remove(full);
    // No remaining file reaches 1000, so a smaller image is preferred to none; once a 512 variant
    // appears it takes over from 256.
    EXPECT_EQ(best_artwork_path(full, 1000), v256);
    write_bytes(variant_path(full, 512), "512");
    EXPECT_EQ(best_artwork_path(full, 1000), variant_path(full, 512));
    fs::remove(v128);
    fs::remove(v256);
    fs::remove(variant_path(full, 512));
    EXPECT_EQ(best_artwork_path(full, 64), std::nullopt);
}

}  // namespace
}  // namespace quillora::core
