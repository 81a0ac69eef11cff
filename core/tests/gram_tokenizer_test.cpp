#include "../src/library_search/gram_tokenizer.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quillora/base/testing/helpers.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/core/sqlite/sqlite.hpp"

namespace quillora::core::library_search {
namespace {

using base::testing::must;

// The search tokenizer as FTS5 calls it, made for one folding ("like" or "lower").
class Tokenizer {
  public:
    explicit Tokenizer(const char* folding)
        : db_(must(
              sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE))) {
        must(register_gram_tokenizer(db_));
        fts5_api* api = nullptr;
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_.handle(), "SELECT fts5(?1)", -1, &statement, nullptr),
                  SQLITE_OK);
        sqlite3_bind_pointer(statement, 1, &api, "fts5_api_ptr", nullptr);
        sqlite3_step(statement);
        sqlite3_finalize(statement);
        EXPECT_NE(api, nullptr);
        void* user = nullptr;
        EXPECT_EQ(api->xFindTokenizer(api, std::string(kGramTokenizer).c_str(), &user, &methods_),
                  SQLITE_OK);
        const char* args[] = {folding};
        EXPECT_EQ(methods_.xCreate(user, args, 1, &tokenizer_), SQLITE_OK);
    }
    ~Tokenizer() { methods_.xDelete(tokenizer_); }
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    // The pieces of a text to index, as emitted.
    std::vector<std::string> pieces(const std::string& text) {
        std::vector<std::string> out;
        const auto collect = [](void* context, int, const char* piece, int size, int, int) {
            static_cast<std::vector<std::string>*>(context)->emplace_back(
                piece, static_cast<std::size_t>(size));
            return SQLITE_OK;
        };
        EXPECT_EQ(methods_.xTokenize(tokenizer_, &out, FTS5_TOKENIZE_DOCUMENT, text.data(),
                                     static_cast<int>(text.size()), collect),
                  SQLITE_OK);
        return out;
    }

  private:
    sqlite::Connection db_;
    fts5_tokenizer methods_{};
    Fts5Tokenizer* tokenizer_ = nullptr;
};

// The characters of `text` as SQLite's LIKE reads and folds them: a lead byte takes every
// continuation byte after it, overlong forms, surrogates and U+FFFE/FFFF read as U+FFFD, a stray
// continuation byte is a character of its own, and ASCII letters alone fold.
std::vector<std::uint32_t> like_chars(const std::string& text) {
    std::vector<std::uint32_t> chars;
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t c = static_cast<unsigned char>(text[i++]);
        if (c >= 0xF8) {
            c = c >= 0xFC ? (c == 0xFC ? 0 : c == 0xFD ? 1 : 0) : c - 0xF8;
        } else if (c >= 0xF0) {
            c -= 0xF0;
        } else if (c >= 0xE0) {
            c -= 0xE0;
        } else if (c >= 0xC0) {
            c -= 0xC0;
        } else {
            if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
            chars.push_back(c);
            continue;
        }
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            c = (c << 6) + (static_cast<unsigned char>(text[i++]) & 0x3Fu);
        if (c < 0x80 || (c & 0xFFFFF800u) == 0xD800 || (c & 0xFFFFFFFEu) == 0xFFFE) c = 0xFFFD;
        chars.push_back(c);
    }
    return chars;
}

// The characters of `text` lower-cased in full, as the ranking test lowers titles.
std::vector<std::uint32_t> lower_chars(const std::string& text) {
    bool ascii = true;
    for (const char c : text)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return like_chars(text);
    std::vector<std::uint32_t> chars;
    const std::string lowered = base::to_lower(text);
    for (std::size_t i = 0; i < lowered.size();) {
        const base::DecodedChar decoded = base::decode_utf8(lowered, i);
        chars.push_back(decoded.value);
        i += decoded.length;
    }
    return chars;
}

// A character in a piece: UTF-8 for a scalar value, else 0xFF and the value's four bytes.
std::string encoded(std::uint32_t c) {
    std::string out;
    if (c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF)) {
        base::append_utf8(out, static_cast<char32_t>(c));
        return out;
    }
    out += '\xFF';
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((c >> shift) & 0xFF);
    return out;
}

