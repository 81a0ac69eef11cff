#include <fmt/format.h>

#include <algorithm>

#include "quillora/base/ascii.hpp"
#include "quillora/base/files.hpp"
#include "quillora/base/percent_encoding.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/core/directory/directory.hpp"
#include "quillora/core/directory/genres.hpp"

namespace quillora::core::directory {

namespace {

using base::Error;
using base::Result;

constexpr unsigned kMaxChartLimit = 100;

Result<std::string> country_code(std::string_view country) {
    std::string code(base::trim_white_space(country));
    base::lower_ascii_in_place(code);
    if (code.size() != 2 || !base::is_ascii_alpha(code[0]) || !base::is_ascii_alpha(code[1])) {
        return Error("country must be a two-letter code such as \"us\"");
    }
    return code;
}

// Seconds since the Unix epoch; none before it.
std::optional<std::uint64_t> epoch_seconds(std::chrono::system_clock::time_point time) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    if (seconds < 0) return std::nullopt;
    return static_cast<std::uint64_t>(seconds);
}

// Whether a cache file written at `fetched_at` still serves its chart at `now`. A file dated in
// the future counts as new, and so does every file while the clock reads a time before 1970.
bool is_fresh(std::uint64_t fetched_at, std::optional<std::uint64_t> now) {
    if (!now) return true;
    const std::uint64_t age = *now > fetched_at ? *now - fetched_at : 0;
    return age < chart_cache_seconds;
}

// The shows of a cache file, when its texts read; a file that does not read counts as none.
std::optional<std::vector<ChartShow>> cached_shows(const std::optional<ChartCacheRecord>& record) {
    if (!record) return std::nullopt;
    auto shows = parse_chart_shows(record->chart, record->lookup);
    if (!shows) return std::nullopt;
    return std::move(shows).value();
}

struct FetchedChart {
    std::string chart;
    std::string lookup;
    std::vector<ChartShow> shows;
};

// Asks the directory for a chart and for the feeds of its shows.
Result<FetchedChart> fetch_chart(const std::string& base_url, const std::string& country,
                                 std::optional<std::uint32_t> genre, unsigned limit) {
    std::string chart_address =
        fmt::format("{}/{}/rss/toppodcasts/limit={}", base_url, country, limit);
    if (genre) chart_address += fmt::format("/genre={}", *genre);
    chart_address += "/json";
    QUILLORA_TRY(std::string chart, directory_get(chart_address, max_chart_response_bytes));
    QUILLORA_TRY(const std::vector<ChartEntry> entries, parse_chart_response(chart));

    std::string lookup(empty_lookup);
    if (!entries.empty()) {
        std::string ids;
        for (const ChartEntry& entry : entries) {
            if (!ids.empty()) ids += ',';
            ids += entry.id;
        }
        const std::string lookup_address =
            base_url + "/lookup?" +
            base::form_urlencode({{"id", std::move(ids)}, {"entity", "podcast"}});
        QUILLORA_TRY(lookup, directory_get(lookup_address, max_lookup_response_bytes));
    }
    QUILLORA_TRY(std::vector<ChartShow> shows, parse_chart_shows(chart, lookup));
    return FetchedChart{std::move(chart), std::move(lookup), std::move(shows)};
}

}  // namespace

void AppleDirectory::report_cache_error(base::Error error) const {
    if (cache_failed) cache_failed(std::move(error));
}

Result<std::vector<SearchResult>> AppleDirectory::search(std::string_view term) const {
    const std::string_view trimmed = base::trim_white_space(term);
    if (trimmed.empty()) return Error("search query must not be empty");
    const std::string address = base_url + "/search?" +
                                base::form_urlencode({{"term", std::string(trimmed)},
                                                      {"media", "podcast"},
                                                      {"entity", "podcast"},
                                                      {"limit", "25"}});
    QUILLORA_TRY(const std::string body, directory_get(address, max_search_response_bytes));
    return parse_apple_response(body);
}

Result<std::vector<ChartShow>> AppleDirectory::top_shows(std::string_view country,
                                                         std::optional<std::uint32_t> genre,
                                                         unsigned limit) const {
    QUILLORA_TRY(const std::string code, country_code(country));
    if (genre && !find_genre(GENRES, *genre)) {
        return Error::format("unknown podcast genre id {}", *genre);
    }
    if (limit == 0) return std::vector<ChartShow>{};
    const unsigned effective_limit = std::min(limit, kMaxChartLimit);
    const std::string key =
        fmt::format("{}-{}-{}", code, genre ? std::to_string(*genre) : "all", effective_limit);
    const auto now = epoch_seconds(clock());

    // The cache is an optimisation: without a directory of our own (none given, or one another
    // user could fill) charts are fetched each time; its failures are reported, never fatal.
    std::optional<std::filesystem::path> cache_dir = charts_cache_dir;
    if (cache_dir) {
        if (auto ours = base::ensure_private_directory(*cache_dir); !ours) {
            report_cache_error(std::move(ours).error().context("use chart cache"));
            cache_dir.reset();
        }
    }
    const auto read_cache = [&]() -> std::optional<ChartCacheRecord> {
        if (!cache_dir) return std::nullopt;
        return read_chart_cache(*cache_dir, key);
    };

    if (auto record = read_cache(); record && is_fresh(record->fetched_at, now)) {
        if (auto shows = cached_shows(record)) return std::move(*shows);
    }

    auto fetched = fetch_chart(base_url, code, genre, effective_limit);
    if (!fetched) {
        // An older chart, however old, is better than none while the directory fails.
        if (auto shows = cached_shows(read_cache())) return std::move(*shows);
        return std::move(fetched).error();
    }
    // Only answers that read are cached, so that a broken answer never replaces a good chart.
    // Replaced whole, so that a reader never sees half a file and a link there is not followed.
    if (cache_dir) {
        auto written = base::replace_file(*cache_dir / chart_cache_file_name(key),
                                          chart_cache_text({epoch_seconds(clock()).value_or(0),
                                                            fetched->chart, fetched->lookup}));
        if (!written) report_cache_error(std::move(written).error().context("write chart cache"));
    }
    return std::move(fetched->shows);
}

}  // namespace quillora::core::directory
