#pragma once

// A parsed podcast feed: the show's fields and its playable episodes, read from RSS 2.0 or Atom
// with the iTunes podcast and Podcasting 2.0 namespaces.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/base/result.hpp"

namespace quillora::feed {

// A transcript the feed offers for an episode.
struct FeedTranscript {
    std::string url;        // absolute http(s) address as http_url gives it
    std::string mime_type;  // bare MIME type; empty when the feed gave none
    std::optional<std::string> language;
    std::optional<std::string> rel;

    bool operator==(const FeedTranscript&) const = default;
};

// One playable item of a feed.
struct FeedEpisode {
    std::string publisher_id;   // guid or Atom id, else the enclosure address; never empty
    std::string title;          // never empty
    std::string enclosure_url;  // absolute http(s) address as http_url gives it
    std::optional<std::string> enclosure_type;  // bare MIME type
    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> published_at;  // UTC, RFC 3339, sorts chronologically as text
    std::string show_notes;                   // the notes HTML as published; may be empty
    std::optional<std::string> image_url;
    std::vector<FeedTranscript> transcripts;  // document order, at most 16, distinct addresses
    std::optional<std::string> chapters_url;
    std::optional<std::string> show_language;  // the show's language, the same in every episode

    bool operator==(const FeedEpisode&) const = default;
};

inline constexpr std::size_t kMaxTranscriptsPerEpisode = 16;

struct FeedDocument {
    std::string title;                  // never empty
    std::string description;            // plain text; may be empty
    std::string author;                 // white space collapsed; may be empty
    std::vector<FeedEpisode> episodes;  // document order; never empty
    std::optional<std::string> image_url;
    std::uint64_t skipped = 0;  // items dropped because they had no title or no usable audio

    bool operator==(const FeedDocument&) const = default;
};

// A document and the new address the feed announces for itself, if any.
struct ParsedFeed {
    FeedDocument document;
    std::optional<std::string> new_feed_url;
};

// The largest feed text parse_document reads.
inline constexpr std::size_t kMaxFeedBytes = 10 * 1024 * 1024;

// Parses the text of a feed fetched from `document_url`, the base of its relative addresses.
// `text` is the feed as downloaded: UTF-8, or UTF-16 (with its byte-order mark, or starting with
// "<" or white space as UTF-16, or named so), or bytes in the encoding that its XML declaration or
// else `charset` (the one the HTTP response names) gives. Encodings are named as web browsers
// name them: every label of the WHATWG Encoding Standard, and the other names ICU knows for the
// same encodings; as in browsers, ISO-8859-1 and US-ASCII are read as windows-1252. Other
// encodings are refused. Fails on anything that is not a well-formed RSS or Atom podcast feed
// with at least one playable episode; document type declarations with an internal subset and
// entities other than XML's five are refused.
base::Result<ParsedFeed> parse_document(std::string_view text, std::string_view document_url,
                                        std::optional<std::string_view> charset = std::nullopt);

// Why a downloaded text is not a feed: its encoding was refused (one not read here, or bytes
// that are not valid in the one it names), or the text is not a podcast feed.
struct DocumentFailure {
    bool encoding_refused = false;
    base::Error error;
};
// parse_document, telling a refused encoding apart.
base::Result<ParsedFeed, DocumentFailure> parse_feed_text(std::string_view text,
                                                          std::string_view document_url,
                                                          std::optional<std::string_view> charset);

}  // namespace quillora::feed
