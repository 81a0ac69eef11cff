#pragma once

// The character encoding of a downloaded feed, and its text as UTF-8. Everything past this point
// reads UTF-8 only.

#include <optional>
#include <string>
#include <string_view>

#include "quillora/base/result.hpp"

namespace quillora::feed::encoding {

// The feed's bytes as UTF-8 text: `bytes` itself when it is UTF-8, else its conversion, kept in
// `converted`.
//
// A UTF-16 byte-order mark, or a document that starts with white space or "<" in UTF-16, makes the
// text UTF-16. Otherwise bytes that are valid UTF-8 without a NUL are read as UTF-8, whatever the
// feed claims (many feeds declare ISO-8859-1 over UTF-8 text), unless they are ASCII under the
// name of a stateful 7-bit encoding: ISO-2022-JP is then converted, and the others (ISO-2022-KR,
// ISO-2022-CN, HZ, UTF-7) are refused as unsupported. The declaration comes first there too, but
// a declared encoding that reads 7-bit bytes as ASCII (windows-1252, Shift_JIS, UTF-8, ...) is
// passed over for the server's name, and a declared name not read here is refused. Other bytes
// are read in the encoding that the XML declaration names, or else the one `charset` (the HTTP
// response's) names (UTF-16 only when `charset` names it: a declaration readable here is not
// UTF-16). Names are
// resolved as browsers resolve them: the labels of the WHATWG Encoding Standard, and the other
// names ICU's alias table gives the same encodings. A UTF-8 byte-order mark or the absence of any
// other name keeps the bytes UTF-8, and they are refused.
base::Result<std::string_view> to_utf8(std::string_view bytes,
                                       std::optional<std::string_view> charset,
                                       std::string& converted);

// The charset parameter of a Content-Type header value, unquoted; none when it names none.
std::optional<std::string_view> charset_of(std::string_view content_type);

}  // namespace quillora::feed::encoding
