/*
 * Checks and cleans the names and ids of libraries. An id is either held to one strict spelling
 * or, for a server's library, only required to be readable text; server_library_ref applies that
 * looser test and then repairs the name.
 */
#include "quillora/base/unicode.hpp"
#include "quillora/core/libraries/libraries.hpp"

namespace quillora::core {

base::Result<std::string> validate_library_name(std::string_view name) {
    constexpr std::size_t kMaxChars = 40;
    const std::string_view trimmed = base::trim_white_space(name);
    // Characters are counted after trimming, not bytes: 40 two-byte letters pass, and a name of
    // spaces counts as 0.
    const std::size_t length = base::count_chars(trimmed);
    if (length == 0 || length > kMaxChars) {
        return base::Error("library names are 1 to 40 characters");
    }
    return std::string(trimmed);
}

// Accepts lower-case hexadecimal in groups of 8-4-4-4-12 characters; upper-case letters are
// refused.
bool is_canonical_library_id(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        const bool valid =
            hyphen_place ? c == '-' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!valid) return false;
    }
    return true;
}

namespace {

// C0 and C1 control characters and DEL.
bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

bool is_usable_server_library_id(std::string_view id) {
    // Validity is settled first, so the loop below decodes whole characters only.
    if (id.empty() || !base::is_valid_utf8(id)) return false;
    for (std::size_t at = 0; at < id.size();) {
        const base::DecodedChar decoded = base::decode_utf8(id, at);
        if (is_control(decoded.value)) return false;
        at += decoded.length;
    }
    return true;
}

std::optional<ServerLibraryRef> server_library_ref(std::string_view id, std::string_view name) {
    if (!is_usable_server_library_id(id)) return std::nullopt;
    const std::string text = base::to_utf8_lossy(name);
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const base::DecodedChar decoded = base::decode_utf8(text, at);
        if (!is_control(decoded.value)) kept.append(text, at, decoded.length);
        at += decoded.length;
    }
    // Trimming follows the removal, since a dropped control character can expose white space:
    // U+0001, a space and "Home" give "Home". A name with nothing left gives no reference.
    const std::string_view trimmed = base::trim_white_space(kept);
    if (trimmed.empty()) return std::nullopt;
    return ServerLibraryRef{std::string(id), std::string(trimmed)};
}

}  // namespace quillora::core
