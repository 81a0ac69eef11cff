// OPML files. The feeds of a document that reads, exported and imported again, are the same
// feeds in the export's order: those without a group first, then each group's in order of its
// first appearance. Names with tabs or line breaks are left out of that check: the export writes
// them unchanged, and XML reads them back as spaces.

#include "quillora/core/opml/opml.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "support.hpp"

namespace opml = quillora::core::opml;
using quillora::fuzz::require;

namespace {

std::vector<opml::OpmlFeed> in_export_order(const std::vector<opml::OpmlFeed>& feeds) {
    std::vector<opml::OpmlFeed> ordered;
    std::vector<std::string> groups;
    for (const opml::OpmlFeed& feed : feeds) {
        if (!feed.group) {
            ordered.push_back(feed);
        } else if (std::find(groups.begin(), groups.end(), *feed.group) == groups.end()) {
            groups.push_back(*feed.group);
        }
    }
    for (const std::string& group : groups) {
        for (const opml::OpmlFeed& feed : feeds) {
            if (feed.group == group) ordered.push_back(feed);
        }
    }
    return ordered;
}

bool has_line_breaks_or_tabs(const std::vector<opml::OpmlFeed>& feeds) {
    const auto has = [](std::string_view name) {
        return name.find_first_of("\t\n\r") != std::string_view::npos;
    };
    return std::any_of(feeds.begin(), feeds.end(), [&](const opml::OpmlFeed& feed) {
        return has(feed.title) || (feed.group && has(*feed.group));
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto document = opml::parse(quillora::fuzz::text_of(data, size));
    if (!document) return 0;
    require(!document->feeds.empty(), "a document that reads has feeds");
    if (has_line_breaks_or_tabs(document->feeds)) return 0;
    const std::string exported = opml::export_(document->feeds);
    auto again = opml::parse(exported);
    require(again.has_value(), "an export reads back", exported);
    require(again->skipped == 0, "an export reads back whole", exported);
    require(again->feeds == in_export_order(document->feeds),
            "an export reads back to the same feeds", exported);
    return 0;
}
