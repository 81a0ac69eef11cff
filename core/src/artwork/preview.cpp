/*
 * Keeps downloaded artwork previews as files named after a hash of the address they were fetched
 * from, in a directory derived from the media directory. fetch_preview answers from an existing
 * file where it can, and otherwise downloads, validates, bounds the directory and writes.
 * preview_artwork_worker drives it from a shared queue, adapting the address to the wanted size
 * before it is hashed and sending each result under the address as queued. Callers use
 * preview_pixel_size and previews_to_fetch to work out what to request.
 */
#include "quillora/core/artwork/preview.hpp"

#include <unistd.h>

#include <cmath>
#include <limits>

#include "path_parts.hpp"
#include "quillora/base/files.hpp"
#include "quillora/base/hash.hpp"
#include "quillora/base/uuid.hpp"
#include "quillora/core/artwork/artwork.hpp"
#include "regular_file.hpp"

namespace quillora::core::artwork {
namespace {

namespace fs = std::filesystem;

// Probed in this order by fetch_preview and also accepted by is_preview_name, so a format added to
// the artwork code needs its extension here to be found again and cleaned up.
constexpr std::string_view kPreviewExtensions[] = {"jpg", "png", "webp"};

bool is_lower_hex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// "{hash}.{jpg|png|webp}": a preview file.
bool is_preview_name(std::string_view name) {
    // 18 bytes are 16 digits, the dot and at least one byte of extension. The size test comes
    // first so that the index and both substr calls stay in range.
    if (name.size() < 18 || name[16] != '.' || !is_lower_hex(name.substr(0, 16))) return false;
    const std::string_view extension = name.substr(17);
    for (std::string_view known : kPreviewExtensions) {
        if (extension == known) return true;
    }
    return false;
}

// A preview being written: the temporary file of a replacement, or ".{hash}.{uuid}.part" as
// earlier versions named it.
bool is_partial_name(std::string_view name) {
    if (base::is_pending_file_name(name)) {
        // Cutting the leading dot and a 13-byte tag leaves the target's name: a pending name of 34
        // bytes leaves 20, such as 16 digits and ".jpg".
        constexpr std::size_t kTag = std::string_view(".01234567.tmp").size();
        return is_preview_name(name.substr(1, name.size() - 1 - kTag));
    }
    // 59 bytes in all, which puts the uuid at index 18 and ".part" at index 54.
    constexpr std::size_t kLength = 1 + 16 + 1 + 36 + 5;
    if (name.size() != kLength || name[0] != '.' || name[17] != '.') return false;
    if (!is_lower_hex(name.substr(1, 16)) || name.substr(kLength - 5) != ".part") return false;
    const std::string_view uuid = name.substr(18, 36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? uuid[i] != '-' : !is_lower_hex(uuid.substr(i, 1))) return false;
    }
    return true;
}

// At the bound, removes the preview files and partial files from the directory. Anything else
// there (a user's own files, subdirectories) stays, though it counts toward the bound.
base::Status bound_directory(const fs::path& directory) {
    std::error_code error;
    std::size_t entries = 0;
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        ++entries;
    }
    if (error) return base::io_error(error, "list directory", directory);
    // Reaching the bound clears all recognised files at once, not just the oldest, so the count is
    // finished before anything is deleted.
    if (entries < kPreviewDirectoryBound) return base::Ok{};
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().native();
        // A failed unlink is ignored: the entry stays and the new preview can still be written.
        if (is_preview_name(name) || is_partial_name(name)) (void)::unlink(it->path().c_str());
    }
    if (error) return base::io_error(error, "list directory", directory);
    return base::Ok{};
}

}  // namespace

// Refuses a media directory that already bears the preview name, because both would then be the
// same directory and bound_directory would delete from among the media files.
base::Result<fs::path> previews_dir(const fs::path& media_dir) {
    constexpr std::string_view kPreviewsName = "artwork-previews";
    const auto name = last_name(media_dir);
    if (!name || *name == kPreviewsName) {
        return base::Error("media and preview directories must differ");
    }
    return with_last_name(media_dir, kPreviewsName);
}

