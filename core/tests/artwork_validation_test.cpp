#include <gtest/gtest.h>
#include <vips/vips.h>

#include <atomic>
#include <thread>

#include "artwork_support.hpp"
#include "library_support.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/base/testing/scripted_server.hpp"
#include "quillora/core/artwork/artwork.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using artwork::ImageFormat;
using testing::image_bytes;
using testing::TempDir;

std::string error_text(const base::Result<std::string>& result) {
    return result ? "ok: " + *result : result.error().to_string();
}

TEST(ArtworkSignatures, FirstMatchingSignatureDecides) {
    using namespace std::string_literals;
    const struct {
        std::string bytes;
        std::optional<ImageFormat> format;
    } cases[] = {
        {"\x89PNG\r\n\x1a\n rest"s, ImageFormat::Png},
        {"\x89PNG\r\n\x1a"s, std::nullopt},  // shorter than the signature
        {"\xff\xd8\xff\xe0"s, ImageFormat::Jpeg},
        {"\xff\xd8"s, std::nullopt},
        {"GIF89a..."s, ImageFormat::Gif},
        {"GIF87a..."s, ImageFormat::Gif},
        {"RIFF\x10\x20\x30\x40WEBPVP8 "s, ImageFormat::Webp},
        {"RIFF\x10\x20\x30\x40WAVE"s, std::nullopt},
        {"MM\0*"s, ImageFormat::Tiff},
        {"II*\0"s, ImageFormat::Tiff},
        {"DDS |"s, ImageFormat::Dds},
        {"BM...."s, ImageFormat::Bmp},
        {"\0\0\x01\0"s, ImageFormat::Ico},
        {"#?RADIANCE\n"s, ImageFormat::RadianceHdr},
        {"\0\0\x12\x34"
         "ftypavif"s,
         ImageFormat::Avif},
        {"\x76\x2f\x31\x01"s, ImageFormat::OpenExr},
        {"qoif"s, ImageFormat::Qoi},
        {"P4\n"s, ImageFormat::Pnm},
        {"P7"s, ImageFormat::Pnm},
        {"P8"s, std::nullopt},
        {"farbfeld"s, ImageFormat::Farbfeld},
        {"<!DOCTYPE html>"s, std::nullopt},
        {""s, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(artwork::sniff_image_format(c.bytes), c.format) << c.bytes;
    }
}

TEST(ArtworkValidation, FormatAndDeclaredTypeMustAgree) {
    const std::string png = image_bytes(40, 30, ".png");
    const std::string jpeg = image_bytes(40, 30, ".jpg");
    const std::string webp = image_bytes(40, 30, ".webp");
    const std::string gif = "GIF89a\x01\x00\x01\x00";
    const struct {
        const std::string* body;
        std::optional<std::string> content_type;
        std::string expected;
    } cases[] = {
        {&png, std::nullopt, "ok: png"},
        {&jpeg, std::nullopt, "ok: jpg"},
        {&webp, std::nullopt, "ok: webp"},
        {&jpeg, "Image/JPEG; charset=binary", "ok: jpg"},
        {&jpeg, " image/jpg ", "ok: jpg"},
        {&webp, "application/octet-stream", "ok: webp"},
        {&png, "image/jpeg", "artwork signature does not match its Content-Type"},
        {&webp, "image/png", "artwork signature does not match its Content-Type"},
        {&png, "text/html", "unsupported artwork Content-Type: text/html"},
        {&png, "", "unsupported artwork Content-Type: "},
        {&gif, std::nullopt, "artwork must be PNG, JPEG, or WebP"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(artwork::validate_artwork(*c.body, c.content_type)), c.expected)
            << c.content_type.value_or("(none)");
    }

    const auto html = artwork::validate_artwork("<html><body>Not found</body></html>", "image/png");
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().contexts().back(), "artwork has no recognized image signature");

    EXPECT_EQ(error_text(artwork::validate_artwork("", std::nullopt)),
              "artwork must contain 1 byte to 5 MiB");
    std::string huge = png;
    huge.resize(artwork::kMaxArtworkBytes + 1);
    EXPECT_EQ(error_text(artwork::validate_artwork(huge, std::nullopt)),
              "artwork must contain 1 byte to 5 MiB");
}

