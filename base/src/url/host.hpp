#pragma once

// Host parsing of the URL standard: domains through UTS #46, IPv4 and IPv6 addresses, and the
// opaque hosts of non-special schemes.

#include <string>
#include <string_view>

#include "quillora/base/result.hpp"

namespace quillora::base::url_detail {

// Parses `input` (the host text between the authority's "@" and its port or path) and writes
// its serialisation to `out`. `opaque` selects the rules of non-special schemes.
Status parse_host(std::string_view input, bool opaque, std::string& out);

}  // namespace quillora::base::url_detail
