#pragma once

// The public podcast directory: searching it for shows and asking it for per-country top charts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/base/result.hpp"
#include "quillora/core/directory/charts.hpp"
#include "quillora/core/directory/search.hpp"

namespace quillora::core::directory {

// The directory's origin; the search, lookup and chart paths lie below it.
inline constexpr std::string_view default_directory_url = "https://itunes.apple.com";

// One GET of a directory address: 15 seconds for the request, redirects followed by hand (at most
// five, each target passing the address check), a status of 400 or above an error, and the body
// read under `cap` bytes and required to be UTF-8. Errors carry the context "request podcast
// directory", "read directory response" or "directory response must be UTF-8".
// A directory that cannot be reached (its host not found, no connection, no answer in time) also
// carries that condition as the error's os_error, kept through every context phrase added later.
base::Result<std::string> directory_get(std::string_view address, std::uint64_t cap);

// Whether a failure of a directory request, or of a search or chart built on it, is that the
// directory could not be reached: this device is offline, or the directory is. Decided by the
// condition directory_get gave the error, never by its words.
bool is_unreachable(const base::Error& error);

// What the application asks of a podcast directory.
class PodcastDirectory {
  public:
    virtual ~PodcastDirectory() = default;

    // The shows found for `term` (at most 25 asked for), in the directory's order.
    virtual base::Result<std::vector<SearchResult>> search(std::string_view term) const = 0;

    // The top shows of a country ("us"), overall or for one genre id, at most `limit` (and at
    // most 100) of them, with their feed addresses.
    virtual base::Result<std::vector<ChartShow>> top_shows(std::string_view country,
                                                           std::optional<std::uint32_t> genre,
                                                           unsigned limit) const = 0;
};

// The Apple podcast directory. A small value that the caller builds for each job.
class AppleDirectory final : public PodcastDirectory {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Where chart answers are cached: a directory of this user's alone, created 0700 when missing.
    // None keeps no cache on disk.
    std::optional<std::filesystem::path> charts_cache_dir;
    // Told when the chart cache cannot be used or written; the chart is served either way.
    std::function<void(base::Error)> cache_failed;
    // The directory's origin, without a trailing "/".
    std::string base_url = std::string(default_directory_url);
    // The time by which cache files are dated and aged.
    Clock clock = [] { return std::chrono::system_clock::now(); };

    base::Result<std::vector<SearchResult>> search(std::string_view term) const override;
    base::Result<std::vector<ChartShow>> top_shows(std::string_view country,
                                                   std::optional<std::uint32_t> genre,
                                                   unsigned limit) const override;

  private:
    void report_cache_error(base::Error error) const;
};

}  // namespace quillora::core::directory
