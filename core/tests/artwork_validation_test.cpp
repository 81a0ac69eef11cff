#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vips/vips.h>
#include <webp/encode.h>

#include <atomic>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "artwork_support.hpp"
#include "library_support.hpp"
#include "quillora/base/testing/helpers.hpp"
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

// A `width` x `height` WebP image of noise over a gradient, encoded by libwebp itself (lossy at
// quality 80, or lossless), so that making it starts no thread.
std::string webp_bytes(int width, int height, bool lossless) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
    std::uint32_t seed = 7;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        pixels[i] = static_cast<std::uint8_t>((i / 3 % width) + ((seed >> 16) % 48));
    }
    std::uint8_t* output = nullptr;
    const std::size_t size =
        lossless ? WebPEncodeLosslessRGB(pixels.data(), width, height, width * 3, &output)
                 : WebPEncodeRGB(pixels.data(), width, height, width * 3, 80, &output);
    std::string bytes(reinterpret_cast<const char*>(output), size);
    WebPFree(output);
    return bytes;
}

// The threads of this process that carry `name`.
int threads_named(std::string_view name) {
    return static_cast<int>(base::testing::threads_named(name));
}

TEST(ArtworkValidation, WebpIsJudgedInTheCallingThreadAlone) {
    // Whole, with a flipped bit and cut short, lossy (wide enough for the decoder to want threads
    // of its own) and lossless: every WebP body is decoded in the thread that validates it. A
    // decode handed to the image library's worker threads, as its WebP loader does, would let
    // their timing take part in the verdict. Run in a process of its own, so that no earlier
    // test has started those workers.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const guint quiet = g_log_set_handler(
                "VIPS", G_LOG_LEVEL_WARNING,
                [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
            int judged = 0;
            for (const bool lossless : {false, true}) {
                const std::string whole = webp_bytes(640, 96, lossless);
                std::string flipped = whole;
                flipped[whole.size() / 2] = static_cast<char>(flipped[whole.size() / 2] ^ 0x10);
                for (const std::string& body : {whole, flipped, whole.substr(0, whole.size() / 2)})
                    judged += artwork::validate_artwork(body, "image/webp") ? 1 : 0;
            }
            g_log_remove_handler("VIPS", quiet);
            // 2: a whole image refused; 3: the image library's workers took part.
            if (judged < 2) std::exit(2);
            std::exit(threads_named("libvips worker") == 0 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ArtworkValidation, WebpVerdictHoldsWhenNoThreadCanStart) {
    // A busy system may refuse new threads for a while (its limit of processes reached): the
    // verdict on a body does not depend on that either. Each body is judged with thread creation
    // refused, then again with it allowed, in a process of its own that no earlier test has
    // started threads in.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const guint quiet = g_log_set_handler(
                "VIPS", G_LOG_LEVEL_WARNING,
                [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
            std::vector<std::string> bodies;
            for (const bool lossless : {false, true}) {
                const std::string whole = webp_bytes(640, 96, lossless);
                std::string flipped = whole;
                flipped[whole.size() / 2] = static_cast<char>(flipped[whole.size() / 2] ^ 0x10);
                bodies.insert(bodies.end(), {whole, flipped, whole.substr(0, whole.size() / 2)});
            }
            // The image library is started as the application starts it, before any artwork.
            testing::start_vips_for_tests();
            // The process limit binds no superuser: this process gives that up first.
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::exit(4);
            rlimit allowed{};
            if (::getrlimit(RLIMIT_NPROC, &allowed) != 0) std::exit(4);
            rlimit refused = allowed;
            refused.rlim_cur = 0;
            if (::setrlimit(RLIMIT_NPROC, &refused) != 0) std::exit(4);
            try {
                std::thread([] {}).join();
                std::exit(5);  // threads still start: nothing would be shown
            } catch (const std::system_error&) {
            }
            std::vector<bool> without_threads;
            for (const std::string& body : bodies)
                without_threads.push_back(bool(artwork::validate_artwork(body, "image/webp")));
            if (::setrlimit(RLIMIT_NPROC, &allowed) != 0) std::exit(4);
            std::vector<bool> with_threads;
            for (const std::string& body : bodies)
                with_threads.push_back(bool(artwork::validate_artwork(body, "image/webp")));
            g_log_remove_handler("VIPS", quiet);
            // 2: a whole image refused; 3: a verdict that changed with the threads.
            if (!with_threads[0] || !with_threads[3]) std::exit(2);
            std::exit(without_threads == with_threads ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

// `value` as `bytes` little-endian bytes.
std::string little_endian(std::uint32_t value, int bytes) {
    std::string text;
    for (int i = 0; i < bytes; ++i)
        text += static_cast<char>((value >> (8 * i)) & 0xff);
    return text;
}

// A RIFF chunk, padded to an even length.
std::string chunk(std::string_view tag, const std::string& payload) {
    std::string text = std::string(tag) + little_endian(payload.size(), 4) + payload;
    if (payload.size() % 2 != 0) text += '\0';
    return text;
}

TEST(ArtworkValidation, AnimatedWebpIsJudgedByItsFirstFrame) {
    // Two frames of 64 x 64 on their canvas, each the image chunk of a still lossless WebP.
    const std::string still = webp_bytes(64, 64, true);
    ASSERT_EQ(still.substr(12, 4), "VP8L");
    const std::string image = still.substr(12);
    std::string frames;
    for (int i = 0; i < 2; ++i) {
        frames += chunk("ANMF", little_endian(0, 3) + little_endian(0, 3) + little_endian(63, 3) +
                                    little_endian(63, 3) + little_endian(100, 3) + '\0' + image);
    }
    const std::string body = chunk("VP8X", std::string(1, '\x02') + little_endian(0, 3) +
                                               little_endian(63, 3) + little_endian(63, 3)) +
                             chunk("ANIM", little_endian(0, 4) + little_endian(0, 2)) + frames;
    const std::string animated = "RIFF" + little_endian(4 + body.size(), 4) + "WEBP" + body;
    EXPECT_EQ(error_text(artwork::validate_artwork(animated, "image/webp")), "ok: webp");
    EXPECT_FALSE(artwork::validate_artwork(animated.substr(0, animated.size() - 40), "image/webp"));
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
