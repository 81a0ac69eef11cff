// Answers of the podcast directory: search answers, chart answers and chart lookups. The one
// input stands for both answers of a chart, so that a text with a chart and results joins them.

#include "quillora/core/directory/charts.hpp"
#include "quillora/core/directory/search.hpp"
#include "support.hpp"

namespace directory = quillora::core::directory;
using quillora::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = quillora::fuzz::text_of(data, size);
    if (auto results = directory::parse_apple_response(text)) {
        for (const directory::SearchResult& result : *results) {
            require(!result.title.empty(), "a search result has a title");
            require(!result.episode_count || *result.episode_count >= 1,
                    "an episode count is at least 1");
        }
    }
    if (auto entries = directory::parse_chart_response(text)) {
        for (const directory::ChartEntry& entry : *entries)
            require(!entry.id.empty(), "a chart entry has an id");
    }
    (void)directory::parse_chart_shows(text, text);
    return 0;
}
