#pragma once

// The artwork cache on disk: which cached file is usable, the size variants beside a cached file,
// and the removal of cache rows and files that nothing refers to any more.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "quillora/base/result.hpp"

namespace quillora::core {
class Store;
}

namespace quillora::core::artwork {

// The largest artwork file the cache keeps or draws.
inline constexpr std::uintmax_t kMaxArtworkBytes = 5 * 1024 * 1024;

// The pixel sizes of the variants kept beside each cached file, ascending.
inline constexpr std::uint32_t kVariantSizes[] = {128, 256, 512};

// `path` when it names a regular file (after following links) of 1 byte to kMaxArtworkBytes;
// none otherwise, also when it cannot be examined.
std::optional<std::filesystem::path> usable_artwork_file(std::filesystem::path path);

// The first of the two paths that is usable, or none.
std::optional<std::filesystem::path> first_cached_artwork(
    const std::optional<std::filesystem::path>& first,
    const std::optional<std::filesystem::path>& second);

// The file of the `size` pixel variant of a cached file: "U.jpg" gives "U.128.jpg" in the same
// directory, "cover" gives "cover.128". Touches no file.
std::filesystem::path variant_path(const std::filesystem::path& path, std::uint32_t size);

// Removes the size variants of a cached file, ignoring their errors, then the file itself, and
// returns the outcome of that last removal (std::errc::no_such_file_or_directory when it was
// missing).
std::error_code remove_with_variants(const std::filesystem::path& path);

// Inside the caller's transaction: records for deletion the files of cache rows whose address no
// show and no episode names any more, and deletes those rows and the failures of such addresses.
base::Status prune_artwork_cache(Store& store);

// ---- Downloading and validating artwork images ----
//
// Every artwork image passes through download_artwork and validate_artwork before it is stored:
// one bounded request, then proof that the bytes are a PNG, JPEG or WebP image that agrees with
// its declared type and decodes within fixed limits. Cached files are judged by their size and
// signature alone.

// Image formats told apart by their leading bytes, in the order they are tried.
enum class ImageFormat {
    Png,
    Jpeg,
    Gif,
    Webp,
    Tiff,
    Dds,
    Bmp,
    Ico,
    RadianceHdr,
    Avif,
    OpenExr,
    Qoi,
    Pnm,
    Farbfeld,
};

// The format whose signature `bytes` starts with; none when no signature matches.
std::optional<ImageFormat> sniff_image_format(std::string_view bytes);

// The file extension of an accepted artwork format ("png", "jpg", "webp"); none for the others.
std::optional<std::string_view> artwork_extension(ImageFormat format);

// The body of an artwork response and its "Content-Type" (none when absent or not visible
// ASCII).
struct ArtworkDownload {
    std::string body;
    std::optional<std::string> content_type;
};

// One GET of an http or https artwork address: 20 s in all, at most 5 redirects (each target
// checked like the address itself), a body of at most kMaxArtworkBytes.
base::Result<ArtworkDownload> download_artwork(std::string_view url);

// Proves that `body` is a PNG, JPEG or WebP image that agrees with `content_type` and decodes
// within 4096 x 4096 pixels and 64 MiB; returns its extension ("png", "jpg" or "webp").
base::Result<std::string> validate_artwork(std::string_view body,
                                           const std::optional<std::string>& content_type);

// True when `path` is a usable artwork file whose first bytes carry a PNG, JPEG or WebP
// signature. Reads at most 64 bytes and never decodes; every failure answers false.
bool is_valid_cached_artwork(const std::filesystem::path& path);

// An artwork file moved into its final place whose database row is not committed yet. The file
// is deleted when the guard goes away still holding it; publish() hands it over for good.
class InstalledFile {
  public:
    explicit InstalledFile(std::filesystem::path path) : path_(std::move(path)) {}
    InstalledFile(InstalledFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    InstalledFile& operator=(InstalledFile&&) = delete;
    InstalledFile(const InstalledFile&) = delete;
    InstalledFile& operator=(const InstalledFile&) = delete;
    ~InstalledFile();

    // Takes the path out: the file stays.
    std::optional<std::filesystem::path> publish() { return std::exchange(path_, {}); }
    const std::optional<std::filesystem::path>& path() const { return path_; }

  private:
    std::optional<std::filesystem::path> path_;
};

// ---- Size variants ----

// Creates each missing 128, 256 and 512 pixel variant (longer side) that is smaller than the
// image in `path`, resized with Lanczos3 and encoded in the image's own format, each written to
// a temporary file and renamed into place. A path that is not a usable artwork file creates
// nothing; the pixels are decoded only when a variant is missing. Returns the number of variants
// created.
base::Result<std::uint64_t> ensure_variants(const std::filesystem::path& path);

// The file to draw for a slot of `size` pixels: the smallest usable variant not smaller than the
// slot, else the full-size file, else the largest usable smaller variant; none when nothing is
// usable. Reads metadata only.
std::optional<std::filesystem::path> best_artwork_path(
    const std::optional<std::filesystem::path>& path, std::uint32_t size);

}  // namespace quillora::core::artwork
