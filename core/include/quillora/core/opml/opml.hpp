#pragma once

// Subscription lists as OPML files, the format in which podcast players exchange them: a reader
// that takes the usable feeds out of any player's export, and a writer of OPML 2.0.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/base/result.hpp"

namespace quillora::core::opml {

// Files larger than this are refused before they are read. It is large enough for the export of
// any library a person keeps (about 250,000 shows), and the export refuses to write more: every
// file this program writes reads back.
inline constexpr std::size_t max_document_bytes = 32 * 1024 * 1024;
// The same, as the messages say it.
inline constexpr std::string_view max_document_size = "32 MiB";

// The file name offered when the user exports the subscriptions.
inline constexpr std::string_view default_export_file_name = "quillora-subscriptions.opml";

// One feed of an OPML document.
struct OpmlFeed {
    std::string title;                    // never empty
    std::string feed_url;                 // as `feed::http_url` normalises it
    std::optional<std::string> site_url;  // likewise
    std::optional<std::string> group;     // the folder outline the feed sits in

    bool operator==(const OpmlFeed&) const = default;
};

struct OpmlDocument {
    std::vector<OpmlFeed> feeds;  // never empty; document order; each feed address once
    std::size_t skipped = 0;      // feed outlines left out: unusable ones and repeats
    std::size_t duplicates = 0;   // the part of `skipped` that repeats an earlier feed address
};

// What importing a document into a library did.
struct OpmlImport {
    std::size_t added = 0;               // feeds newly subscribed
    std::size_t already_subscribed = 0;  // feeds the library had, and repeats within the file
    std::size_t skipped = 0;             // unusable feed outlines

    bool operator==(const OpmlImport&) const = default;
};

// Reads the usable feed outlines of an OPML document. Fails on documents over 32 MiB, XML that is
// not well-formed, document type declarations, documents that are not OPML, nesting deeper than
// 64 elements, and documents without a single usable feed.
base::Result<OpmlDocument> parse(std::string_view text);

// The OPML 2.0 document of `feeds`: feeds without a group first, then one folder outline per
// group in order of first appearance. ("export" itself is a reserved word.)
std::string export_(const std::vector<OpmlFeed>& feeds);

// The text of the file the user chose to import: at most one byte more than `max_document_bytes`
// (so that `parse` refuses a longer file), and UTF-8. Errors carry the context "open OPML file" or
// "read OPML file"; a FIFO or anything else that is not a regular file is refused.
base::Result<std::string> read_file(const std::filesystem::path& path);

// Writes an exported document to the file the user chose, replacing it atomically.
base::Status write_file(const std::filesystem::path& path, std::string_view text);

}  // namespace quillora::core::opml
