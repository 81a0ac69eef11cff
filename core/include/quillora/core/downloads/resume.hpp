#pragma once

// The side files of an unfinished download and the rules for continuing it. While an episode
// downloads, three hidden files sit beside its media file F in the media directory: ".F.part"
// (the bytes received so far), ".F.resume.json" (what they were fetched from) and ".F.lock"
// (held while a transfer runs). A later attempt continues the part file only when the server
// still serves the same bytes, proven by a strong ETag or a Last-Modified date.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillora/base/result.hpp"

namespace quillora::core::downloads::resume {

// The largest episode file: 2 GiB, inclusive.
inline constexpr std::uint64_t kMaxMediaBytes = std::uint64_t{1} << 31;
// The most of a metadata file that is read.
inline constexpr std::size_t kMaxMetadataBytes = 64 * 1024;

struct PartialPaths {
    std::filesystem::path media_path;     // directory / F
    std::filesystem::path part_path;      // directory / ".F.part"
    std::filesystem::path metadata_path;  // directory / ".F.resume.json"
    std::filesystem::path lock_path;      // directory / ".F.lock"

    bool operator==(const PartialPaths&) const = default;
};

// What a part file was fetched from. Stored as one compact JSON object with the keys "url",
// "etag", "last_modified" and "total" in this order, absent values as null.
struct Metadata {
    std::string url;                           // the checked enclosure address
    std::optional<std::string> etag;           // the ETag header as received, quotes included
    std::optional<std::string> last_modified;  // the Last-Modified header as received
    std::optional<std::uint64_t> total;        // the whole file's size in bytes

    // The "If-Range" value that proves the server still has the same file: a strong ETag, else a
    // Last-Modified that parses as an HTTP date; none when neither qualifies.
    std::optional<std::string> validator() const;

    std::string to_json() const;

    bool operator==(const Metadata&) const = default;
};

// Creates the media directory (with missing parents), resolves it to its canonical form and
// returns the four paths of the episode's download inside it.
base::Result<PartialPaths> paths(const std::filesystem::path& media_dir,
                                 std::string_view episode_id, std::string_view enclosure_url);

// The stored metadata; none when the file is missing, unreadable, longer than 64 KiB, not one
// JSON object, without a string "url", with a repeated key or with a value of the wrong type.
std::optional<Metadata> read_metadata(const std::filesystem::path& metadata_path);

// Replaces the metadata file atomically: written to the same path with its last extension
// replaced by "tmp", flushed to stable storage, then renamed into place.
base::Status save_metadata(const std::filesystem::path& metadata_path, const Metadata& metadata);

// Checks a 206 answer to a request from `offset` before its body is appended: the
// "Content-Range" text, the "Content-Length" if any, and the validators of the response
// (`received`) against those stored (`stored`). Returns the full size of the file.
base::Result<std::uint64_t> validate_range(std::uint64_t offset, const Metadata& stored,
                                           std::string_view content_range,
                                           std::optional<std::uint64_t> content_length,
                                           const Metadata& received);

// Deletes the part file, then the metadata file; a missing file is no error. The lock file and
// the media file stay.
base::Status clear_partial(const PartialPaths& paths);

// Reads up to `size` bytes of a response body into `buffer`; 0 at its end.
using BodyReader = std::function<base::Result<std::size_t>(char* buffer, std::size_t size)>;
// Told the full size when known and the bytes the part file holds.
using ProgressCallback =
    std::function<void(std::optional<std::uint64_t> total, std::uint64_t downloaded)>;

// Appends the body to the part file, which must hold exactly `offset` bytes (it is truncated when
// `offset` is 0), reporting progress after every chunk. The part file is flushed to stable
// storage whatever happens once it is open; a complete body (of `expected_total` bytes when
// known, and not empty) is then renamed to the media path and the metadata file deleted.
// Returns the media path.
base::Result<std::filesystem::path> append_body(const BodyReader& body, const PartialPaths& paths,
                                                std::uint64_t offset,
                                                std::optional<std::uint64_t> expected_total,
                                                const ProgressCallback& progress);

}  // namespace quillora::core::downloads::resume
