#pragma once

// The worker threads behind the directory views: one runs a directory search, one loads a top
// chart. Each sends exactly one message, stamped with the generation the root view gave it so
// that answers to superseded requests can be dropped; a message whose receiver is gone is dropped.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillora/base/channel.hpp"
#include "quillora/base/result.hpp"
#include "quillora/core/directory/directory.hpp"

namespace quillora::core::directory {

struct DirectorySearchResult {
    // The query exactly as the root view handed it over.
    std::string query;
    std::uint64_t generation = 0;
    // The user asked for this search; false for a live search started while typing.
    bool explicit_search = false;
    base::Result<std::vector<SearchResult>> outcome;
};

struct ChartResult {
    std::uint64_t generation = 0;
    base::Result<std::vector<ChartShow>> outcome;
    // The chart cache could not be used or written; the outcome stands.
    std::optional<base::Error> cache_error;
};

// The number of shows a chart load asks for.
inline constexpr unsigned kChartWorkerLimit = 50;

void directory_search_worker(base::Sender<DirectorySearchResult> sender, AppleDirectory directory,
                             std::string query, std::uint64_t generation, bool explicit_search);
void chart_worker(base::Sender<ChartResult> sender, AppleDirectory directory, std::string country,
                  std::optional<std::uint32_t> genre, std::uint64_t generation);

}  // namespace quillora::core::directory