// The appended 0xff byte is part of the hashed input, and changing it would leave stored previews
// unfindable. Zero padding keeps the 16 digits that is_preview_name demands: 0x2a becomes fourteen
// zeros and "2a".
std::string preview_hash(std::string_view url) {
    std::string bytes(url);
    bytes += '\xff';
    return fmt::format("{:016x}", base::siphash13(bytes));
}

std::string preview_fetch_url(std::string_view url, std::uint32_t pixel_size) {
    std::string address(url);
    if (pixel_size > 200) return address;
    constexpr std::string_view kLarge = "/600x600bb.";
    constexpr std::string_view kSmall = "/200x200bb.";
    // Both patterns have 11 bytes, so the search resumes just behind the replaced text.
    // "/600x600bb.jpg" becomes "/200x200bb.jpg".
    for (std::size_t at = address.find(kLarge); at != std::string::npos;
         at = address.find(kLarge, at + kSmall.size())) {
        address.replace(at, kLarge.size(), kSmall);
    }
    return address;
}

base::Result<fs::path> fetch_preview(const fs::path& media_dir, std::string_view url) {
    QUILLORA_TRY(const fs::path directory, previews_dir(media_dir));
    const std::string hash = preview_hash(url);
    for (std::string_view extension : kPreviewExtensions) {
        fs::path existing = directory / fmt::format("{}.{}", hash, extension);
        // A hit is judged by file type alone; the contents are not read again.
        if (names_regular_file(existing)) return existing;
    }

    QUILLORA_TRY(const ArtworkDownload download, download_artwork(url));
    QUILLORA_TRY(const std::string extension,
                 validate_artwork(download.body, download.content_type));
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) return base::io_error(error, "create directory", directory);
    // Bounding comes before the write, so this call cannot delete the preview it is about to add.
    QUILLORA_CHECK(bound_directory(directory));

    const fs::path target = directory / fmt::format("{}.{}", hash, extension);
    QUILLORA_CHECK(base::replace_file(target, download.body));
    return target;
}

// Test and removal share one lock, so two workers cannot take the same entry. An empty queue gives
// nullopt at once instead of waiting, which ends the worker's loop.
std::optional<std::string> PreviewQueue::take() {
    std::lock_guard lock(mutex);
    if (urls.empty()) return std::nullopt;
    std::string url = std::move(urls.front());
    urls.pop_front();
    return url;
}

void preview_artwork_worker(fs::path media_dir, std::shared_ptr<PreviewQueue> queue,
                            std::uint32_t pixel_size, base::Sender<PreviewArtworkResult> results) {
    while (auto url = queue->take()) {
        auto path = fetch_preview(media_dir, preview_fetch_url(*url, pixel_size));
        // Nobody listens any more when the send fails; the files still serve later requests.
        (void)results.send({std::move(*url), std::move(path)});
    }
}

// Rounds up so that a fraction of a pixel still gets a whole one: 33 at scale 1.5 is 49.5 and
// gives 50. A scale that is zero, negative or not finite counts as 1.
std::uint32_t preview_pixel_size(float logical_size, float scale) {
    const double factor = std::isfinite(scale) && scale > 0 ? scale : 1.0;
    const double pixels = std::ceil(static_cast<double>(logical_size) * factor);
    if (!(pixels >= 1)) return 1;  // also not a number
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    // Tested before the cast, since converting a double beyond the integer's range is undefined
    // behaviour. Infinity ends here too.
    if (pixels >= static_cast<double>(kMax)) return kMax;
    return static_cast<std::uint32_t>(pixels);
}

// A known path is checked on disk again because bound_directory may have deleted the file since.
// The order of the addresses and any duplicates are kept.
std::vector<std::string> previews_to_fetch(const std::vector<std::string>& urls,
                                           const std::unordered_map<std::string, fs::path>& known) {
    std::vector<std::string> wanted;
    for (const std::string& url : urls) {
        const auto found = known.find(url);
        if (found == known.end() || !names_regular_file(found->second)) wanted.push_back(url);
    }
    return wanted;
}

}  // namespace quillora::core::artwork
