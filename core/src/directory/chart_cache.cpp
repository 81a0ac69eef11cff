/*
 * Writes a chart cache record as JSON text and reads it back; the chart and lookup answers are
 * kept inside it as strings, not as nested JSON. chart_cache_text leaves the writing to its
 * caller, while read_chart_cache opens the file for a key itself. Any file that does not read, be
 * it missing, not UTF-8 or without one of its members, counts as no record.
 */
#include "json_values.hpp"
#include "quillora/base/files.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/core/directory/charts.hpp"

namespace quillora::core::directory {

std::optional<ChartCacheRecord> read_chart_cache(const std::filesystem::path& directory,
                                                 std::string_view key) {
    const auto text =
        base::read_file(directory / chart_cache_file_name(key), max_chart_cache_bytes);
    if (!text || !base::is_valid_utf8(*text)) return std::nullopt;

    const auto value = base::json::parse_json(*text);
    if (!value) return std::nullopt;
    const Json* fetched_at = find_path(*value, {"fetched_at"});
    const auto chart = string_at(*value, {"chart"});
    const auto lookup = string_at(*value, {"lookup"});
    if (!fetched_at || !chart || !lookup) return std::nullopt;
    std::uint64_t seconds = 0;
    // Only a whole number from 0 up is accepted: -1, 1.5 or a number in quotes makes the whole
    // record count as missing.
    if (fetched_at->is_number_unsigned()) {
        seconds = fetched_at->get<std::uint64_t>();
    } else if (fetched_at->is_number_integer() && fetched_at->get<std::int64_t>() >= 0) {
        seconds = static_cast<std::uint64_t>(fetched_at->get<std::int64_t>());
    } else {
        return std::nullopt;
    }
    return ChartCacheRecord{seconds, std::string(*chart), std::string(*lookup)};
}

std::string chart_cache_text(const ChartCacheRecord& record) {
    nlohmann::ordered_json value;
    value["fetched_at"] = record.fetched_at;
    value["chart"] = record.chart;
    value["lookup"] = record.lookup;
    // Invalid UTF-8 (which no directory answer holds) is written as U+FFFD instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quillora::core::directory
