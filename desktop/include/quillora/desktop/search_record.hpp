#pragma once

// The state of search and the command palette in the window.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillora/core/directory/search.hpp"
#include "quillora/core/library_search/library_search.hpp"
#include "quillora/desktop/search_state.hpp"

namespace quillora::desktop {

// Search and palette: the selected row of the search results, the generations that drop stale
// library and directory searches, the live search's schedule, the directory answers kept for the
// scopes, and the command palette's query, hits and highlighted entry. The search room
// (src/search) changes it.
struct SearchRecord {
    bool search_rows_present = false;
    std::size_t search_selected = 0;
    std::deque<std::pair<std::string, std::vector<core::directory::SearchResult>>> directory_cache;
    std::uint64_t search_generation = 0;
    std::uint64_t search_debounce_generation = 0;
    std::optional<std::chrono::steady_clock::time_point> last_live_search_at;
    std::optional<std::chrono::steady_clock::time_point> live_search_retry_at;
    bool palette_open = false;
    bool palette_run_pending = false;
    std::string palette_query;
    std::vector<core::LibraryHit> palette_hits;
    std::size_t palette_selected = 0;
    std::uint64_t palette_generation = 0;
    // The search results mode of the main pane, and its scope.
    std::optional<SearchState> search;
    SearchScope search_scope = SearchScope::All;
};

}  // namespace quillora::desktop
