/*
 * Turns a list of feeds into OPML text. Feeds without a group are written straight into the body
 * as they are met, while grouped ones are collected first and follow as folders. Each attribute
 * value passes through the same cleaning and escaping on its way out, and titles and folder names
 * are also protected so that a reader that decodes percent escapes gets them back unchanged.
 */
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillora/base/unicode.hpp"
#include "quillora/core/opml/opml.hpp"
#include "titles.hpp"

namespace quillora::core::opml {

std::string written_title(std::string_view title) {
    std::string written(title);
    // Most names with a "%" need no change: "100% Pure" reads back as it is. "Afford%20Anything"
    // would read back as "Afford Anything", so it is written as "Afford%2520Anything".
    if (readable_title(written) == title) return written;
    written.clear();
    for (const char c : title)
        written += c == '%' ? std::string_view("%25") : std::string_view(&c, 1);
    return written;
}

namespace {

// `value` as text that XML 1.0 holds, so that the file reads back: invalid UTF-8 becomes U+FFFD,
// and the characters no XML document may hold (control characters other than tab, line feed and
// carriage return, U+FFFE and U+FFFF) are left out.
std::string xml_text(std::string_view value) {
    const std::string text = base::to_utf8_lossy(value);
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') continue;
        // U+FFFE and U+FFFF are the bytes EF BF BE and EF BF BF. U+FFFD, which ends in BD, is
        // kept. The loop's own step skips the first of the three bytes.
        if (byte == 0xEF && text.compare(at, 2, "\xEF\xBF") == 0 && at + 2 < text.size() &&
            (text[at + 2] == '\xBE' || text[at + 2] == '\xBF')) {
            at += 2;
            continue;
        }
        kept.push_back(text[at]);
    }
    return kept;
}

// Works in a single pass, so the "&" of an entity it has just added is not escaped again.
void append_escaped(std::string& out, std::string_view value) {
    for (const char c : value) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
}

void append_attribute(std::string& out, std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    append_escaped(out, xml_text(value));
    out += '"';
}

void append_feed(std::string& out, const OpmlFeed& feed, std::string_view indent) {
    out += indent;
    out += "<outline";
    // Cleaning comes before the percent check: dropping a control character from between "%" and
    // "20" creates an escape that the check must see.
    const std::string title = written_title(xml_text(feed.title));
    append_attribute(out, "text", title);
    append_attribute(out, "title", title);
    append_attribute(out, "type", "rss");
    append_attribute(out, "xmlUrl", feed.feed_url);
    if (feed.site_url) append_attribute(out, "htmlUrl", *feed.site_url);
    out += "/>\n";
}

}  // namespace

std::string export_(const std::vector<OpmlFeed>& feeds) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<opml version=\"2.0\">\n"
        "  <head>\n"
        "    <title>Quillora subscriptions</title>\n"
        "  </head>\n"
        "  <body>\n";
    // Grouped feeds by group, groups in order of first appearance.
    std::vector<std::pair<std::string_view, std::vector<const OpmlFeed*>>> groups;
    // Maps a group's name to its index in `groups`: feeds of groups A, B, A get 0, 1, 0. The
    // stored pointers refer to elements of `feeds`, which must stay in place until the folders are
    // written.
    std::unordered_map<std::string_view, std::size_t> group_index;
    for (const auto& feed : feeds) {
        if (!feed.group) {
            append_feed(out, feed, "    ");
            continue;
        }
        const auto [slot, added] = group_index.try_emplace(*feed.group, groups.size());
        if (added) groups.emplace_back(*feed.group, std::vector<const OpmlFeed*>{});
        groups[slot->second].second.push_back(&feed);
    }
    for (const auto& [group, members] : groups) {
        out += "    <outline";
        const std::string name = written_title(xml_text(group));
        append_attribute(out, "text", name);
        append_attribute(out, "title", name);
        out += ">\n";
        for (const OpmlFeed* feed : members)
            append_feed(out, *feed, "      ");
        out += "    </outline>\n";
    }
    out += "  </body>\n</opml>\n";
    return out;
}

}  // namespace quillora::core::opml
