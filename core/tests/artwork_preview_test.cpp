/*
 * Checks how artwork previews are named, sized, fetched, stored and evicted. The name tests are
 * pure calls on addresses, sizes and paths; the fixture tests run real downloads against a local
 * HTTP server and look at the files left on disk. A preview's file name is the hash of its address
 * plus the sniffed format, so a fetch can be answered from the directory alone. The worker test
 * joins the pieces: addresses are filtered, queued, rewritten to a smaller rendition, fetched by
 * several threads and reported over a channel.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "artwork_support.hpp"
#include "library_support.hpp"
#include "quillora/base/files.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/core/artwork/artwork.hpp"
#include "quillora/core/artwork/preview.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using artwork::fetch_preview;
using artwork::preview_hash;
using testing::image_bytes;
using testing::must;
using testing::TempDir;
using testing::write_bytes;

TEST(PreviewNames, HashMatchesPythonsBytesHash) {
    // hash(address.encode() + b"\xff") with PYTHONHASHSEED=0 (SipHash-1-3, zero keys), signed.
    const std::pair<std::string, std::int64_t> cases[] = {
        {"https://is1-ssl.mzstatic.com/image/thumb/Podcasts/aa/bb/600x600bb.jpg",
         -489439624972462633},
        {"", 3476900567878811119},
        {"http://127.0.0.1/a.png", -8634818396985341782},
    };
    for (const auto& [url, python] : cases) {
        // The cast turns a negative Python hash into its two's complement bits, so the expected
        // text is hex without a minus sign, padded with zeros to 16 digits.
        EXPECT_EQ(preview_hash(url), fmt::format("{:016x}", static_cast<std::uint64_t>(python)))
            << url;
    }
    EXPECT_EQ(preview_hash("").size(), 16u);
}

TEST(PreviewNames, PixelSizesAndTheSmallRendition) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The product is rounded up (10.2 at scale 1 gives 11) and is at least 1. A scale that is
    // zero, negative or NaN counts as 1, so 56 stays 56; a NaN size gives 1, and a product too
    // large for 32 bits stops at the maximum.
    const struct {
        float logical, scale;
        std::uint32_t pixels;
    } sizes[] = {
        {56, 2, 112},   {56, 4, 224},  {56, 0, 56},
        {56, -2, 56},   {56, nan, 56}, {0, 2, 1},
        {10.2f, 1, 11}, {nan, 1, 1},   {1e12f, 1, std::numeric_limits<std::uint32_t>::max()},
    };
    for (const auto& s : sizes) {
        EXPECT_EQ(artwork::preview_pixel_size(s.logical, s.scale), s.pixels)
            << s.logical << " at " << s.scale;
    }

    // The size marker stands in both the path and the query, and both are rewritten while each
    // keeps its own extension. Sizes up to and including 200 pixels take the 200x200 rendition;
    // 224 leaves the address as it was.
    const std::string url = "https://img.example.com/a/600x600bb.jpg?b=/600x600bb.png";
    EXPECT_EQ(artwork::preview_fetch_url(url, 112),
              "https://img.example.com/a/200x200bb.jpg?b=/200x200bb.png");
    EXPECT_EQ(artwork::preview_fetch_url(url, 200),
              "https://img.example.com/a/200x200bb.jpg?b=/200x200bb.png");
    EXPECT_EQ(artwork::preview_fetch_url(url, 224), url);
}

TEST(PreviewNames, PreviewsDirectoryIsASiblingOfTheMediaDirectory) {
    EXPECT_EQ(must(artwork::previews_dir("/data/q/media")), fs::path("/data/q/artwork-previews"));
    EXPECT_EQ(must(artwork::previews_dir("/data/q/media/")), fs::path("/data/q/artwork-previews"));
    // None of these yields a sibling distinct from the media directory: two are the root or end in
    // "..", one already bears the previews name, and one is empty.
    for (const char* media : {"/", "/data/..", "/data/q/artwork-previews", ""}) {
        auto dir = artwork::previews_dir(media);
        ASSERT_FALSE(dir) << media;
        EXPECT_EQ(dir.error().to_string(), "media and preview directories must differ");
    }
    // The fetch passes the directory error on unchanged, with no download context in front of it.
    auto fetched = fetch_preview("/data/q/artwork-previews", "https://img.example.com/a.png");
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().to_string(), "media and preview directories must differ");
}

// A directory server: every "/img/..." address answers a PNG, "/img/missing" a 404; the
// requested paths are recorded.
class PreviewArtwork : public ::testing::Test {
  protected:
    // Members are built in this order and destroyed in reverse: the paths need dir_ first, and
    // server_ comes last so that it goes away before the image, mutex and list its handler uses.
    TempDir dir_;
    fs::path media_ = dir_ / "media";
    fs::path previews_ = dir_ / "artwork-previews";
    std::string png_ = image_bytes(20, 20, ".png");
    // Guards requested_, which the server's threads append to while the test thread reads it.
    std::mutex mutex_;
    std::vector<std::string> requested_;
    base::testing::HttpServer server_{[this](httplib::Server& s) {
        s.Get("/img/(.+)", [this](const httplib::Request& request, httplib::Response& response) {
            {
                std::lock_guard lock(mutex_);
                // Recorded before the status is chosen, so a request answered with 404 counts too.
                requested_.push_back(request.path);
            }
            if (request.matches[1] == "missing") {
                response.status = 404;
                return;
            }
            response.set_content(png_, "image/png");
        });
    }};

    std::string img(const std::string& name) { return server_.url("/img/" + name); }
    std::size_t requests() {
        std::lock_guard lock(mutex_);
        return requested_.size();
    }
    std::size_t entries() {
        // Counts direct entries only, a subdirectory as one; the iterator throws if the directory
        // does not exist yet.
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(previews_), {}));
    }
};

TEST_F(PreviewArtwork, FilesAreNamedByHashAndSniffedFormat) {
    // The address promises a JPEG; the PNG served is stored as one.
    const std::string url = img("600x600bb.jpg");
    const fs::path path = must(fetch_preview(media_, url));
    EXPECT_EQ(path, previews_ / (preview_hash(url) + ".png"));
    EXPECT_EQ(must(base::read_file(path, artwork::kMaxArtworkBytes)), png_);

    // Found again without a request, whatever its size.
    EXPECT_EQ(must(fetch_preview(media_, url)), path);
    const std::string other = img("other.png");
    // An empty file under the right hash is enough for a hit, even with an extension the address
    // does not suggest.
    write_bytes(previews_ / (preview_hash(other) + ".webp"), "");
    EXPECT_EQ(must(fetch_preview(media_, other)), previews_ / (preview_hash(other) + ".webp"));
    // One request covers all three calls above; the failing fetch comes after this check because
    // it would add another.
    EXPECT_EQ(requests(), 1u);

    auto missing = fetch_preview(media_, img("missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "download artwork: HTTP status 404");
}

TEST_F(PreviewArtwork, FullDirectoryIsEmptiedOfPreviewsOnly) {
    // 399 entries: 396 previews, one partial file, a user's file and a subdirectory.
    for (int i = 0; i < 396; ++i) {
        write_bytes(previews_ / fmt::format("{:016x}.jpg", i), "x");
    }
    const std::string partial =
        fmt::format(".{:016x}.123e4567-e89b-42d3-a456-426614174000.part", 7);
    write_bytes(previews_ / partial, "x");
    write_bytes(previews_ / "notes.txt", "mine");
    fs::create_directory(previews_ / "keep");
    write_bytes(previews_ / "keep" / "inside.jpg", "x");

    must(fetch_preview(media_, img("first.png")));
    // 399 entries are still below the limit, so the first fetch only adds its file and brings the
    // count to 400.
    EXPECT_EQ(entries(), 400u);

    // Now the directory starts at 400, so old previews go, the partial file and first.png among
    // them, and only the new preview stays beside the foreign entries.
    const fs::path second = must(fetch_preview(media_, img("second.png")));
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(previews_)) {
        left.insert(entry.path().filename());
    }
    EXPECT_EQ(left, (std::set<std::string>{"notes.txt", "keep", second.filename()}));
    EXPECT_TRUE(fs::exists(previews_ / "keep" / "inside.jpg"));
}

TEST_F(PreviewArtwork, WorkersShareOneQueueAndReportEveryAddress) {
    // Both addresses are known, but only on-disk.png gets a file. A known path whose file is gone
    // must be fetched again, so 8 of the 9 addresses remain and gone.png comes first.
    std::unordered_map<std::string, fs::path> known{
        {img("on-disk.png"), dir_ / "on-disk.png"},
        {img("gone.png"), dir_ / "gone.png"},
    };
    write_bytes(dir_ / "on-disk.png", "x");
    std::vector<std::string> urls{img("on-disk.png"), img("gone.png"), img("missing")};
    for (int i = 0; i < 6; ++i)
        urls.push_back(img(fmt::format("{}/600x600bb.jpg", i)));
    const std::vector<std::string> wanted = artwork::previews_to_fetch(urls, known);
    ASSERT_EQ(wanted.size(), urls.size() - 1);
    EXPECT_EQ(wanted.front(), img("gone.png"));

    auto [sender, receiver] = base::channel<artwork::PreviewArtworkResult>();
    auto queue = std::make_shared<artwork::PreviewQueue>();
    // Filled before any worker starts, so no other thread can touch the queue yet.
    queue->urls.assign(wanted.begin(), wanted.end());
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < artwork::kPreviewWorkers; ++i) {
        // std::thread copies its arguments, so each worker holds its own sender and a share in the
        // queue.
        workers.emplace_back(artwork::preview_artwork_worker, media_, queue,
                             artwork::preview_pixel_size(56, 2), sender);
    }
    { auto dropped = std::move(sender); }
    std::map<std::string, fs::path> results;
    std::map<std::string, std::string> failures;
    // Ends once every sender is gone. That is why the test's own sender is dropped above: while it
    // lived, this loop would go on waiting after the last worker had finished.
    while (auto result = receiver.recv()) {
        if (result->path) {
            results[result->url] = *result->path;
        } else {
            failures[result->url] = result->path.error().to_string();
        }
    }
    for (auto& worker : workers)
        worker.join();

    EXPECT_EQ(results.size(), wanted.size() - 1);  // all but the 404
    EXPECT_EQ(failures, (std::map<std::string, std::string>{
                            {img("missing"), "download artwork: HTTP status 404"}}));
    // Results are reported under the queued 600x600 address, but the file is named by the hash of
    // the address really fetched: 56 at scale 2 is 112 pixels, which selects the 200x200
    // rendition.
    for (int i = 0; i < 6; ++i) {
        const std::string queued = img(fmt::format("{}/600x600bb.jpg", i));
        const std::string fetched = img(fmt::format("{}/200x200bb.jpg", i));
        ASSERT_TRUE(results.count(queued)) << queued;
        EXPECT_EQ(results[queued], previews_ / (preview_hash(fetched) + ".png"));
    }
    // The list is read directly here; calling requests() under this lock would lock the same mutex
    // twice.
    std::lock_guard lock(mutex_);
    // The maps above would hide a repeated fetch, since a second result overwrites the first; the
    // request count shows it, and also that the 404 was not retried.
    EXPECT_EQ(requested_.size(), wanted.size());  // each address fetched once
}

}  // namespace
}  // namespace quillora::core
