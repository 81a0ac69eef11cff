#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/core/transcripts/formats.hpp"

namespace quillora::core::transcripts {

// The segment of one cue block: its timing line is the first line, or the second after a cue
// identifier; the lines after it are the text. None for a block without a usable timing line or
// without text. The speaker comes from the first voice tag when `with_speaker` is set.
std::optional<Segment> read_cue(const std::vector<std::string_view>& block, bool with_speaker);

// The speaker named by the first "<v" tag of the cue's lines: "<v Name>", "<v.class Name>".
std::optional<std::string> voice_speaker(std::span<const std::string_view> lines);

// Sorts by start; cues with equal starts keep their order.
void sort_by_start(std::vector<Segment>& segments);

}  // namespace quillora::core::transcripts
