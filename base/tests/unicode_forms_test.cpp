/*
 * Checks UTF-8 validation, repair and lower-casing on pairs of input and expected text. Validation
 * and repair share one table, so they must agree on what is well formed.
 */
#include <gtest/gtest.h>

#include "quillora/base/unicode.hpp"

namespace quillora::base {
namespace {

TEST(UnicodeForms, ValidatesAndRepairsUtf8) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xEF\xBF\xBD", "caf\xC3\xA9 \xEF\xBF\xBD"},  // a real U+FFFD is valid
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC3", "\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& [bytes, repaired] : cases) {
        // Bytes are valid exactly when repairing them changes nothing, so the table needs no
        // separate flag.
        EXPECT_EQ(is_valid_utf8(bytes), bytes == repaired) << bytes;
        EXPECT_EQ(to_utf8_lossy(bytes), repaired);
    }
}

TEST(UnicodeForms, LowerCasesFullyWithoutALanguage) {
    // The last sigma of the Greek word becomes U+03C2, the form used at a word's end. The result
    // can be longer than the input, as U+0130 shows.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Personal", "personal"},
        {"\u00C9T\u00C9", "\u00E9t\u00E9"},
        {"\u1E9E", "\u00DF"},                                      // capital sharp s
        {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma
        {"\u0130", "i\u0307"},                                     // grows by one character
        {"I", "i"},                                                // no Turkish dotless i
        {"", ""},
    };
    for (const auto& [text, lower] : cases)
        EXPECT_EQ(to_lower(text), lower) << text;
}

}  // namespace
}  // namespace quillora::base
