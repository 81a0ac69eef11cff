/*
 * Checks the text that the JSON writer appends for numbers and strings, and the fast scan for
 * characters that can be copied as they are. Most cases are fixed pairs of input and exact output.
 * The scan is instead compared with a slow loop over random texts, with needs_attention as the
 * reference for where to stop.
 */
#include "quillora/base/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "quillora/base/json_plain_text.hpp"

namespace quillora::base::json {
namespace {

TEST(JsonWrite, FloatingPointTakesItsShortestFormWithAFraction) {
    struct Case {
        double value;
        const char* text;
    };
    // In these cases plain decimals run from 0.00001 to 1e15, while 1e-6 and 1e16 take an
    // exponent. A whole number gets `.0` only in the plain form.
    const Case cases[] = {
        {1.0, "1.0"},
        {1.25, "1.25"},
        {0.5, "0.5"},
        {2.0, "2.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {100000.0, "100000.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e17, "1.5e17"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {123.456, "123.456"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_f64(c.value), c.text) << c.text;

    std::string out;
    // JSON has no NaN or infinity, so both become null. Each call appends, hence the two words run
    // together.
    write_f64(out, std::numeric_limits<double>::quiet_NaN());
    write_f64(out, std::numeric_limits<double>::infinity());
    EXPECT_EQ(out, "nullnull");
}

TEST(JsonWrite, TextsEscapeOnlyWhatJsonRequires) {
    std::string out;
    write_string(out, "tab\there \"quoted\" back\\slash / caf\xC3\xA9 \x01\x1F\b\f\n\r");
    EXPECT_EQ(out, R"("tab\there \"quoted\" back\\slash / café \u0001\u001f\b\f\n\r")");
}

TEST(JsonWrite, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    std::string out;
    // The literal is split because b, c and d are hex digits, which the escape before them would
    // otherwise take in.
    write_string(out,
                 "a\xFF"
                 "b\xC3"
                 "c\xED\xA0\x80"
                 "d");  // stray, cut off, surrogate
    EXPECT_EQ(out,
              "\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD"
              "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
              "d\"");

    // Overlong forms of "/" and a code point above U+10FFFF: each byte of them becomes U+FFFD,
    // while the longest forms that are valid pass unchanged.
    struct Case {
        std::string_view bytes;
        std::size_t replacements;
    };
    const Case ill_formed[] = {
        {"\xC0\xAF", 2},
        {"\xE0\x80\xAF", 3},
        {"\xF0\x80\x80\xAF", 4},
        {"\xF4\x90\x80\x80", 4},
    };
    for (const Case& c : ill_formed) {
        std::string written;
        write_string(written, c.bytes);
        std::string expected = "\"";
        for (std::size_t i = 0; i < c.replacements; ++i)
            expected += "\xEF\xBF\xBD";
        EXPECT_EQ(written, expected + "\"") << ::testing::PrintToString(c.bytes);
    }
    // The lowest characters that need two, three and four bytes, U+0080, U+0800 and U+10000, then
    // the highest of all, U+10FFFF.
    for (std::string_view valid :
         {"\xC2\x80", "\xE0\xA0\x80", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"}) {
        std::string written;
        write_string(written, valid);
        EXPECT_EQ(written, "\"" + std::string(valid) + "\"");
    }
}

TEST(JsonText, PlainPrefixMatchesAByteByByteScan) {
    // Words of eight bytes are checked at once; every byte value at every place must stop it
    // exactly where a plain scan stops.
    std::mt19937 random(5);
    for (int round = 0; round < 20000; ++round) {
        std::string text(random() % 40, 'a');
        // Fills the text with printable ASCII, 0x20 to 0x7E, which includes the quote and the
        // backslash.
        for (char& c : text)
            c = static_cast<char>(0x20 + random() % 0x5F);
        // About three texts in four get one byte of any value at a random place. The check for
        // empty text must come first, as the modulo would divide by zero.
        if (!text.empty() && random() % 4)
            text[random() % text.size()] = static_cast<char>(random() % 256);
        std::size_t expected = 0;
        while (expected < text.size() &&
               !needs_attention(static_cast<unsigned char>(text[expected]))) {
            ++expected;
        }
        ASSERT_EQ(plain_prefix(text), expected) << text;
    }
}

}  // namespace
}  // namespace quillora::base::json
