#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "quillora/feed/notes.hpp"

namespace quillora::feed::notes {

// What a reader takes of the blocks: everything, or their text alone. For the text alone, a
// link's address is read only where it is the link's visible text (a link without any), and the
// links' runs carry no target; the texts of the runs are those of everything.
enum class BlockContent { Everything, TextOnly };

// Reads `notes` block by block, handing each finished block to `visit`; stops reading as soon
// as `visit` returns false.
void for_each_block(std::string_view notes, bool keep_line_breaks,
                    const std::function<bool(NoteBlock&&)>& visit,
                    BlockContent content = BlockContent::Everything);

// The texts of the blocks for_each_block gives without line breaks and with the text alone, each
// its runs' texts one after the other, joined by line feeds.
std::string plain_text_of(std::string_view notes);

}  // namespace quillora::feed::notes
