/*
 * Runs one directory request per call and sends its outcome, success or error, as a single
 * message. The generation is returned untouched with the result, and a failed send is ignored.
 */
#include "quillora/core/directory/workers.hpp"

#include <utility>

namespace quillora::core::directory {

void directory_search_worker(base::Sender<DirectorySearchResult> sender, AppleDirectory directory,
                             std::string query, std::uint64_t generation, bool explicit_search) {
    // The search must finish before the query is moved into the message.
    auto outcome = directory.search(query);
    (void)sender.send(
        DirectorySearchResult{std::move(query), generation, explicit_search, std::move(outcome)});
}

void chart_worker(base::Sender<ChartResult> sender, AppleDirectory directory, std::string country,
                  std::optional<std::uint32_t> genre, std::uint64_t generation) {
    std::optional<base::Error> cache_error;
    directory.cache_failed = [&](base::Error error) {
        // Only the first cache failure is kept; it travels beside the outcome rather than
        // replacing it.
        if (!cache_error) cache_error = std::move(error);
    };
    auto outcome = directory.top_shows(country, genre, kChartWorkerLimit);
    (void)sender.send(ChartResult{generation, std::move(outcome), std::move(cache_error)});
}

}  // namespace quillora::core::directory
