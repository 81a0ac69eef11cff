#pragma once

// Finding where a JSON string needs attention, eight bytes at a time.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "quillora/base/unicode.hpp"

namespace quillora::base::json {

// True for a byte that a JSON string cannot hold as it is: a control character, the quotation
// mark, the backslash, or the start of a non-ASCII character (checked separately).
inline bool needs_attention(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
}

// The length of the longest prefix of `text` made only of bytes that need no attention.
inline std::size_t plain_prefix(std::string_view text) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::size_t i = 0;
    while (i + 8 <= text.size()) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        const std::uint64_t quote = word ^ (ones * '"');
        const std::uint64_t backslash = word ^ (ones * '\\');
        // A byte's high bit ends up set when it is below 0x20, equal to either mark, or >= 0x80.
        const std::uint64_t flagged = ((word - ones * 0x20) | ((quote - ones) & ~quote) |
                                       ((backslash - ones) & ~backslash) | word) &
                                      highs;
        if (flagged != 0) {
            // The lowest flagged byte is a true one: borrows only run towards higher bytes.
            if constexpr (std::endian::native == std::endian::little) {
                return i + static_cast<std::size_t>(std::countr_zero(flagged) >> 3);
            }
            break;
        }
        i += 8;
    }
    while (i < text.size() && !needs_attention(static_cast<unsigned char>(text[i])))
        ++i;
    return i;
}

// The length of the well-formed UTF-8 sequence of a non-ASCII character at `at`, or 0 for an
// ill-formed one: a stray or overlong form, a surrogate, or a code point above U+10FFFF.
inline std::size_t valid_utf8_length(std::string_view text, std::size_t at) {
    const DecodedChar decoded = decode_utf8(text, at);
    return decoded.value == 0xFFFD && decoded.length == 1 ? 0 : decoded.length;
}

}  // namespace quillora::base::json
