// The transcript readers: WebVTT, SRT, the Podcasting 2.0 JSON transcript, HTML and plain text.

#include "json/value.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/core/transcripts/formats.hpp"
#include "quillora/feed/summary.hpp"
#include "transcripts/formats/cues.hpp"

namespace quillora::core::transcripts {
namespace {

// The keyword must be the whole line or be followed by a space, so "NOTE" and "NOTE draft" match
// while "NOTEBOOK" stays ordinary cue text.
bool is_keyword_line(std::string_view line, std::string_view keyword) {
    return line == keyword || (line.starts_with(keyword) && line.size() > keyword.size() &&
                               line[keyword.size()] == ' ');
}

// NOTE, STYLE and REGION blocks carry no cue.
bool is_metadata_block(std::string_view first_line) {
    return is_keyword_line(first_line, "NOTE") || is_keyword_line(first_line, "STYLE") ||
           is_keyword_line(first_line, "REGION");
}

bool has_webvtt_header(std::string_view text) {
    std::string_view first = text.substr(0, text.find('\n'));
    // In a file with CRLF line ends the carriage return would otherwise make the exact comparison
    // with "WEBVTT" fail.
    if (first.ends_with('\r')) first.remove_suffix(1);
    return first == "WEBVTT" || first.starts_with("WEBVTT ") || first.starts_with("WEBVTT\t");
}

bool has_arrow(std::string_view line) {
    return line.find("-->") != std::string_view::npos;
}

// The blocks of a WebVTT file as its parsing algorithm collects them: a blank line ends a block,
// and so does a line holding "-->" anywhere but as a cue's timing line (the first line, or the
// second after an identifier): that line starts the next cue. Captions written with no blank line
// between a cue's text and the next timing line keep every cue. The first block is the header,
// which any "-->" line ends.
std::vector<std::vector<std::string_view>> webvtt_blocks(std::string_view text) {
    std::vector<std::vector<std::string_view>> blocks;
    bool header = true;
    for (auto& lines : cue_blocks(text)) {
        std::size_t begin = 0;
        // Starts at the second line, since an arrow on the first one already opens its block. For
        // the lines "a --> b", "Hello", "c --> d", "Bye" the arrow at index 2 cuts off the first
        // two lines, begin becomes 2, and the last two form the next block.
        for (std::size_t i = 1; i < lines.size(); ++i) {
            if (!has_arrow(lines[i])) continue;
            // While the header is open this is false, so a timing line directly under "WEBVTT"
            // starts a cue and the header line isn't taken for its identifier.
            const bool timing_after_identifier =
                !header && i == begin + 1 && !has_arrow(lines[begin]);
            if (timing_after_identifier) continue;
            // Copies the views and not the characters, so the blocks stay valid only as long as
            // the text they were cut from.
            blocks.emplace_back(lines.begin() + begin, lines.begin() + i);
            begin = i;
            header = false;
        }
        if (begin == 0) {
            // Nothing was cut, so the whole block can be moved; after a cut only the lines from
            // begin on are left to add.
            blocks.push_back(std::move(lines));
        } else {
            blocks.emplace_back(lines.begin() + begin, lines.end());
        }
        // The header ends with the first block even when no arrow cut it.
        header = false;
    }
    return blocks;
}

// Joins the words with single spaces. Text without a word gives an empty string, which
// json_segment takes as no body.
std::string collapse_words(std::string_view text) {
    std::string out;
    base::for_each_word(text, [&](std::string_view word) {
        if (!out.empty()) out.push_back(' ');
        out.append(word);
    });
    return out;
}

// Accepts the pointer of a member lookup directly, so a missing member gives none, as does a value
// that is neither a number nor numeric text.
std::optional<std::int64_t> json_time_ms(const json::Json* value) {
    if (value == nullptr) return std::nullopt;
    const auto seconds = json::number_or_numeric_text(*value);
    if (!seconds) return std::nullopt;
    return json::seconds_to_ms(*seconds);
}

// A start time and a body with at least one word are required; the end time and speaker may be
// absent. An element that falls short gives none and is left out by parse_json, without failing
// the transcript.
std::optional<Segment> json_segment(const json::Json& element) {
    if (!element.is_object()) return std::nullopt;
    const auto start = json_time_ms(json::member(element, "startTime"));
    if (!start) return std::nullopt;
    const json::Json* body = json::member(element, "body");
    std::string text = body != nullptr && body->is_string()
                           ? collapse_words(body->get_ref<const std::string&>())
                           : std::string();
    if (text.empty()) return std::nullopt;
    Segment segment{*start, json_time_ms(json::member(element, "endTime")), std::nullopt,
                    std::move(text)};
    const json::Json* speaker = json::member(element, "speaker");
    if (speaker != nullptr && speaker->is_string()) {
        const auto name = base::trim_white_space(speaker->get_ref<const std::string&>());
        // A blank name leaves the speaker unset, so that an empty string is not shown as one.
        if (!name.empty()) segment.speaker = std::string(name);
    }
    return segment;
}

// An empty list becomes an error here, which lets the timed readers skip unusable cues freely and
// still report a transcript where nothing was usable. The SRT reader's plain vector converts to a
// Result on the call.
base::Result<TranscriptBody> timed(base::Result<std::vector<Segment>> segments) {
    if (!segments) return std::move(segments).error();
    if (segments->empty()) return base::Error("transcript has no timed segments");
    return TranscriptBody::of_segments(std::move(segments).value());
}

// Needs no check for emptiness: both untimed readers refuse blank text themselves.
base::Result<TranscriptBody> untimed(base::Result<std::string> text) {
    if (!text) return std::move(text).error();
    return TranscriptBody::of_text(std::move(text).value());
}

}  // namespace

std::optional<std::string> voice_speaker(std::span<const std::string_view> lines) {
    // The lines are joined first because a tag may begin on one line and close on the next. In
    // "<v.loud Mary Ann>" the part inside is ".loud Mary Ann", the first white space is at index
    // 5, and the name is "Mary Ann".
    std::string joined;
    for (std::string_view line : lines) {
        if (!joined.empty()) joined.push_back(' ');
        joined.append(line);
    }
    const auto tag = joined.find("<v");
    // The size test protects the read of the character after "<v" below.
    if (tag == std::string::npos || tag + 2 >= joined.size()) return std::nullopt;
    const char after = joined[tag + 2];
    // Keeps other tags that begin with the same letter, such as "<video>", from counting as a
    // voice tag. Only the first "<v" is examined; if it fails, later ones are not tried.
    if (after != ' ' && after != '\t' && after != '.') return std::nullopt;
    const auto close = joined.find('>', tag + 2);
    if (close == std::string::npos) return std::nullopt;
    std::string_view inside = std::string_view(joined).substr(tag + 2, close - tag - 2);
    // Skip the class annotation: everything before the first white space.
    std::size_t space = 0;
    // Moves by whole UTF-8 characters, so the white space test doesn't start in the middle of a
    // multi-byte one.
    while (space < inside.size() && base::leading_white_space(inside.substr(space)) == 0) {
        space += base::decode_utf8(inside, space).length;
    }
    // A tag with a class but no name, "<v.loud>", ends here.
    if (space == inside.size()) return std::nullopt;
    const std::string_view name = base::trim_white_space(inside.substr(space));
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

base::Result<std::vector<Segment>> parse_webvtt(std::string_view text) {
    // The header is compared from the first byte, so a UTF-8 byte order mark has to go before the
    // check.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (text.empty() || !has_webvtt_header(text)) {
        return base::Error("not a WebVTT file (missing WEBVTT header)");
    }
    const auto blocks = webvtt_blocks(text);
    std::vector<Segment> segments;
    // The first block is the header line with any header lines under it.
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        // Must come before read_cue, which would take a "NOTE" line above a timing line for a cue
        // identifier.
        if (is_metadata_block(blocks[i][0])) continue;
        if (auto segment = read_cue(blocks[i], true)) segments.push_back(std::move(*segment));
    }
    // Cues may stand out of time order in the file; the result is ordered by start.
    sort_by_start(segments);
    return segments;
}

