#pragma once

// The transcripts a feed offers for an episode, as listed for it, and their order of preference:
// timed formats first, then untimed ones, then offers whose format nothing tells; within each,
// offers in another language than the show's after the rest; feed order otherwise.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/core/transcripts/formats.hpp"

namespace quillora::core::transcripts {

struct TranscriptLink {
    std::string url;
    std::string mime_type;  // bare MIME type as the feed gave it; may be empty
    std::optional<std::string> language;
    std::optional<std::string> rel;
    std::optional<std::string> error;        // the failure of the last attempt at this address
    std::optional<TranscriptFormat> format;  // what the type or the address tells

    bool operator==(const TranscriptLink&) const = default;
};

// The primary subtag of a language tag: the text before the first "-" or "_", trimmed, in ASCII
// lower case ("en-US" gives "en").
std::string primary_language(std::string_view tag);

// Orders `links` best first for a show in `show_language` (stable).
void rank(std::vector<TranscriptLink>& links, const std::optional<std::string>& show_language);

}  // namespace quillora::core::transcripts
