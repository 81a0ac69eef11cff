#pragma once

// The artwork cache on disk: which cached file is usable, the size variants beside a cached file,
// and the removal of cache rows and files that nothing refers to any more.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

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
// show and no episode names any more, and deletes those rows.
base::Status prune_artwork_cache(Store& store);

}  // namespace quillora::core::artwork