// What the index holds of a text of these characters: every character but white space, and at
// every position whose character and the next are not white space, the string of three that
// starts there, with the mark in place of a third that is white space or past the end.
std::set<std::string> expected_pieces(const std::vector<std::uint32_t>& chars) {
    const auto white = [&](std::size_t i) {
        return base::is_white_space(static_cast<char32_t>(chars[i]));
    };
    std::set<std::string> pieces;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (white(i)) continue;
        pieces.insert(encoded(chars[i]));
        if (i + 1 == chars.size() || white(i + 1)) continue;
        std::string gram = encoded(chars[i]) + encoded(chars[i + 1]);
        gram += i + 2 < chars.size() && !white(i + 2) ? encoded(chars[i + 2]) : "\xFE";
        pieces.insert(gram);
    }
    return pieces;
}

// Random texts from pieces that exercise every way of reading: ASCII of both cases, white space
// of both kinds, letters that lower-case to other lengths, characters of four bytes, and byte
// sequences that are not UTF-8 (stray continuations, overlong forms, surrogates, U+FFFE, lead
// bytes of five and six bytes, a lead byte cut off at the end).
std::string random_text(std::mt19937& random) {
    static const std::vector<std::string> kFragments = {
        "a",
        "Z",
        "q",
        "e",
        "7",
        "-",
        ":",
        "'",
        " ",
        "  ",
        "\t",
        "\n",
        "\r\n",
        "the ",
        "Episode",
        "WEEK",
        "\u00e9",
        "\u00c9",
        "\u00df",
        "\u1e9e",
        "\u03a3",
        "\u0130",
        "\u00a0",
        "\u3000",
        "\u2026",
        "\u65e5\u672c",
        "\U0001F600",
        "\x80",
        "\xbf",
        "\xc0\x80",
        "\xed\xa0\x80",
        "\xef\xbf\xbe",
        "\xf8\x88\x80\x80\x80",
        "\xfc\x84\x80\x80\x80\x80",
        "\xfe",
        "\xff",
        "\xe2",
    };
    std::uniform_int_distribution<std::size_t> length(0, 40);
    std::uniform_int_distribution<std::size_t> pick(0, kFragments.size() - 1);
    // Most texts are mostly ASCII, as the notes of podcasts are.
    std::uniform_int_distribution<int> ascii_only(0, 3);
    const bool ascii = ascii_only(random) == 0;
    std::string text;
    for (std::size_t n = length(random); n > 0; --n) {
        std::size_t fragment = pick(random);
        if (ascii) fragment %= 16;
        text += kFragments[fragment];
    }
    return text;
}

TEST(GramTokenizer, GivesEachTextEveryCharacterAndThreeCharacterStringOfItsRuns) {
    Tokenizer like("like");
    Tokenizer lower("lower");
    std::mt19937 random(20261226);
    for (int round = 0; round < 20000; ++round) {
        std::string text = random_text(random);
        // A text cut by the end of its bytes after its last lead byte, and one that is not.
        if (round % 7 == 0) text += "\xe2\x80";
        for (auto [tokenizer, chars] :
             {std::pair{&like, like_chars(text)}, std::pair{&lower, lower_chars(text)}}) {
            const std::vector<std::string> emitted = tokenizer->pieces(text);
            const std::set<std::string> got(emitted.begin(), emitted.end());
            ASSERT_EQ(got, expected_pieces(chars)) << "text: " << ::testing::PrintToString(text);
            // The pieces the index would look up again for the same text are emitted once.
            std::set<std::string> short_pieces;
            for (const auto& piece : emitted) {
                if (piece.size() > 3) continue;
                EXPECT_TRUE(short_pieces.insert(piece).second)
                    << "piece emitted twice: " << ::testing::PrintToString(piece);
            }
        }
    }
}

// Every ASCII byte, in every place of the eight-byte blocks that ASCII text is folded in, and in
// the bytes after the last block: NUL and the controls, white space of every kind, the bytes
// beside the capitals and DEL.
TEST(GramTokenizer, FoldsEveryAsciiByteWhereverItLies) {
    Tokenizer like("like");
    Tokenizer lower("lower");
    const std::string words = "QuiLLora Podcasts";
    for (unsigned byte = 0; byte < 0x80; ++byte) {
        for (std::size_t at = 0; at <= words.size(); ++at) {
            std::string text = words;
            text.insert(at, 1, static_cast<char>(byte));
            const std::set<std::string> expected = expected_pieces(like_chars(text));
            for (Tokenizer* tokenizer : {&like, &lower}) {
                const std::vector<std::string> emitted = tokenizer->pieces(text);
                ASSERT_EQ(std::set<std::string>(emitted.begin(), emitted.end()), expected)
                    << "byte " << byte << " at " << at;
            }
        }
    }
}

}  // namespace
}  // namespace quillora::core::library_search
