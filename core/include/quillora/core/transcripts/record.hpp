#pragma once

// A parsed transcript as the library keeps it, and its stored JSON form.

#include <optional>
#include <string>
#include <string_view>

#include "quillora/base/result.hpp"
#include "quillora/core/transcripts/formats.hpp"

namespace quillora::core::transcripts {

struct Transcript {
    std::string url;  // the offer's address (not the one after redirects)
    TranscriptFormat format = TranscriptFormat::Plain;
    std::optional<std::string> language;  // the offer's language
    TranscriptBody body;

    bool operator==(const Transcript&) const = default;
};

// Compact JSON: {"url","format","language","body":{"Text":...} or {"Segments":[...]}}, each
// segment {"start_ms","end_ms","speaker","text"}.
std::string transcript_to_json(const Transcript& transcript);
// Reads the stored form back: keys in any order, unknown keys skipped; a missing "url",
// "format" or "body" ("missing field `{}`") or a repeated key ("duplicate field `{}`") fails.
base::Result<Transcript> transcript_from_json(std::string_view text);

}  // namespace quillora::core::transcripts
