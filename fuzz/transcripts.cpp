// Transcript files of every format, as a download's body becomes text. What reads is stored and
// read back as the same transcript, and shown as paragraphs or lines.

#include <vector>

#include "quillora/core/sidecar/sidecar.hpp"
#include "quillora/core/transcripts/display.hpp"
#include "quillora/core/transcripts/formats.hpp"
#include "quillora/core/transcripts/record.hpp"
#include "support.hpp"

namespace transcripts = quillora::core::transcripts;
using quillora::fuzz::require;

// Results of sniffing and display are thrown away: those calls only have to return without
// crashing, while parsing and storage are checked with require.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text =
        quillora::core::sidecar::sidecar_text(quillora::fuzz::text_of(data, size));
    (void)transcripts::sniff_format(text);
    // The same text goes to all five parsers whatever sniff_format made of it, so each also meets
    // input written for another format.
    for (const auto format :
         {transcripts::TranscriptFormat::WebVtt, transcripts::TranscriptFormat::Srt,
          transcripts::TranscriptFormat::Json, transcripts::TranscriptFormat::Html,
          transcripts::TranscriptFormat::Plain}) {
        auto body = transcripts::parse(format, text);
        if (!body) continue;
        if (const auto* segments = body->segments()) {
            // Checked one way only: a timed format that gives plain text instead of segments
            // passes.
            require(transcripts::is_timed(format), "only timed formats give segments");
            for (std::size_t i = 0; i < segments->size(); ++i) {
                require(!(*segments)[i].text.empty(), "a segment has text");
                // Equal starts are allowed: 0, 1500, 1500 passes, 1500, 1499 aborts. Testing i ==
                // 0 first keeps i - 1 from wrapping.
                require(i == 0 || (*segments)[i - 1].start_ms <= (*segments)[i].start_ms,
                        "segments are sorted by start");
            }
            (void)transcripts::paragraphs(*segments);
        } else {
            (void)transcripts::display_lines(*body->text());
        }
        // Moves the body out, so `segments` and body must not be used below this.
        const transcripts::Transcript transcript{"https://example.com/episode/transcript", format,
                                                 "en", std::move(*body)};
        const std::string stored = transcripts::transcript_to_json(transcript);
        auto again = transcripts::transcript_from_json(stored);
        require(again.has_value(), "a stored transcript reads back", stored);
        // Compares transcripts rather than their JSON, so a compared field dropped in writing is
        // noticed.
        require(*again == transcript, "a stored transcript reads back as itself", stored);
    }
    return 0;
}
