#pragma once

// The search results mode of the main pane and the scopes it searches.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillora/core/directory/search.hpp"
#include "quillora/core/library_search/library_search.hpp"

namespace quillora::desktop {

enum class SearchScope : std::uint8_t { All = 0, Library = 1, Directory = 2 };

// The search results mode of the main pane.
struct SearchState {
    std::string query;
    std::vector<core::LibraryHit> library_hits;
    std::vector<core::directory::SearchResult> directory_results;
    std::uint64_t generation = 0;
    // The directory search has not answered yet.
    bool directory_search_running = false;
    // The query was typed and has not rested yet, or a search as you type is still to ask the
    // directory: the results may change at once, so their count is shown but not said.
    bool settling = false;
    // Why the last explicit directory search failed.
    std::optional<std::string> error;
    // The title/show hits are no longer capped at 5 (All scope).
    bool show_all_title_hits = false;
    // The notes hits group is expanded (All scope).
    bool show_notes_hits = false;
};

}  // namespace quillora::desktop