TEST(ArtworkValidation, OversizedImageRefusedFromItsHeader) {
    for (const auto& [width, height] : {std::pair{5000, 100}, std::pair{100, 5000}}) {
        const std::string png = image_bytes(width, height, ".png");
        ASSERT_LT(png.size(), artwork::kMaxArtworkBytes);
        const std::size_t highwater = vips_tracked_get_mem_highwater();
        const auto result = artwork::validate_artwork(png, "image/png");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(),
                  fmt::format("invalid artwork or artwork exceeds decode/dimension limits: "
                              "image is {}x{} pixels, more than 4096x4096",
                              width, height));
        // No pixel buffer was allocated for the refused image.
        EXPECT_EQ(vips_tracked_get_mem_highwater(), highwater);
    }
}

TEST(ArtworkValidation, TruncatedJpegFailsDecodingButPassesTheCachedFileCheck) {
    const std::string jpeg = image_bytes(600, 400, ".jpg");
    const std::string truncated = jpeg.substr(0, jpeg.size() / 2);
    const auto result = artwork::validate_artwork(truncated, "image/jpeg");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().contexts().back(),
              "invalid artwork or artwork exceeds decode/dimension limits");

    TempDir dir;
    testing::write_bytes(dir / "truncated.jpg", truncated);
    EXPECT_TRUE(artwork::is_valid_cached_artwork(dir / "truncated.jpg"));
}

// The first IDAT chunk of a PNG: the offset of its data and the data's length.
std::pair<std::size_t, std::size_t> first_idat(const std::string& png) {
    const std::size_t type = png.find("IDAT");
    std::size_t length = 0;
    for (std::size_t i = type - 4; i < type; ++i)
        length = length * 256 + static_cast<unsigned char>(png[i]);
    return {type + 4, length};
}

TEST(ArtworkValidation, DamagedPngIsRefusedEveryTime) {
    // Small images of several strips, damaged in the ways downloads are: a wrong checksum, a
    // flipped bit in the compressed pixels, a body cut short. Decoded on the worker threads of
    // libvips, such a body was let through now and then, and sometimes aborted the process.
    const std::string tall = image_bytes(4, 64, ".png");
    const auto [data, length] = first_idat(tall);
    std::string bad_checksum = tall;
    bad_checksum[data + length] = static_cast<char>(bad_checksum[data + length] ^ 1);
    std::string bad_pixels = tall;
    bad_pixels[data + length / 2] = static_cast<char>(bad_pixels[data + length / 2] ^ 0x10);
    const std::string short_body = tall.substr(0, data + length / 2);
    const struct {
        const char* name;
        const std::string& body;
    } cases[] = {{"checksum", bad_checksum}, {"pixels", bad_pixels}, {"short", short_body}};
    ASSERT_TRUE(artwork::validate_artwork(tall, "image/png"));
    // libvips warns of every damaged strip; thirty thousand warnings say nothing here.
    const guint quiet = g_log_set_handler(
        "VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {},
        nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int accepted = 0;
        for (int i = 0; i < 10'000; ++i) {
            const auto result = artwork::validate_artwork(c.body, "image/png");
            if (result) {
                ++accepted;
            } else if (i == 0) {
                EXPECT_EQ(result.error().contexts().back(),
                          "invalid artwork or artwork exceeds decode/dimension limits");
            }
        }
        EXPECT_EQ(accepted, 0);
    }
    g_log_remove_handler("VIPS", quiet);
}

