#include "quillora/feed/text_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quillora::feed {
namespace {

// The UTF-8 check reads plain ASCII in blocks of 32 and 8 bytes: texts that end exactly at a
// block's end, or just past it, are read to their last byte and no further (the bytes sit in a
// buffer of their own size, so that a read past the end is one the sanitizer build sees).
TEST(TextFiles, AsciiTextsEndingAtEveryBlockBoundaryAreReadWhole) {
    for (const std::size_t size : {1, 7, 8, 9, 31, 32, 33, 40, 63, 64, 65, 96}) {
        SCOPED_TRACE(size);
        std::vector<char> bytes(size, 'a');
        const std::string_view text(bytes.data(), bytes.size());
        EXPECT_EQ(text_file_to_utf8(text, std::nullopt), std::string(size, 'a'));
        bytes.back() = '\xC3';  // a character cut off at the end is no UTF-8
        EXPECT_NE(text_file_to_utf8(text, std::nullopt), std::string(text));
    }
}

}  // namespace
}  // namespace quillora::feed
