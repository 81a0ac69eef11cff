#pragma once

// Reading the podcast directory's search answers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/base/result.hpp"

namespace quillora::core::directory {

// Search answers larger than this are refused.
inline constexpr std::size_t max_search_response_bytes = 2 * 1024 * 1024;

// One podcast found by a search; every text is taken from the answer, trimmed.
struct SearchResult {
    std::string title;                       // never empty
    std::string feed_url;                    // as `feed::http_url` normalises it
    std::optional<std::string> artwork_url;  // likewise
    std::optional<std::string> artist;
    std::optional<std::string> genre;                // never the catch-all "Podcasts"
    std::optional<std::uint32_t> episode_count;      // at least 1
    std::optional<std::string> latest_release_date;  // "YYYY-MM-DD"

    bool operator==(const SearchResult&) const = default;
};

// The results of a search answer, in answer order. Elements without a title or a usable feed
// address are left out. Fails when the text is over 2 MiB, is not JSON, or has no "results"
// array.
base::Result<std::vector<SearchResult>> parse_apple_response(std::string_view text);

}  // namespace quillora::core::directory
