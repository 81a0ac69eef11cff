#pragma once

// The model behind the search results, the command palette and the directory browse: the
// selectable rows of a search, the live-search gate, the cache of recent directory answers, the
// palette's entries and their matching, and the charts countries.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillora/core/directory/genres.hpp"
#include "quillora/core/directory/search.hpp"
#include "quillora/core/library_search/library_search.hpp"
#include "quillora/desktop/commands.hpp"
#include "quillora/desktop/theme_choice.hpp"
#include "quillora/player/playback.hpp"

namespace quillora::desktop {

enum class SearchScope : std::uint8_t;

// One selectable row of the search results.
struct SearchRow {
    enum Kind : std::uint8_t { LibraryHit = 0, ShowAll = 1, Directory = 2, NotesHeader = 3 };

    Kind kind = LibraryHit;
    // NotesHeader: the notes group is expanded.
    bool expanded = false;
    // LibraryHit: index into the hits; ShowAll: number of title/show hits; Directory: index into
    // the directory results; NotesHeader: number of notes hits.
    std::size_t value = 0;
    // Position among all selectable rows.
    std::size_t selection_index = 0;
    // Position of the row's element in the results list, headers and status lines counted.
    std::size_t item_index = 0;

    bool operator==(const SearchRow&) const = default;
};

// The rows of one search, by group and in display order.
struct SearchRows {
    std::vector<SearchRow> title_rows;
    std::vector<SearchRow> directory_rows;
    std::vector<SearchRow> notes_rows;
    std::vector<SearchRow> all_rows;
    std::optional<SearchRow> show_all;
    std::optional<SearchRow> notes_header;
    std::size_t title_count = 0;
    std::size_t notes_count = 0;
    std::size_t directory_count = 0;
    std::size_t total = 0;
};

// The title/show hits show 5 rows until the user asks for all of them.
inline constexpr std::size_t kTitleHitsShown = 5;

// The rows for `hits` and `directory_count` directory results in `scope`, with the two
// expansion flags of the search.
SearchRows rebuild_search_rows(const std::vector<core::LibraryHit>& hits,
                               std::size_t directory_count, SearchScope scope,
                               bool show_all_title_hits, bool show_notes_hits);

// Whether a search-as-you-type directory search may start now for `query`: live search is on,
// no back-off holds, and the query has at least 3 characters that are not white space.
bool live_search_ready(std::string_view query, bool enabled,
                       std::optional<std::chrono::steady_clock::time_point> backoff_until,
                       std::chrono::steady_clock::time_point now);

// Recent successful directory searches, oldest first, keyed by the trimmed, lower-cased query.
using DirectorySearchCache =
    std::deque<std::pair<std::string, std::vector<core::directory::SearchResult>>>;
inline constexpr std::size_t kDirectoryCacheEntries = 30;

// The cached results of `query`; a hit becomes the most recent entry.
std::optional<std::vector<core::directory::SearchResult>> directory_cache_get(
    DirectorySearchCache& cache, std::string_view query);
// Stores the results of `query` as the most recent entry, dropping the oldest beyond 30.
void directory_cache_insert(DirectorySearchCache& cache, std::string_view query,
                            std::vector<core::directory::SearchResult> results);

// The countries whose charts can be browsed, in the order the settings list them.
struct ChartCountry {
    std::string_view code;
    std::string_view name;
};
extern const std::array<ChartCountry, 10> CHART_COUNTRIES;

// The name of a charts country, or the code in upper case when it is not one of them.
std::string country_label(std::string_view code);

// One entry of the command palette.
struct PaletteEntry {
    enum class Kind : std::uint8_t {
        Command,
        Show,
        Episode,
        DirectorySearch,
        SwitchLibrary,
        NewLibrary,
        Theme,
        SleepTimer,
    };

    Kind kind = Kind::Command;
    // Command: its description; Show: its title; DirectorySearch: the trimmed query as typed;
    // SwitchLibrary, Theme, SleepTimer: the label.
    std::string text;
    // Command: its group; Show: its author.
    std::string detail;
    // Command: the key as shown, empty for commands the palette alone offers.
    std::string key_label;
    // Command: 0 to 3; Show: 0 or 1.
    std::uint8_t rank = 0;
    Command command = Command::AddShowByUrl;
    // Show: the subscription id; SwitchLibrary: the library id.
    std::string id;
    std::optional<core::LibraryHit> hit;
    ThemeChoice theme = ThemeChoice::System;
    // SleepTimer: the choice; none turns the timer off.
    std::optional<player::SleepChoice> sleep;

    // The text compared with the query for exact matches; none for the directory entry.
    std::optional<std::string> label() const;
};

// 0 when the lower-cased label starts with `query`, 1 when it holds it further on, none when it
// does not hold it. `query` is trimmed and lower-cased; the empty query matches at 0.
std::optional<std::uint8_t> query_match(std::string_view label, std::string_view query);

// False for an entry whose lower-cased label equals `query`, so that exact matches sort first.
bool palette_sort_key(std::string_view query, const PaletteEntry& entry);

}  // namespace quillora::desktop
