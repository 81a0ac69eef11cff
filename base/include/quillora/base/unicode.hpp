#pragma once

// Small Unicode helpers over UTF-8 text: decoding one scalar value at a time, the White_Space
// property, and trimming and splitting at white space. They never fail: an invalid byte sequence
// decodes as U+FFFD one byte at a time.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace quillora::base {

struct DecodedChar {
    char32_t value;
    std::size_t length;  // bytes consumed, at least 1
};

// Decodes the scalar value that starts at `offset` (which must be inside `text`).
DecodedChar decode_utf8(std::string_view text, std::size_t offset);

// Appends the UTF-8 form of `c` (a scalar value) to `out`.
void append_utf8(std::string& out, char32_t c);

// True for the code points with the Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length in bytes of the white space at the start (or end) of `text`; 0 when there is none.
std::size_t leading_white_space(std::string_view text);
std::size_t trailing_white_space(std::string_view text);

// `text` without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// Whether `bytes` is well-formed UTF-8 (shortest forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as text, each byte that starts no well-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Full Unicode lower-casing of UTF-8 text, independent of any language (the root locale): "ẞ"
// becomes "ß", and a final capital sigma becomes "ς". Invalid sequences are lower-cased as U+FFFD.
std::string to_lower(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 `text` (continuation bytes are not counted).
std::size_t count_chars(std::string_view text);

// The words of `text` (runs of characters that are not white space) joined by single blanks.
std::string collapse_white_space(std::string_view text);

// Calls `visit(word)` for each maximal run of characters that are not white space, in order.
// When `visit` returns a bool, false stops the walk.
template <typename Visit>
void for_each_word(std::string_view text, Visit&& visit) {
    const std::size_t n = text.size();
    // Advances `i` over characters whose white-space property equals `space`.
    auto skip = [&](std::size_t i, bool space) {
        while (i < n) {
            const auto byte = static_cast<unsigned char>(text[i]);
            if (byte < 0x80) {
                if (is_white_space(byte) != space) break;
                ++i;
            } else {
                const DecodedChar d = decode_utf8(text, i);
                if (is_white_space(d.value) != space) break;
                i += d.length;
            }
        }
        return i;
    };
    std::size_t i = skip(0, true);
    while (i < n) {
        const std::size_t end = skip(i, false);
        const std::string_view word = text.substr(i, end - i);
        if constexpr (std::is_same_v<decltype(visit(word)), bool>) {
            if (!visit(word)) return;
        } else {
            visit(word);
        }
        i = skip(end, true);
    }
}

}  // namespace quillora::base
