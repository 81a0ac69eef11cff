// Show notes to text blocks, plain text and summaries.

#include "quillora/feed/notes.hpp"

#include "quillora/feed/summary.hpp"
#include "support.hpp"

namespace notes = quillora::feed::notes;
namespace summary = quillora::feed::summary;
using quillora::fuzz::require;

// Block structure is checked with requirements; the three summary calls at the end discard their
// results, so they only show that the text can be processed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = quillora::fuzz::text_of(data, size);
    // Both modes run on every input, and the same rules must hold in each.
    for (const bool keep_line_breaks : {false, true}) {
        for (const notes::NoteBlock& block : notes::parse(text, keep_line_breaks)) {
            require(!block.runs.empty(), "a block has runs");
            for (const notes::NoteRun& run : block.runs) {
                require(!run.text.empty(), "a run has text");
                // Two booleans that must differ: a link with an empty href fails, and so does
                // plain text with one set.
                require(run.is_link() != run.href.empty(), "exactly links have targets");
            }
        }
    }
    (void)summary::note_block_texts(text);
    (void)summary::plain_text(text);
    (void)summary::from_notes(text);
    return 0;
}
