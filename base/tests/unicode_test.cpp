/*
 * Checks the decoding of single UTF-8 characters and the helpers that trim, split, collapse and
 * count text by Unicode characters.
 */
#include "quillora/base/unicode.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillora::base {
namespace {

TEST(Unicode, DecodesInvalidSequencesAsReplacementCharacters) {
    const std::pair<std::string_view, DecodedChar> cases[] = {
        {"a", {'a', 1}},
        {"\xC3\xA9", {0xE9, 2}},
        {"\xF0\x9D\x84\x9E", {0x1D11E, 4}},
        {"\xC3", {0xFFFD, 1}},              // cut short
        {"\xC0\xAF", {0xFFFD, 1}},          // overlong
        {"\xED\xA0\x80", {0xFFFD, 1}},      // surrogate
        {"\xF4\x90\x80\x80", {0xFFFD, 1}},  // beyond U+10FFFF
        {"\x80", {0xFFFD, 1}},
    };
    for (const auto& [bytes, expected] : cases) {
        // An invalid sequence has length 1 however many bytes it spans, so a caller that moves on
        // by the length looks at the next byte afresh.
        const DecodedChar d = decode_utf8(bytes, 0);
        EXPECT_EQ(d.value, expected.value);
        EXPECT_EQ(d.length, expected.length);
    }
}

TEST(Unicode, TrimsAndSplitsAtWhiteSpace) {
    // The no-break space and U+2029 are trimmed as white space, while the space between x and y
    // stays.
    EXPECT_EQ(trim_white_space(" \t\u3000x y\u00a0\u2029\n"), "x y");
    EXPECT_EQ(trim_white_space("\u200bx\u200b"), "\u200bx\u200b");  // zero width space is not
    // A stray byte is not white space and is kept as it is.
    EXPECT_EQ(trim_white_space("\x80 "), "\x80");
    std::vector<std::string_view> words;
    for_each_word("  one\u2003two\u0085three \u202f ",
                  [&](std::string_view w) { words.push_back(w); });
    EXPECT_EQ(words, (std::vector<std::string_view>{"one", "two", "three"}));
    EXPECT_EQ(collapse_white_space("  one\u2003two\n\n three \u202f "), "one two three");
    EXPECT_EQ(collapse_white_space(" \t "), "");
    // Characters are counted, not bytes: 1 + 2 + 4 = 7 bytes make 3.
    EXPECT_EQ(count_chars("a\u00e9\U0001D11E"), 3u);
}

}  // namespace
}  // namespace quillora::base
