#pragma once

#include <string>
#include <string_view>

namespace quillora::core::opml {

// A title as a person reads it. Some players write titles percent-encoded ("Afford%20Anything");
// such a title is decoded when every "%" in it starts an escape and the decoded bytes are UTF-8
// without control characters. Any other title merely holds a "%" and stays as written.
std::string readable_title(std::string title);

// A title or folder name as it is written, so that `readable_title` reads it back unchanged: a
// name that would be taken for a percent-encoded one has its "%" written as "%25".
std::string written_title(std::string_view title);

}  // namespace quillora::core::opml
