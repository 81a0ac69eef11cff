#pragma once

// Downloaded text files that are not feeds (transcripts, chapters files) as UTF-8, read with the
// feed reader's encoding names.

#include <optional>
#include <string>
#include <string_view>

namespace quillora::feed {

// The charset parameter of a Content-Type header value, unquoted; none when it names none.
std::optional<std::string> content_charset(std::string_view content_type);

// The file's bytes as UTF-8 text, read as a browser reads a text file:
//   - a byte-order mark of UTF-8, UTF-16 or UTF-32 (either byte order) decides, and goes;
//   - else `charset` (the HTTP answer's), named as the feed reader names encodings: UTF-16 is
//     read as UTF-16 and 7-bit text under ISO-2022-JP as ISO-2022-JP; other bytes that are valid
//     UTF-8 stay UTF-8 whatever is claimed (servers name a default charset over UTF-8 files), and
//     the rest is read in the encoding named;
//   - else UTF-8 when the bytes are valid UTF-8;
//   - else windows-1252, the legacy encoding that the feed reader reads ISO-8859-1 and US-ASCII
//     as, and that browsers read unlabelled text in.
// A charset that names no encoding read here counts as none. Never fails: bytes that are not
// valid in the encoding read become U+FFFD.
std::string text_file_to_utf8(std::string_view bytes, std::optional<std::string_view> charset);

}  // namespace quillora::feed
