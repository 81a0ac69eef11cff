// The search model: the selectable rows of a search, the live-search gate and the cache of
// recent directory answers.

#include <algorithm>

#include "quillora/base/unicode.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/search.hpp"
#include "quillora/desktop/search_state.hpp"

namespace quillora::desktop {

namespace {

// The characters of `text` that are not white space.
std::size_t non_space_chars(std::string_view text) {
    std::size_t count = 0;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const base::DecodedChar decoded = base::decode_utf8(text, offset);
        // Characters are counted, not bytes, so a three-character Japanese query of nine bytes
        // gets past the limit in live_search_ready, while "a b" counts as two and does not.
        if (!base::is_white_space(decoded.value)) count += 1;
        // The step is at least one byte, so the loop still ends if the decoder reports a length of
        // zero.
        offset += std::max<std::size_t>(decoded.length, 1);
    }
    return count;
}

// Lookup and insert both build their key here, so " News " and "news" share one entry. A query of
// white space alone gives an empty key, which both of them refuse.
std::string cache_key(std::string_view query) {
    return base::to_lower(base::trim_white_space(query));
}

}  // namespace

// Two counters run through this function. The selection index numbers the selectable rows and
// equals a row's position in all_rows. The item index also counts headers and status lines, so it
// matches the row's place among the children that render_results adds. With all titles shown, two
// title hits, three directory results and folded notes give items 1-2, 4-6 and 7, but selections
// 0-1, 2-4 and 5.
SearchRows rebuild_search_rows(const std::vector<core::LibraryHit>& hits,
                               std::size_t directory_count, SearchScope scope,
                               bool show_all_title_hits, bool show_notes_hits) {
    std::vector<std::size_t> titles;
    std::vector<std::size_t> notes;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        (hits[i].matched_field == core::MatchedField::Notes ? notes : titles).push_back(i);
    }
    SearchRows rows;
    std::size_t selection = 0;
    // The row passed in carries 0 as its selection index and the real one is set here, so rows
    // must be added in display order.
    const auto add = [&](std::vector<SearchRow>& group, SearchRow row) {
        row.selection_index = selection++;
        group.push_back(row);
        rows.all_rows.push_back(row);
        return row;
    };

    if (scope == SearchScope::Directory) {
        for (std::size_t i = 0; i < directory_count; ++i) {
            add(rows.directory_rows, {SearchRow::Directory, false, i, 0, i + 1});
        }
        rows.directory_count = directory_count;
        rows.total = directory_count;
        return rows;
    }
    if (scope == SearchScope::Library) {
        std::size_t item = 1;
        // This scope has no separate notes group: hits in notes follow the titles in title_rows,
        // under the same header.
        for (const std::vector<std::size_t>* group : {&titles, &notes}) {
            for (const std::size_t index : *group) {
                add(rows.title_rows, {SearchRow::LibraryHit, false, index, 0, item++});
            }
        }
        rows.title_count = titles.size();
        rows.notes_count = notes.size();
        rows.total = hits.size();
        return rows;
    }

    // All: the title group under its header, the show-all row, the directory section, then the
    // notes header and, when expanded, the notes group.
    std::size_t item = titles.empty() ? 0 : 1;
    const std::size_t shown =
        show_all_title_hits ? titles.size() : std::min(titles.size(), kTitleHitsShown);
    for (std::size_t j = 0; j < shown; ++j) {
        add(rows.title_rows, {SearchRow::LibraryHit, false, titles[j], 0, item++});
    }
    // The row's value is the full number of title hits. The throwaway vector keeps the row out of
    // the groups, while add still enters it in all_rows.
    if (!show_all_title_hits && titles.size() > kTitleHitsShown) {
        std::vector<SearchRow> none;
        rows.show_all = add(none, {SearchRow::ShowAll, false, titles.size(), 0, item++});
    }
    item += 1;  // the directory header
    if (directory_count == 0) {
        item += 1;  // its status line
    } else {
        for (std::size_t i = 0; i < directory_count; ++i) {
            add(rows.directory_rows, {SearchRow::Directory, false, i, 0, item++});
        }
    }
    if (!notes.empty()) {
        std::vector<SearchRow> none;
        rows.notes_header =
            add(none, {SearchRow::NotesHeader, show_notes_hits, notes.size(), 0, item++});
        if (show_notes_hits) {
            for (const std::size_t index : notes) {
                add(rows.notes_rows, {SearchRow::LibraryHit, false, index, 0, item++});
            }
        }
    }
    rows.title_count = titles.size();
    rows.notes_count = notes.size();
    rows.directory_count = directory_count;
    // Counts hits, folded ones included, and leaves out the show-all row and the notes header.
    rows.total = titles.size() + directory_count + notes.size();
    return rows;
}

bool live_search_ready(std::string_view query, bool enabled,
                       std::optional<std::chrono::steady_clock::time_point> backoff_until,
                       std::chrono::steady_clock::time_point now) {
    if (!enabled) return false;
    if (backoff_until && now < *backoff_until) return false;
    return non_space_chars(query) >= 3;
}

std::optional<std::vector<core::directory::SearchResult>> directory_cache_get(
    DirectorySearchCache& cache, std::string_view query) {
    const std::string key = cache_key(query);
    if (key.empty()) return std::nullopt;
    const auto found = std::find_if(cache.begin(), cache.end(),
                                    [&](const auto& entry) { return entry.first == key; });
    if (found == cache.end()) return std::nullopt;
    // A hit moves to the back, which leaves the least recently used entry at the front for
    // directory_cache_insert to drop. The caller gets a copy. An empty list is a stored answer,
    // while nullopt means a miss.
    auto entry = std::move(*found);
    cache.erase(found);
    cache.push_back(std::move(entry));
    return cache.back().second;
}

void directory_cache_insert(DirectorySearchCache& cache, std::string_view query,
                            std::vector<core::directory::SearchResult> results) {
    std::string key = cache_key(query);
    if (key.empty()) return;
    // Dropping an old entry with the same key first keeps the keys unique, and replacing an answer
    // in a full cache then evicts no other.
    std::erase_if(cache, [&](const auto& entry) { return entry.first == key; });
    if (cache.size() >= kDirectoryCacheEntries) cache.pop_front();
    cache.emplace_back(std::move(key), std::move(results));
}

const std::array<ChartCountry, 10> CHART_COUNTRIES = {{
    {"us", "United States"},
    {"gb", "United Kingdom"},
    {"ca", "Canada"},
    {"au", "Australia"},
    {"ie", "Ireland"},
    {"de", "Germany"},
    {"fr", "France"},
    {"es", "Spain"},
    {"br", "Brazil"},
    {"jp", "Japan"},
}};

std::string country_label(std::string_view code) {
    if (code.size() == 2) {
        for (const ChartCountry& country : CHART_COUNTRIES) {
            if (country.code == code) return std::string(country.name);
        }
    }
    // A code that is not in the table, such as "nz", comes back as "NZ". Only ASCII letters
    // change.
    std::string upper(code);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

}  // namespace quillora::desktop
