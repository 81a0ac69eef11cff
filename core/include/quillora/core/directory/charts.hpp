#pragma once

// The directory's top charts: reading a chart answer and the lookup answer that gives the charted
// shows' feeds, and the cache files that keep both for six hours.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/base/result.hpp"

namespace quillora::core::directory {

inline constexpr std::size_t max_chart_response_bytes = 4 * 1024 * 1024;
inline constexpr std::size_t max_lookup_response_bytes = 8 * 1024 * 1024;
// A cache file holds both answers as JSON strings, which escaping makes at most twice as long.
inline constexpr std::size_t max_chart_cache_bytes =
    2 * (max_chart_response_bytes + max_lookup_response_bytes) + 1024;

// A cache file younger than this serves its chart without a request.
inline constexpr std::uint64_t chart_cache_seconds = 21'600;

// What the cache stands for a chart that had no entries, and so needed no lookup.
inline constexpr std::string_view empty_lookup = R"({"resultCount":0,"results":[]})";

// One show of a chart answer.
struct ChartEntry {
    std::string id;                        // never empty; as the answer gives it
    std::string name;                      // trimmed; may be empty
    std::string artist;                    // trimmed; may be empty
    std::string summary;                   // trimmed, white space runs collapsed; may be empty
    std::string category;                  // as the answer gives it; may be empty
    std::optional<std::string> image_url;  // as `feed::http_url` normalises it

    bool operator==(const ChartEntry&) const = default;
};

// A charted show with the feed address its lookup result gave.
struct ChartShow : ChartEntry {
    std::string feed_url;  // as `feed::http_url` normalises it

    bool operator==(const ChartShow&) const = default;
};

// The contents of one chart cache file.
struct ChartCacheRecord {
    std::uint64_t fetched_at = 0;  // seconds since the Unix epoch
    std::string chart;             // the chart answer as received
    std::string lookup;            // the lookup answer as received, or `empty_lookup`

    bool operator==(const ChartCacheRecord&) const = default;
};

// "chart-{key}.json", the cache file of a chart key ("us-all-50", "gb-1303-50").
std::string chart_cache_file_name(std::string_view key);

// The record of the key's cache file in `directory`, or none when the file is missing, not a
// regular file, larger than `max_chart_cache_bytes`, not UTF-8, not JSON, or lacks one of the
// three values.
std::optional<ChartCacheRecord> read_chart_cache(const std::filesystem::path& directory,
                                                 std::string_view key);

// The compact JSON text of a cache file: "fetched_at", "chart", "lookup", in this order.
std::string chart_cache_text(const ChartCacheRecord& record);

// The entries of a chart answer in chart order; entries without an id are left out. Fails when
// the text is over 4 MiB, is not JSON, or has nothing at "/feed/entry".
base::Result<std::vector<ChartEntry>> parse_chart_response(std::string_view text);

// The chart's entries joined with the feed addresses of the lookup answer; entries that the
// lookup gives no usable feed for are left out. Fails as `parse_chart_response` does, and when
// the lookup text is over 8 MiB, is not JSON, or has no "results" array.
base::Result<std::vector<ChartShow>> parse_chart_shows(std::string_view chart_text,
                                                       std::string_view lookup_text);

}  // namespace quillora::core::directory