TEST(ArtworkValidation, DamagedWebpGetsTheSameVerdictEveryTime) {
    // Lossy and lossless images of many rows of blocks, damaged in the ways downloads are (a
    // flipped bit in the compressed pixels, a body cut short), validated on several threads at
    // once: the same bytes get the same verdict every time.
    const guint quiet = g_log_set_handler(
        "VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {},
        nullptr);
    testing::start_vips_for_tests();
    vips::VImage noise = (vips::VImage::gaussnoise(160, 480) + vips::VImage::xyz(160, 480)[0])
                             .cast(VIPS_FORMAT_UCHAR);
    noise = noise.bandjoin({noise, noise, noise});
    for (const char* suffix : {".webp", ".webp[lossless]"}) {
        void* buffer = nullptr;
        std::size_t size = 0;
        noise.write_to_buffer(suffix, &buffer, &size);
        const std::string whole(static_cast<const char*>(buffer), size);
        g_free(buffer);
        ASSERT_TRUE(artwork::validate_artwork(whole, "image/webp")) << suffix;
        std::vector<std::pair<std::string, std::string>> cases;
        for (const std::size_t at : {whole.size() / 3, whole.size() / 2, whole.size() * 3 / 4}) {
            std::string flipped = whole;
            flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
            cases.emplace_back(fmt::format("bit at {}", at), flipped);
            cases.emplace_back(fmt::format("cut at {}", at), whole.substr(0, at));
        }
        for (const auto& [name, body] : cases) {
            SCOPED_TRACE(fmt::format("{} {}", suffix, name));
            std::atomic<int> accepted = 0;
            constexpr int kThreads = 4, kRuns = 10;
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, body = body] {
                    for (int i = 0; i < kRuns; ++i)
                        accepted += artwork::validate_artwork(body, "image/webp") ? 1 : 0;
                });
            }
            for (auto& thread : threads)
                thread.join();
            EXPECT_TRUE(accepted == 0 || accepted == kThreads * kRuns) << accepted;
        }
    }
    g_log_remove_handler("VIPS", quiet);
}

TEST(ArtworkValidation, CachedFileCheckReadsSizeAndSignature) {
    TempDir dir;
    testing::write_bytes(dir / "a.png", image_bytes(8, 8, ".png"));
    testing::write_bytes(dir / "a.gif", "GIF89a\x01\x00\x01\x00");
    testing::write_bytes(dir / "empty.png", "");
    testing::write_bytes(dir / "short.png", "\x89PNG");
    fs::create_symlink(dir / "a.png", dir / "link.png");
    fs::create_directory(dir / "dir.png");
    EXPECT_TRUE(artwork::is_valid_cached_artwork(dir / "a.png"));
    EXPECT_TRUE(artwork::is_valid_cached_artwork(dir / "link.png"));
    for (const char* name : {"a.gif", "empty.png", "short.png", "dir.png", "missing.png"}) {
        EXPECT_FALSE(artwork::is_valid_cached_artwork(dir / name)) << name;
    }
}

TEST(ArtworkValidation, InstalledFileRemovesWhatIsNotPublished) {
    TempDir dir;
    testing::write_bytes(dir / "kept", "x");
    testing::write_bytes(dir / "dropped", "x");
    {
        artwork::InstalledFile kept(dir / "kept");
        artwork::InstalledFile dropped(dir / "dropped");
        artwork::InstalledFile vanished(dir / "never-there");
        EXPECT_EQ(kept.publish(), dir / "kept");
    }
    EXPECT_TRUE(fs::exists(dir / "kept"));
    EXPECT_FALSE(fs::exists(dir / "dropped"));
}

// An artwork server: "/image.png" and friends, with headers chosen by the path.
class ArtworkDownload : public ::testing::Test {
  protected:
    std::string png_ = image_bytes(32, 32, ".png");
    std::string last_accept_, last_agent_;
    base::testing::HttpServer server_{[this](httplib::Server& s) {
        s.Get("/image.png", [this](const httplib::Request& request, httplib::Response& response) {
            last_accept_ = request.get_header_value("Accept");
            last_agent_ = request.get_header_value("User-Agent");
            response.set_content(png_, "image/png");
        });
        s.Get("/moved", [](const httplib::Request&, httplib::Response& response) {
            response.status = 302;
            response.set_header("Location", "/image.png");
        });
        // A chain of N redirects before the image.
        s.Get("/hop/(\\d+)", [](const httplib::Request& request, httplib::Response& response) {
            const int left = std::stoi(request.matches[1]);
            response.status = 302;
            response.set_header("Location",
                                left == 1 ? "/image.png" : fmt::format("/hop/{}", left - 1));
        });
        s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& response) {
            response.status = 302;
            response.set_header("Location", "ftp://127.0.0.1/a.png");
        });
        s.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
            response.set_content("gone", "text/plain");
        });
        s.Get("/sized/(\\d+)", [](const httplib::Request& request, httplib::Response& response) {
            const std::size_t size = std::stoul(request.matches[1]);
            response.set_content(std::string(size, 'x'), "image/png");
        });
    }};
};

