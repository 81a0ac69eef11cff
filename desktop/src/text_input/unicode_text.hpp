#pragma once

// What the text field needs of Unicode over valid UTF-8: extended grapheme clusters (ICU),
// word characters, White_Space, stepping by character, and UTF-16 counts.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillora::desktop::unicode_text {

// `text` itself when it is valid UTF-8, else with U+FFFD for every invalid byte.
std::string valid_utf8(std::string_view text);

// The largest cluster start before `offset` (0 when none), and the smallest after it (the
// text's length when none).
std::size_t previous_cluster(std::string_view text, std::size_t offset);
std::size_t next_cluster(std::string_view text, std::size_t offset);
bool is_cluster_boundary(std::string_view text, std::size_t offset);

// Alphabetic, a number (Nd, Nl, No) or "_".
bool is_word_char(char32_t c);
// Whether any character of `text` has the White_Space property.
bool has_white_space(std::string_view text);

// The character that starts at `offset` (which lies before the end).
char32_t char_at(std::string_view text, std::size_t offset);
// Where the character that ends at `offset` starts (offset > 0).
std::size_t previous_char(std::string_view text, std::size_t offset);
// Where the character after the one at `offset` starts.
std::size_t next_char(std::string_view text, std::size_t offset);
// Number of characters that start before `offset`.
std::size_t chars_before(std::string_view text, std::size_t offset);
// The offset after `count` characters, or the length when there are fewer.
std::size_t offset_after_chars(std::string_view text, std::size_t count);

// The byte offset reached by adding whole characters while the UTF-16 count stays below `units`.
std::size_t from_utf16(std::string_view text, std::size_t units);
// The UTF-16 count of the characters that start before byte `offset`.
std::size_t to_utf16(std::string_view text, std::size_t offset);

}  // namespace quillora::desktop::unicode_text
