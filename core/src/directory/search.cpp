/*
 * Turns the text of a search answer into a list of results. parse_apple_response checks the answer
 * as a whole, then read_result handles one element at a time. An element without a title or a
 * usable feed address is dropped, while a bad optional field only leaves that field empty. The
 * results keep the answer's order, and duplicates stay.
 */
#include "quillora/core/directory/search.hpp"

#include <limits>

#include "json_values.hpp"
#include "quillora/base/ascii.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/feed/address.hpp"

namespace quillora::core::directory {

namespace {

std::optional<std::string> artwork_url(const Json& element) {
    // The first artwork key with a value decides, usable or not.
    for (const std::string_view key :
         {"artworkUrl600", "artworkUrl100", "artworkUrl60", "artworkUrl30"}) {
        // A blank or non-string value counts as absent and the next key is tried. A value that
        // http_url refuses ends the search, even if a later key holds a good address.
        if (const auto text = non_blank_at(element, {key})) {
            auto url = feed::http_url(*text);
            if (!url) return std::nullopt;
            return std::move(url).value();
        }
    }
    return std::nullopt;
}

std::optional<std::string> genre(const Json& element) {
    auto name = non_blank_at(element, {"primaryGenreName"});
    // Every show of the directory is in "Podcasts"; it says nothing.
    if (name == "Podcasts") return std::nullopt;
    return name;
}

std::optional<std::uint32_t> episode_count(const Json& element) {
    const Json* count = find_path(element, {"trackCount"});
    // Only plain integers: 12.0 and 1e1 are floating-point numbers to the reader.
    if (!count || !count->is_number_unsigned()) return std::nullopt;
    const auto value = count->get<std::uint64_t>();
    // The upper bound must come before the cast: 4294967296 would otherwise wrap to 0. A count of
    // zero is treated as unknown.
    if (value == 0 || value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// The "YYYY-MM-DD" that starts the release date, when it does.
std::optional<std::string> release_date(const Json& element) {
    const auto text = string_at(element, {"releaseDate"});
    if (!text) return std::nullopt;
    const std::string_view date = base::trim_white_space(*text);
    // Guards the indexing below, which reads the first ten characters.
    if (date.size() < 10) return std::nullopt;
    for (std::size_t i = 0; i < 10; ++i) {
        // Only the shape is checked: "2024-05-01T07:00:00Z" gives "2024-05-01", but "2024-99-99"
        // would pass too.
        const bool dash = i == 4 || i == 7;
        if (dash ? date[i] != '-' : !base::is_ascii_digit(date[i])) return std::nullopt;
    }
    return std::string(date.substr(0, 10));
}

std::optional<SearchResult> read_result(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    auto title = non_blank_at(element, {"collectionName"});
    // The track name stands in only when the collection name is missing or blank.
    if (!title) title = non_blank_at(element, {"trackName"});
    if (!title) return std::nullopt;
    auto feed_url = http_url_at(element, {"feedUrl"});
    if (!feed_url) return std::nullopt;
    return SearchResult{
        .title = std::move(*title),
        .feed_url = std::move(*feed_url),
        .artwork_url = artwork_url(element),
        .artist = non_blank_at(element, {"artistName"}),
        .genre = genre(element),
        .episode_count = episode_count(element),
        .latest_release_date = release_date(element),
    };
}

}  // namespace

base::Result<std::vector<SearchResult>> parse_apple_response(std::string_view text) {
    QUILLORA_TRY(const Json answer,
                 read_results_answer(
                     text, {max_search_response_bytes, "search response exceeds 2 MiB",
                            "invalid search response", "search response has no results list"}));
    std::vector<SearchResult> found;
    // The const lookup needs the key to exist, which read_results_answer has ensured along with
    // its being an array.
    for (const Json& element : answer["results"]) {
        if (auto result = read_result(element)) found.push_back(std::move(*result));
    }
    return found;
}

}  // namespace quillora::core::directory
