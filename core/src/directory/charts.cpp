/*
 * Reads two JSON answers, a chart and a lookup, and joins them by id into shows with a feed
 * address. An answer that cannot be read as a whole is an error, while a single entry or result
 * that lacks what is needed is left out. The functions work on text alone, so AppleDirectory uses
 * them alike for fresh answers and for those from its cache.
 */
#include "quillora/core/directory/charts.hpp"

#include <fmt/format.h>

#include <unordered_map>

#include "json_values.hpp"
#include "quillora/base/unicode.hpp"

namespace quillora::core::directory {

namespace {

// The trimmed "label" of an entry's member; empty when there is none.
std::string label(const Json& entry, std::string_view member) {
    return non_blank_at(entry, {member, "label"}).value_or("");
}

// The last of the entry's images is the largest.
std::optional<std::string> image_url(const Json& entry) {
    const Json* images = find_path(entry, {"im:image"});
    // back() must not be called on an empty array. Without an image the entry is still kept.
    if (!images || !images->is_array() || images->empty()) return std::nullopt;
    return http_url_at(images->back(), {"label"});
}

std::optional<ChartEntry> read_entry(const Json& entry) {
    // The id is the one member an entry must have, since the feed address is found by it. Missing
    // texts become empty.
    const auto id = string_at(entry, {"id", "attributes", "im:id"});
    if (!id || id->empty()) return std::nullopt;
    return ChartEntry{
        .id = std::string(*id),
        .name = label(entry, "im:name"),
        .artist = label(entry, "im:artist"),
        .summary = base::collapse_white_space(label(entry, "summary")),
        .category = std::string(string_at(entry, {"category", "attributes", "label"}).value_or("")),
        .image_url = image_url(entry),
    };
}

// A lookup result's id as the chart writes it: a string as it is, a number in decimal.
std::optional<std::string> collection_id(const Json& result) {
    const Json* id = find_path(result, {"collectionId"});
    if (!id) return std::nullopt;
    if (id->is_string()) return id->get<std::string>();
    if (id->is_number_unsigned()) return std::to_string(id->get<std::uint64_t>());
    // Covers numbers held as signed. A negative number or a fraction gives no id, and the result
    // is skipped.
    if (id->is_number_integer() && id->get<std::int64_t>() >= 0) {
        return std::to_string(id->get<std::int64_t>());
    }
    return std::nullopt;
}

// Collection id to feed address, from the lookup answer; a later result for an id wins.
base::Result<std::unordered_map<std::string, std::string>> read_feed_urls(
    std::string_view lookup_text) {
    QUILLORA_TRY(
        const Json answer,
        read_results_answer(lookup_text,
                            {max_lookup_response_bytes, "lookup response exceeds 8 MiB",
                             "invalid lookup response", "lookup response has no results list"}));
    std::unordered_map<std::string, std::string> feed_urls;
    // Indexing a constant Json requires the key to exist, so this relies on read_results_answer to
    // reject an answer without a results list.
    for (const Json& result : answer["results"]) {
        if (!result.is_object()) continue;
        auto id = collection_id(result);
        if (!id) continue;
        auto feed_url = http_url_at(result, {"feedUrl"});
        // Skipped before the insert, so a later result without a usable address does not displace
        // an earlier one that has it.
        if (!feed_url) continue;
        feed_urls.insert_or_assign(std::move(*id), std::move(*feed_url));
    }
    return feed_urls;
}

}  // namespace

std::string chart_cache_file_name(std::string_view key) {
    // The key goes in unchanged, so it must suit a file name. The key "us-all-25" of top_shows
    // gives "chart-us-all-25.json"; reader and writer both use this function and so agree on the
    // name.
    return fmt::format("chart-{}.json", key);
}

base::Result<std::vector<ChartEntry>> parse_chart_response(std::string_view text) {
    // Tested before parsing, and for cached text too, as parse_chart_shows comes through here.
    if (text.size() > max_chart_response_bytes) {
        return base::Error("chart response exceeds 4 MiB");
    }
    QUILLORA_TRY(const Json answer, read_json(text, "invalid chart response"));
    const Json* entries = find_path(answer, {"feed", "entry"});
    // A missing member is an error, but an empty list is a valid chart without shows.
    if (!entries) return base::Error("chart response has no entries");
    std::vector<ChartEntry> chart;
    // A chart of one show may give its entry alone instead of in a list.
    const auto add = [&](const Json& entry) {
        if (auto read = read_entry(entry)) chart.push_back(std::move(*read));
    };
    if (entries->is_array()) {
        for (const Json& entry : *entries)
            add(entry);
    } else {
        add(*entries);
    }
    return chart;
}

base::Result<std::vector<ChartShow>> parse_chart_shows(std::string_view chart_text,
                                                       std::string_view lookup_text) {
    QUILLORA_TRY(std::vector<ChartEntry> entries, parse_chart_response(chart_text));
    QUILLORA_TRY(const auto feed_urls, read_feed_urls(lookup_text));
    std::vector<ChartShow> shows;
    for (ChartEntry& entry : entries) {
        // The lookup by id must come before the entry is moved. Shows without a feed address are
        // dropped and the rest keep the order of the chart. The address is copied, so two entries
        // with the same id both get it.
        const auto feed_url = feed_urls.find(entry.id);
        if (feed_url == feed_urls.end()) continue;
        shows.push_back(ChartShow{std::move(entry), feed_url->second});
    }
    return shows;
}

}  // namespace quillora::core::directory
