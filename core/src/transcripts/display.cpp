/*
 * Turns transcript text into what is displayed: segments are merged into paragraphs, and plain
 * text is cut into trimmed, non-blank lines. The merge is one pass in the given order. Each
 * segment with text opens a paragraph or joins the last one, judged by that paragraph and the
 * segment before.
 */
#include "quillora/core/transcripts/display.hpp"

#include "quillora/base/unicode.hpp"

namespace quillora::core::transcripts {
namespace {

// Whether the text ends a sentence: its last character, behind closing quotes and brackets,
// is ".", "?", "!" or "…".
bool ends_sentence(std::string_view text) {
    static constexpr std::string_view kClosers[] = {"\"", "'", ")", "\u2019", "\u201D"};
    bool stripped = true;
    // Runs until a pass strips nothing, since closers may come in another order than the array's:
    // Go.") loses the bracket in the first pass, the quote in the second.
    while (stripped) {
        stripped = false;
        for (std::string_view closer : kClosers) {
            if (text.ends_with(closer)) {
                text.remove_suffix(closer.size());
                stripped = true;
            }
        }
    }
    return text.ends_with('.') || text.ends_with('?') || text.ends_with('!') ||
           text.ends_with("\u2026");
}

bool starts_paragraph(const TranscriptParagraph& last, const Segment& previous,
                      const Segment& segment) {
    // A segment without a speaker is no change of speaker; a named one after an unnamed paragraph
    // is.
    if (segment.speaker && last.speaker != segment.speaker) return true;
    const std::int64_t previous_time = previous.end_ms.value_or(previous.start_ms);
    if (segment.start_ms - previous_time > kParagraphPauseMs) return true;
    // Tested before the segment is added, so a paragraph can end up longer than this limit.
    if (last.text.size() >= kParagraphMaxBytes) return true;
    return last.text.size() >= kParagraphSentenceBytes && ends_sentence(last.text);
}

}  // namespace

std::vector<TranscriptParagraph> paragraphs(const std::vector<Segment>& segments) {
    std::vector<TranscriptParagraph> result;
    const Segment* previous = nullptr;
    for (const Segment& segment : segments) {
        const std::string_view text = base::trim_white_space(segment.text);
        if (text.empty()) continue;
        if (previous == nullptr || starts_paragraph(result.back(), *previous, segment)) {
            result.push_back({segment.start_ms, segment.speaker, std::string(text)});
        } else {
            result.back().text.push_back(' ');
            result.back().text.append(text);
        }
        // Skipped blank segments don't get here, so a pause is measured from the last segment with
        // text.
        previous = &segment;
    }
    return result;
}

std::vector<std::string> display_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = base::trim_white_space(text.substr(start, end - start));
        if (!line.empty()) lines.emplace_back(line);
        // After the last line this is past the end, which stops the loop.
        start = end + 1;
    }
    return lines;
}

}  // namespace quillora::core::transcripts
