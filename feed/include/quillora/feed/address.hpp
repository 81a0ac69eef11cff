#pragma once

// The one address check of the application and the bare MIME type of a content type.

#include <string>
#include <string_view>

#include "quillora/base/result.hpp"
#include "quillora/base/url.hpp"

namespace quillora::feed {

// Validates an address that a user typed, a file listed or a server sent: trimmed of white
// space, parsed as an absolute URL, http or https with a host, without a user name or password,
// and without its fragment. Returns the URL's serialisation, or one of the errors
// "enter a complete HTTP or HTTPS URL" (over the parser's failure),
// "only HTTP and HTTPS feed/media URLs are supported" and
// "URLs with embedded credentials are not supported".
base::Result<std::string> http_url(std::string_view address);

// Whether `address` is an http or https address written exactly as http_url gives it back: a
// host of small letters, digits, hyphens and dots (not a number, no punycode) or an IPv4 address
// in four decimal numbers, no port but one in decimal other than the scheme's, no credentials,
// a path without dot segments and a query in bytes the parser keeps as they are, no
// fragment. http_url returns such an address unchanged; many others are refused here and
// still accepted there.
bool is_plain_http_url(std::string_view address);

// The same check, returning the parsed URL.
base::Result<base::Url> parse_http_url(std::string_view address);

// The text before the first ";", trimmed and with ASCII letters in lower case:
// "Text/VTT; charset=utf-8" gives "text/vtt". May be empty.
std::string bare_mime(std::string_view content_type);

}  // namespace quillora::feed