// Has no header to check and reports no error: text without a usable cue gives an empty list,
// which timed refuses.
std::vector<Segment> parse_srt(std::string_view text) {
    std::vector<Segment> segments;
    for (const auto& block : cue_blocks(text)) {
        if (auto segment = read_cue(block, false)) segments.push_back(std::move(*segment));
    }
    sort_by_start(segments);
    return segments;
}

base::Result<std::vector<Segment>> parse_json(std::string_view text) {
    auto value = base::json::parse_json(text);
    if (!value) return std::move(value).error().context("transcript is not valid JSON");
    const json::Json* list = json::member(*value, "segments");
    // Only a missing list fails the transcript; unusable elements inside it are skipped.
    if (list == nullptr || !list->is_array()) {
        return base::Error("JSON transcript has no segments list");
    }
    std::vector<Segment> segments;
    for (const json::Json& element : *list) {
        if (auto segment = json_segment(element)) segments.push_back(std::move(*segment));
    }
    sort_by_start(segments);
    return segments;
}

base::Result<std::string> parse_html(std::string_view text) {
    const std::string plain = feed::summary::plain_text(text);
    const std::string_view trimmed = base::trim_white_space(plain);
    if (trimmed.empty()) return base::Error("transcript is empty");
    // The trimmed view points into the local string, so a copy is returned.
    return std::string(trimmed);
}

base::Result<std::string> parse_plain(std::string_view text) {
    // Plain text is not markup: its lines stay as written, with CRLF line ends made LF.
    std::string lines;
    lines.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops a carriage return only when a line feed follows; a lone one is kept, so
        // "a\r\nb\rc" becomes "a\nb\rc".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        lines.push_back(text[i]);
    }
    const std::string_view trimmed = base::trim_white_space(lines);
    if (trimmed.empty()) return base::Error("transcript is empty");
    return std::string(trimmed);
}

// The timed formats go through timed and the others through untimed, so the body holds segments or
// text according to the format. The return after the switch serves a value outside the
// enumerators.
base::Result<TranscriptBody> parse(TranscriptFormat format, std::string_view text) {
    switch (format) {
        case TranscriptFormat::WebVtt:
            return timed(parse_webvtt(text));
        case TranscriptFormat::Srt:
            return timed(parse_srt(text));
        case TranscriptFormat::Json:
            return timed(parse_json(text));
        case TranscriptFormat::Html:
            return untimed(parse_html(text));
        case TranscriptFormat::Plain:
            return untimed(parse_plain(text));
    }
    return base::Error("transcript type is not supported");
}

}  // namespace quillora::core::transcripts