TEST_F(ArtworkDownload, SendsItsHeadersAndFollowsRedirects) {
    for (const char* path : {"/image.png", "/moved", "/hop/5"}) {
        auto download = artwork::download_artwork(server_.url(path));
        ASSERT_TRUE(download) << download.error().to_string();
        EXPECT_EQ(download->body, png_);
        EXPECT_EQ(download->content_type, "image/png");
    }
    EXPECT_EQ(last_accept_, "image/png, image/jpeg, image/webp");
    EXPECT_EQ(last_agent_, "Quillora/0.2.3 (Linux)");
}

TEST_F(ArtworkDownload, RefusesBadAddressesStatusesAndRedirects) {
    const struct {
        std::string url;
        std::string error;
    } cases[] = {
        {"ftp://127.0.0.1/a.png", "only HTTP and HTTPS feed/media URLs are supported"},
        {server_.url("/missing"), "download artwork: HTTP status 404"},
        {server_.url("/hop/6"), "download artwork: more than 5 redirects"},
        {server_.url("/to-ftp"),
         "download artwork: redirect target refused: only HTTP and HTTPS feed/media URLs are "
         "supported"},
    };
    for (const auto& c : cases) {
        auto download = artwork::download_artwork(c.url);
        ASSERT_FALSE(download) << c.url;
        EXPECT_EQ(download.error().to_string(), c.error);
    }
}

TEST_F(ArtworkDownload, BodyCapAndAnnouncedLength) {
    const auto cap = artwork::kMaxArtworkBytes;
    auto largest = artwork::download_artwork(server_.url(fmt::format("/sized/{}", cap)));
    ASSERT_TRUE(largest) << largest.error().to_string();
    EXPECT_EQ(largest->body.size(), cap);

    // httplib announces the real length, so the length test refuses before the body.
    auto announced = artwork::download_artwork(server_.url(fmt::format("/sized/{}", cap + 1)));
    ASSERT_FALSE(announced);
    EXPECT_EQ(announced.error().to_string(), "artwork exceeds 5 MiB");
}

// Heads written by hand: "Content-Length" values that only a careless server sends, and bodies
// without any length or type.
TEST(ArtworkDownloadHeads, LengthsAndTypesAsServersWriteThem) {
    const std::string oversized(artwork::kMaxArtworkBytes + 1, 'x');
    const std::string png = image_bytes(8, 8, ".png");
    std::atomic<bool> body_sent{false};
    base::testing::ScriptedServer server(
        [&](const base::testing::RawRequest& request, base::testing::Connection& connection) {
            const std::string name = request.target.substr(1);
            if (name == "untyped") {
                connection.send(base::testing::raw_response(200, {}, png));
            } else if (name == "unannounced") {
                connection.send(base::testing::raw_response(200, {"Content-Type: image/png"}, ""));
                connection.send(oversized);
            } else {
                const std::string length = name == "blank" ? "1 0" : name;
                connection.send(base::testing::raw_response(
                    200, {"Content-Type: image/png", "Content-Length: " + length}, ""));
                if (name == "+6000000") return;
                body_sent = true;
                connection.send(oversized);
            }
        });
    auto plus = artwork::download_artwork(server.url("/+6000000"));
    ASSERT_FALSE(plus);
    EXPECT_EQ(plus.error().to_string(), "artwork exceeds 5 MiB");
    EXPECT_FALSE(body_sent);

    // Not numbers to our length test, which stays out. libcurl refuses the first two heads as
    // malformed, and reads "1 0" as one byte of body.
    for (const char* name : {"-1", "abc"}) {
        auto download = artwork::download_artwork(server.url(std::string("/") + name));
        ASSERT_FALSE(download) << name;
        EXPECT_EQ(download.error().to_string(),
                  "download artwork: request failed: malformed response: Invalid Content-Length: "
                  "value")
            << name;
    }
    auto blank = artwork::download_artwork(server.url("/blank"));
    ASSERT_TRUE(blank) << blank.error().to_string();
    EXPECT_EQ(blank->body, "x");

    auto unannounced = artwork::download_artwork(server.url("/unannounced"));
    ASSERT_FALSE(unannounced);
    EXPECT_EQ(unannounced.error().contexts().back(), "read artwork (5 MiB maximum)");

    auto untyped = artwork::download_artwork(server.url("/untyped"));
    ASSERT_TRUE(untyped) << untyped.error().to_string();
    EXPECT_EQ(untyped->body, png);
    EXPECT_EQ(untyped->content_type, std::nullopt);
}

}  // namespace
}  // namespace quillora::core
