#pragma once

#include <functional>
#include <string_view>

#include "quillora/feed/notes.hpp"

namespace quillora::feed::notes {

// Reads `notes` block by block, handing each finished block to `visit`; stops reading as soon
// as `visit` returns false.
void for_each_block(std::string_view notes, bool keep_line_breaks,
                    const std::function<bool(NoteBlock&&)>& visit);

}  // namespace quillora::feed::notes
