#pragma once

// Transcript files to transcript bodies: telling the format from a MIME type, an address or the
// text itself, reading WebVTT, SRT and the Podcasting 2.0 JSON transcript into timed segments,
// and HTML and plain text into one untimed text. Pure functions: no network, no database.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quillora/base/result.hpp"

namespace quillora::core::transcripts {

enum class TranscriptFormat { WebVtt, Srt, Json, Html, Plain };

// "webvtt", "srt", "json", "html" or "plain": the identifier in stored JSON.
std::string_view format_id(TranscriptFormat format);
// The format of an identifier; an unknown identifier is the JSON reader's "unknown variant".
base::Result<TranscriptFormat> format_from_id(std::string_view id);
// WebVTT, SRT and JSON carry times; HTML and plain text do not.
bool is_timed(TranscriptFormat format);

// One timed piece of a transcript.
struct Segment {
    std::int64_t start_ms = 0;
    std::optional<std::int64_t> end_ms;  // always set by WebVTT and SRT
    std::optional<std::string> speaker;  // from WebVTT voice tags and JSON only
    std::string text;                    // never empty, single spaces only

    bool operator==(const Segment&) const = default;
};

// The content of a transcript: timed segments sorted by start, or one untimed text.
struct TranscriptBody {
    std::variant<std::vector<Segment>, std::string> content;

    static TranscriptBody of_segments(std::vector<Segment> segments) {
        return {std::move(segments)};
    }
    static TranscriptBody of_text(std::string text) { return {std::move(text)}; }

    const std::vector<Segment>* segments() const {
        return std::get_if<std::vector<Segment>>(&content);
    }
    const std::string* text() const { return std::get_if<std::string>(&content); }

    bool operator==(const TranscriptBody&) const = default;
};

// The format a MIME type (bare, lower case) names exactly, else the one the address's file
// extension names; none when neither tells.
std::optional<TranscriptFormat> format_for(std::string_view mime_type, std::string_view url);

// The format recognised from the text itself, for an answer whose type and address tell
// nothing: "WEBVTT" first, a JSON object, or a time range ("-->") on the second line (on the
// first when there is only one). None otherwise.
std::optional<TranscriptFormat> sniff_format(std::string_view text);

// Reads `text` in `format`. Timed formats without any usable segment fail with "transcript has
// no timed segments"; untimed ones without any text with "transcript is empty".
base::Result<TranscriptBody> parse(TranscriptFormat format, std::string_view text);

// The timed readers; each gives the segments sorted by start (equal starts in file order).
base::Result<std::vector<Segment>> parse_webvtt(std::string_view text);
std::vector<Segment> parse_srt(std::string_view text);
base::Result<std::vector<Segment>> parse_json(std::string_view text);

// The untimed readers: HTML through the show-notes conversion, plain text with its lines kept.
base::Result<std::string> parse_html(std::string_view text);
base::Result<std::string> parse_plain(std::string_view text);

// Helpers of the WebVTT and SRT readers.

// The text's lines grouped into blocks separated by empty lines; carriage returns at the end of
// each line are dropped. A line of white space only is left out of its block and ends it only
// where a cue follows it (a timing line, or an identifier above one). No block is empty.
std::vector<std::vector<std::string_view>> cue_blocks(std::string_view text);
// "00:01:02.500 --> 00:01:04,000 align:start" to its start and end in milliseconds.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_cue_timing(std::string_view line);
// "[[hh:]mm:]ss[.fff]" (or with ",") to milliseconds.
std::optional<std::int64_t> parse_timestamp(std::string_view text);
// The display text of a cue's lines: markup dropped, a few entities decoded, white space
// collapsed. May be empty.
std::string clean_cue_text(std::span<const std::string_view> lines);

}  // namespace quillora::core::transcripts
