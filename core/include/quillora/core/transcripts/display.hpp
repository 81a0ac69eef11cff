#pragma once

// A transcript as the episode detail shows it: timed segments grouped into paragraphs (by
// speaker, pauses and length), untimed text as its non-empty lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/core/transcripts/formats.hpp"

namespace quillora::core::transcripts {

struct TranscriptParagraph {
    std::int64_t start_ms = 0;           // start of its first segment
    std::optional<std::string> speaker;  // speaker of its first segment
    std::string text;                    // its segments' texts joined by single spaces

    bool operator==(const TranscriptParagraph&) const = default;
};

// A pause longer than this between two segments starts a new paragraph.
inline constexpr std::int64_t kParagraphPauseMs = 2'500;
// A paragraph this long (bytes) ends at its next segment; one half as long ends at a sentence end.
inline constexpr std::size_t kParagraphMaxBytes = 1'200;
inline constexpr std::size_t kParagraphSentenceBytes = 500;

// Paragraphs of segments sorted by start; segments with blank text are left out.
std::vector<TranscriptParagraph> paragraphs(const std::vector<Segment>& segments);

// The trimmed, non-empty lines of an untimed text.
std::vector<std::string> display_lines(std::string_view text);

}  // namespace quillora::core::transcripts
