#pragma once

// Preview artwork: a disposable cache of the artwork of shows that are not subscribed (directory
// search results, charts, browse tiles). Files lie flat in "artwork-previews" beside the media
// directory, named by a hash of the image address; no row refers to them, and the directory is
// emptied of them once it holds 400 entries.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillora/base/channel.hpp"
#include "quillora/base/result.hpp"

namespace quillora::core::artwork {

// Entries at which the previews directory is emptied before a new file is added.
inline constexpr std::size_t kPreviewDirectoryBound = 400;
// Workers started per request.
inline constexpr std::size_t kPreviewWorkers = 4;

// The previews directory of a media directory: its sibling "artwork-previews".
base::Result<std::filesystem::path> previews_dir(const std::filesystem::path& media_dir);

// The 16 lower-case hex digits of SipHash-1-3 (zero keys) over the address bytes and one 0xFF.
std::string preview_hash(std::string_view url);

// The address to fetch for slots of `pixel_size`: up to 200 pixels, the directory's 200-pixel
// rendition ("/600x600bb." becomes "/200x200bb.").
std::string preview_fetch_url(std::string_view url, std::uint32_t pixel_size);

// The local file of one preview address, downloaded and validated when none exists yet.
base::Result<std::filesystem::path> fetch_preview(const std::filesystem::path& media_dir,
                                                  std::string_view url);

// One preview: the address as queued, and its file or why there is none.
struct PreviewArtworkResult {
    std::string url;
    base::Result<std::filesystem::path> path;
};

// Addresses shared by the workers of one request; each is taken by exactly one worker.
struct PreviewQueue {
    std::mutex mutex;
    std::deque<std::string> urls;

    std::optional<std::string> take();
};

// The body of a preview worker thread: fetches queued addresses until the queue is empty and
// sends one result per address, the failures included.
void preview_artwork_worker(std::filesystem::path media_dir, std::shared_ptr<PreviewQueue> queue,
                            std::uint32_t pixel_size, base::Sender<PreviewArtworkResult> results);

// The pixel edge of a slot `logical_size` points wide at `scale` (a scale that is not a positive
// finite number counts as 1): rounded up, at least 1, saturating.
std::uint32_t preview_pixel_size(float logical_size, float scale);

// The addresses, in order, that `known` has no usable file for: no entry, or an entry whose
// path is not a regular file.
std::vector<std::string> previews_to_fetch(
    const std::vector<std::string>& urls,
    const std::unordered_map<std::string, std::filesystem::path>& known);

}  // namespace quillora::core::artwork
