#include "quillora/core/directory/workers.hpp"

#include <utility>

namespace quillora::core::directory {

void directory_search_worker(base::Sender<DirectorySearchResult> sender, AppleDirectory directory,
                             std::string query, std::uint64_t generation, bool explicit_search) {
    auto outcome = directory.search(query);
    (void)sender.send(
        DirectorySearchResult{std::move(query), generation, explicit_search, std::move(outcome)});
}

void chart_worker(base::Sender<ChartResult> sender, AppleDirectory directory, std::string country,
                  std::optional<std::uint32_t> genre, std::uint64_t generation) {
    (void)sender.send(
        ChartResult{generation, directory.top_shows(country, genre, kChartWorkerLimit)});
}

}  // namespace quillora::core::directory
