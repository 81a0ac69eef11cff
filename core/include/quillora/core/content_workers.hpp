#pragma once

// The worker threads that load one episode's transcript or chapters for the episode detail:
// each opens its own store connection, does the (possibly downloading) work and sends exactly one
// result. A result whose receiver is gone is dropped.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillora/base/channel.hpp"
#include "quillora/core/chapters/lists.hpp"
#include "quillora/core/transcripts/display.hpp"
#include "quillora/core/transcripts/formats.hpp"

namespace quillora::core {

// Why there is no transcript to show.
struct TranscriptFailed {
    std::string message;

    bool operator==(const TranscriptFailed&) const = default;
};

struct TranscriptResult {
    std::string episode_id;
    // Paragraphs of a timed transcript, lines of an untimed one, or the failure.
    std::variant<std::vector<transcripts::TranscriptParagraph>, std::vector<std::string>,
                 TranscriptFailed>
        content;
    // The transcript's address, language and format; unset for a failure.
    std::string url;
    std::optional<std::string> language;
    std::optional<transcripts::TranscriptFormat> format;

    bool operator==(const TranscriptResult&) const = default;
};

// Shown when the feed offers nothing that loads and no offer recorded a failure.
inline constexpr std::string_view kNoUsableTranscript = "The feed lists no usable transcript.";

struct ChaptersResult {
    std::string episode_id;
    // The chapter list (possibly empty), or the error text.
    std::variant<std::vector<chapters::Chapter>, std::string> content;

    bool operator==(const ChaptersResult&) const = default;
};

// The bodies of the two worker threads.
void transcript_worker(base::Sender<TranscriptResult> sender, std::filesystem::path database,
                       std::string episode_id);
void chapters_worker(base::Sender<ChaptersResult> sender, std::filesystem::path database,
                     std::string episode_id);

}  // namespace quillora::core
