#include "library_search/gram_tokenizer.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quillora/base/unicode.hpp"

namespace quillora::core::library_search {
namespace {

enum class Folding { Like, Lower };

// The first value of a lead byte from 0xC0 on, as SQLite's UTF-8 reader takes it.
constexpr unsigned char kLeadValue[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

// The characters of `text` as LIKE compares them: read as SQLite's UTF-8 reader reads them (a
// lead byte takes every continuation byte after it; overlong forms, surrogates and U+FFFE/FFFF
// read as U+FFFD; a stray continuation byte is a character of its own) with ASCII letters
// folded to small ones, as LOWER and LIKE fold them.
void like_chars(std::string_view text, std::vector<std::uint32_t>& chars) {
    const auto* z = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = z + text.size();
    while (z != end) {
        std::uint32_t c = *z++;
        if (c >= 0xC0) {
            c = kLeadValue[c - 0xC0];
            while (z != end && (*z & 0xC0) == 0x80)
                c = (c << 6) + (0x3Fu & *z++);
            if (c < 0x80 || (c & 0xFFFFF800u) == 0xD800 || (c & 0xFFFFFFFEu) == 0xFFFE) c = 0xFFFD;
        } else if (c >= 'A' && c <= 'Z') {
            c += 'a' - 'A';
        }
        chars.push_back(c);
    }
}

// The characters of `text` lower-cased with full Unicode case mapping.
void lower_chars(std::string_view text, std::vector<std::uint32_t>& chars) {
    // ASCII text lower-cases letter by letter, as LIKE folds it.
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        like_chars(text, chars);
        return;
    }
    const std::string lowered = base::to_lower(text);
    for (std::size_t i = 0; i < lowered.size();) {
        const base::DecodedChar decoded = base::decode_utf8(lowered, i);
        chars.push_back(decoded.value);
        i += decoded.length;
    }
}

// Ends the string of the last but one position of a text or of a run of characters between
// white space, in place of a third character: a byte that
// neither form of a character below begins with.
constexpr char kEndMark = '\xFE';

// One character of a gram: UTF-8 for a scalar value, else a byte that UTF-8 never holds and the
// value's four bytes, so that different characters never give the same gram.
void append_char(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
        return;
    }
    if (c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF)) {
        base::append_utf8(out, static_cast<char32_t>(c));
        return;
    }
    out += '\xFF';
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((c >> shift) & 0xFF);
}

// The mark as the byte buffers of the tokenizer hold it.
constexpr unsigned char kMark = static_cast<unsigned char>(kEndMark);

// Each ASCII byte as an encoded text holds it: letters folded to small ones, white space as the
// mark.
constexpr auto kAsciiFolded = [] {
    std::array<unsigned char, 128> table{};
    for (unsigned c = 0; c < 128; ++c) {
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
            table[c] = kMark;
        } else if (c >= 'A' && c <= 'Z') {
            table[c] = static_cast<unsigned char>(c + ('a' - 'A'));
        } else {
            table[c] = static_cast<unsigned char>(c);
        }
    }
    return table;
}();

// How many bytes a character of an encoded text takes, told by its first byte: ASCII and the mark
// take one, UTF-8 as its lead byte says, and the form of a value that is no scalar value five.
constexpr auto kEncodedLength = [] {
    std::array<unsigned char, 256> table{};
    for (unsigned b = 0; b < 256; ++b)
        table[b] = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : b == 0xFF ? 5 : 1;
    return table;
}();

// append_char into a buffer with room for it; where the character ends.
unsigned char* encode_char(unsigned char* out, std::uint32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        *out++ = 0xFF;
        for (int shift = 24; shift >= 0; shift -= 8)
            *out++ = static_cast<unsigned char>((c >> shift) & 0xFF);
    } else if (c < 0x80) {
        *out++ = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<unsigned char>(0xC0 | (c >> 6));
        *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<unsigned char>(0xE0 | (c >> 12));
        *out++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<unsigned char>(0xF0 | (c >> 18));
        *out++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
    return out;
}

class GramTokenizer {
  public:
    explicit GramTokenizer(Folding folding) : folding_(folding), seen_(kAsciiSlots, 0) {}

    int tokenize(void* context, int flags, std::string_view text,
                 int (*emit)(void*, int, const char*, int, int, int)) {
        if (!(flags & FTS5_TOKENIZE_QUERY)) {
            // Room for the encoded text of tokenize_folded: a character is at most 5 bytes
            // encoded, and the mark ends the text.
            const std::size_t most = text.size() * 5 + 1;
            if (buffer_.size() < most) buffer_.resize(most);
            const std::size_t ascii = fold_ascii_prefix(text, buffer_.data());
            if (ascii == text.size()) return tokenize_ascii(context, text, emit);
            if (folding_ == Folding::Like) return tokenize_folded(context, text, ascii, emit);
        }
        chars_.clear();
        if (folding_ == Folding::Like) {
            like_chars(text, chars_);
        } else if (flags & FTS5_TOKENIZE_QUERY) {
            // Query strings are search terms, lower-cased already.
            for (std::size_t i = 0; i < text.size();) {
                const base::DecodedChar decoded = base::decode_utf8(text, i);
                chars_.push_back(decoded.value);
                i += decoded.length;
            }
        } else {
            lower_chars(text, chars_);
        }
        const int size = static_cast<int>(text.size());
        if (flags & FTS5_TOKENIZE_QUERY) {
            gram_.clear();
            for (const std::uint32_t c : chars_)
                append_char(gram_, c);
            if (gram_.empty()) return SQLITE_OK;
            return emit(context, 0, gram_.data(), static_cast<int>(gram_.size()), 0, size);
        }

        // The characters one after the other as they are emitted, and the mark: every string
        // is a piece of it. Single characters are emitted once each: those of ASCII are told
        // apart by a table marked with the text's number, the others are gathered and sorted.
        // Three-character strings are emitted as they come (the index keeps one entry per text
        // and string); the one at the last but one position ends in the mark.
        //
        // Search terms hold no white space, so no string with a white-space character in it is
        // ever looked up: white space is left out, and each run of characters between it is
        // cut as a text of its own. White space is written as the mark, so that the string at
        // the last but one position of a run is its two characters and the mark, as at the end
        // of the text. This leaves out about half of the strings of prose.
        encoded_.clear();
        starts_.clear();
        for (const std::uint32_t c : chars_) {
            starts_.push_back(encoded_.size());
            if (base::is_white_space(static_cast<char32_t>(c))) {
                encoded_ += kEndMark;
            } else {
                append_char(encoded_, c);
            }
        }
        starts_.push_back(encoded_.size());
        encoded_ += kEndMark;
        const auto piece = [&](std::size_t from, std::size_t to) {
            return emit(context, 0, encoded_.data() + from, static_cast<int>(to - from), 0, size);
        };
        if (++stamp_ == 0) {
            std::fill(seen_.begin(), seen_.end(), 0);
            stamp_ = 1;
        }
        others_.clear();
        const std::size_t count = chars_.size();
        strings_.start(count);
        const auto white = [&](std::size_t i) {
            return base::is_white_space(static_cast<char32_t>(chars_[i]));
        };
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t c = chars_[i];
            // Neither the character nor a string that starts with it or holds it second.
            if (white(i)) continue;
            if (c >= 0x80) {
                others_.emplace_back(c, i);
            } else if (seen_[c] != stamp_) {
                seen_[c] = stamp_;
                const int code = piece(starts_[i], starts_[i + 1]);
                if (code != SQLITE_OK) return code;
            }
            if (i + 1 < count && !white(i + 1)) {
                const std::size_t end = i + 2 < count ? starts_[i + 3] : starts_[count] + 1;
                // A string of three bytes (ASCII characters, or two and the mark) that the text
                // held before is left out.
                if (end - starts_[i] == 3 && !strings_.first_time(encoded_.data() + starts_[i]))
                    continue;
                const int code = piece(starts_[i], end);
                if (code != SQLITE_OK) return code;
            }
        }
        std::sort(others_.begin(), others_.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t k = 0; k < others_.size(); ++k) {
            if (k > 0 && others_[k].first == others_[k - 1].first) continue;
            const std::size_t i = others_[k].second;
            const int code = piece(starts_[i], starts_[i + 1]);
            if (code != SQLITE_OK) return code;
        }
        return SQLITE_OK;
    }

  private:
    static constexpr std::size_t kAsciiSlots = 128;

    // Folds the ASCII that `text` starts with into `out` as kAsciiFolded does, eight bytes at a
    // time (the texts are mostly long and ASCII); how many bytes it folded, the text's length
    // when it is all ASCII.
    static std::size_t fold_ascii_prefix(std::string_view text, unsigned char* out) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
        constexpr std::uint64_t kLow = 0x7F7F7F7F7F7F7F7FULL;
        // The high bit of each byte of `word` (all under 0x80) that is at least `c`.
        const auto at_least = [](std::uint64_t word, unsigned char c) {
            return (word + kOnes * (0x80u - c)) & kHigh;
        };
        const char* z = text.data();
        std::size_t i = 0;
        for (; i + 8 <= text.size(); i += 8) {
            std::uint64_t word;
            std::memcpy(&word, z + i, 8);
            if (word & kHigh) break;
            const std::uint64_t upper = at_least(word, 'A') & ~at_least(word, 'Z' + 1);
            const std::uint64_t blank = word ^ (kOnes * ' ');
            const std::uint64_t white = (at_least(word, 0x09) & ~at_least(word, 0x0E)) |
                                        (~(((blank & kLow) + kLow) | blank) & kHigh);
            // Small letters for capitals (0x20 more), the mark for white space.
            const std::uint64_t whole = (white >> 7) * 0xFF;
            word = ((word + (upper >> 2)) & ~whole) | (kOnes * kMark & whole);
            std::memcpy(out + i, &word, 8);
        }
        for (; i < text.size() && static_cast<unsigned char>(z[i]) < 0x80; ++i)
            out[i] = kAsciiFolded[static_cast<unsigned char>(z[i])];
        return i;
    }

    // tokenize for an ASCII text, which folds the same under either folding: the same pieces in
    // the same order as tokenize_folded gives, but every character is one byte, so that the
    // encoded text is the folded text itself, the mark in place of white space, and a
    // character's place is its offset. Most of the text that podcasts carry is ASCII.
    // The buffer holds the text folded already (fold_ascii_prefix), with room for the mark.
    int tokenize_ascii(void* context, std::string_view text,
                       int (*emit)(void*, int, const char*, int, int, int)) {
        const std::size_t count = text.size();
        unsigned char* const bytes = buffer_.data();
        bytes[count] = kMark;
        const auto* pieces = reinterpret_cast<const char*>(bytes);
        const int size = static_cast<int>(count);
        if (++stamp_ == 0) {
            std::fill(seen_.begin(), seen_.end(), 0);
            stamp_ = 1;
        }
        strings_.start(count);
        std::size_t at = 0;
        return ascii_pieces(bytes, at, count, [&](std::size_t from, std::size_t length) {
            return emit(context, 0, pieces + from, static_cast<int>(length), 0, size);
        });
    }

    // The pieces of the positions [at, to) of an encoded text whose characters there, and the one
    // after each, are ASCII or the mark, in the order of the general path: at each position that
    // is not white space, its character the first time the text holds it, and the string of three
    // bytes there (three characters, or two and the mark) the first time the text holds it,
    // unless the next character is white space. A character the text held before began a string
    // there, or stood before white space, so its look-up is made only with a new string or before
    // white space. The positions are walked a run of characters at a time, each string's key made
    // from the last one's and the next byte. `at` ends where the positions ended, or at the piece
    // that failed.
    template <typename Piece>
    int ascii_pieces(const unsigned char* bytes, std::size_t& at, std::size_t to, Piece&& piece) {
        std::uint32_t* const seen = seen_.data();
        const std::uint32_t stamp = stamp_;
        const SeenStrings::Pass strings = strings_.pass();
        const auto single = [&](unsigned char c) {
            if (seen[c] == stamp) return SQLITE_OK;
            seen[c] = stamp;
            return piece(at, 1);
        };
        while (at < to) {
            if (bytes[at] == kMark) {
                ++at;
                continue;
            }
            // A run: the string at each position but its last, which is a character alone.
            std::uint32_t key = bytes[at] | std::uint32_t{bytes[at + 1]} << 8;
            while (at < to) {
                if ((key >> 8) == kMark) {
                    if (const int code = single(static_cast<unsigned char>(key)); code != SQLITE_OK)
                        return code;
                    ++at;
                    break;
                }
                key |= static_cast<std::uint32_t>(bytes[at + 2]) << 16;
                if (strings.first_time(key)) {
                    if (const int code = single(static_cast<unsigned char>(key)); code != SQLITE_OK)
                        return code;
                    if (const int code = piece(at, 3); code != SQLITE_OK) return code;
                }
                key >>= 8;
                ++at;
            }
        }
        return SQLITE_OK;
    }

    // tokenize for a text with characters beyond ASCII, folded as LIKE folds it: the same pieces
    // as the general path, read, folded and encoded in one pass over the bytes and emitted in a
    // second over the encoded text, which tells where each character ends by its first byte
    // rather than from a table of where each starts. Most such text in podcasts is ASCII but for
    // a few characters (the "…" of a summary that its notes go past), which cost this pass
    // little more than tokenize_ascii.
    // The buffer holds the `ascii` bytes the text starts with folded (fold_ascii_prefix), with
    // room for the rest encoded and the mark.
    int tokenize_folded(void* context, std::string_view text, std::size_t ascii,
                        int (*emit)(void*, int, const char*, int, int, int)) {
        const auto* z = reinterpret_cast<const unsigned char*>(text.data());
        const auto* end = z + text.size();
        unsigned char* const bytes = buffer_.data();
        z += ascii;
        unsigned char* out = bytes + ascii;
        others_.clear();
        while (z != end) {
            std::uint32_t c = *z++;
            if (c < 0x80) {
                *out++ = kAsciiFolded[c];
                continue;
            }
            // As like_chars reads it.
            if (c >= 0xC0) {
                c = kLeadValue[c - 0xC0];
                while (z != end && (*z & 0xC0) == 0x80)
                    c = (c << 6) + (0x3Fu & *z++);
                if (c < 0x80 || (c & 0xFFFFF800u) == 0xD800 || (c & 0xFFFFFFFEu) == 0xFFFE) {
                    c = 0xFFFD;
                }
            }
            if (base::is_white_space(static_cast<char32_t>(c))) {
                *out++ = kMark;
                continue;
            }
            others_.emplace_back(c, static_cast<std::size_t>(out - bytes));
            out = encode_char(out, c);
        }
        const auto size = static_cast<std::size_t>(out - bytes);
        *out = kMark;

        const auto piece = [&](std::size_t from, std::size_t length) {
            return emit(context, 0, reinterpret_cast<const char*>(bytes) + from,
                        static_cast<int>(length), 0, static_cast<int>(text.size()));
        };
        if (++stamp_ == 0) {
            std::fill(seen_.begin(), seen_.end(), 0);
            stamp_ = 1;
        }
        strings_.start(text.size());
        // The strings of three characters, or two and the mark of the white space or the end
        // after them. A string of three bytes that the text held before is left out; one with a
        // character beyond ASCII is longer. Within the ASCII the text starts with, as in
        // tokenize_ascii, every string is of three bytes; past it, most characters are ASCII and
        // so are the two after them, and that case reads no lengths.
        std::size_t at = 0;
        if (const int failed = ascii_pieces(bytes, at, ascii >= 2 ? ascii - 2 : 0, piece);
            failed != SQLITE_OK)
            return failed;
        while (at < size) {
            const unsigned char first = bytes[at];
            if (first < 0x80) {
                if (seen_[first] != stamp_) {
                    seen_[first] = stamp_;
                    const int code = piece(at, 1);
                    if (code != SQLITE_OK) return code;
                }
                const unsigned char second = bytes[at + 1];
                int code = SQLITE_OK;
                if (second < 0x80) {
                    const unsigned char third = bytes[at + 2];
                    if (third < 0x80 || third == kMark) {
                        if (strings_.first_time(bytes + at)) code = piece(at, 3);
                    } else {
                        code = piece(at, 2 + kEncodedLength[third]);
                    }
                } else if (second != kMark) {
                    const std::size_t then = at + 1 + kEncodedLength[second];
                    code = piece(at, then + kEncodedLength[bytes[then]] - at);
                }
                if (code != SQLITE_OK) return code;
                ++at;
                continue;
            }
            const std::size_t next = at + kEncodedLength[first];
            if (first != kMark && bytes[next] != kMark) {
                const std::size_t then = next + kEncodedLength[bytes[next]];
                const int code = piece(at, then + kEncodedLength[bytes[then]] - at);
                if (code != SQLITE_OK) return code;
            }
            at = next;
        }
        std::sort(others_.begin(), others_.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t k = 0; k < others_.size(); ++k) {
            if (k > 0 && others_[k].first == others_[k - 1].first) continue;
            const std::size_t at = others_[k].second;
            const int code = piece(at, kEncodedLength[bytes[at]]);
            if (code != SQLITE_OK) return code;
        }
        return SQLITE_OK;
    }

    // The three-byte strings of one text: an open-addressing set whose slots are marked with the
    // text's number, so that a new text begins without clearing it. The index keeps one entry
    // per text and string anyway; the set spares it the look-up of every repeated string.
    class SeenStrings {
      public:
        // Begins a text of at most `strings` strings.
        void start(std::size_t strings) {
            std::size_t capacity = 64;
            while (capacity < 2 * strings)
                capacity *= 2;
            if (capacity > slots_.size()) {
                slots_.assign(capacity, Slot{});
                stamp_ = 0;
            }
            if (++stamp_ == 0) {
                std::fill(slots_.begin(), slots_.end(), Slot{});
                stamp_ = 1;
            }
            mask_ = slots_.size() - 1;
        }

        // Whether the text has not held the three bytes at `bytes` before; notes them.
        bool first_time(const void* at) {
            const auto* bytes = static_cast<const unsigned char*>(at);
            return pass().first_time(bytes[0] | bytes[1] << 8 |
                                     static_cast<std::uint32_t>(bytes[2]) << 16);
        }

        struct Slot {
            std::uint32_t key = 0;
            std::uint32_t stamp = 0;
        };

        // The set as a loop over one text holds it, in values of its own rather than members
        // read again after every call the loop makes.
        struct Pass {
            Slot* slots;
            std::size_t mask;
            std::uint32_t stamp;

            // Whether the text has not held the three bytes of `key` (the first the lowest)
            // before; notes them.
            bool first_time(std::uint32_t key) const {
                for (std::size_t i = (key * 2654435761u) >> 8 & mask;; i = (i + 1) & mask) {
                    Slot& slot = slots[i];
                    if (slot.stamp != stamp) {
                        slot = {key, stamp};
                        return true;
                    }
                    if (slot.key == key) return false;
                }
            }
        };
        Pass pass() { return {slots_.data(), mask_, stamp_}; }

      private:
        std::vector<Slot> slots_;
        std::size_t mask_ = 0;
        std::uint32_t stamp_ = 0;
    };

    Folding folding_;
    std::vector<std::uint32_t> chars_;
    std::vector<std::uint32_t> seen_;
    std::uint32_t stamp_ = 0;
    // Characters beyond ASCII and where each is: its place in the general path, the offset of its
    // encoding in tokenize_folded.
    std::vector<std::pair<std::uint32_t, std::size_t>> others_;
    // The query string; the text's characters as emitted, where each starts, and the mark.
    std::string gram_;
    // The encoded text of tokenize_ascii and tokenize_folded.
    std::vector<unsigned char> buffer_;
    std::string encoded_;
    std::vector<std::size_t> starts_;
    SeenStrings strings_;
};

int create_tokenizer(void*, const char** args, int count, Fts5Tokenizer** out) {
    Folding folding = Folding::Like;
    if (count == 1 && std::strcmp(args[0], "lower") == 0) {
        folding = Folding::Lower;
    } else if (count != 1 || std::strcmp(args[0], "like") != 0) {
        return SQLITE_ERROR;
    }
    try {
        *out = reinterpret_cast<Fts5Tokenizer*>(new GramTokenizer(folding));
        return SQLITE_OK;
    } catch (const std::bad_alloc&) {
        return SQLITE_NOMEM;
    }
}

void delete_tokenizer(Fts5Tokenizer* tokenizer) {
    delete reinterpret_cast<GramTokenizer*>(tokenizer);
}

int tokenize(Fts5Tokenizer* tokenizer, void* context, int flags, const char* text, int size,
             int (*emit)(void*, int, const char*, int, int, int)) {
    try {
        return reinterpret_cast<GramTokenizer*>(tokenizer)->tokenize(
            context, flags, std::string_view(text, static_cast<std::size_t>(std::max(size, 0))),
            emit);
    } catch (const std::bad_alloc&) {
        return SQLITE_NOMEM;
    }
}

// The FTS5 interface of the connection; none when SQLite was built without FTS5.
fts5_api* fts5_of(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) == SQLITE_OK) {
        sqlite3_bind_pointer(statement, 1, &api, "fts5_api_ptr", nullptr);
        sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    return api;
}

// Where each character of `term` starts, and its end.
std::vector<std::size_t> char_starts(std::string_view term) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < term.size(); i += base::decode_utf8(term, i).length)
        starts.push_back(i);
    starts.push_back(term.size());
    return starts;
}

// `count` characters of `term` from its character `first`, quoted as an index query's string.
std::string quoted(std::string_view term, const std::vector<std::size_t>& starts, std::size_t first,
                   std::size_t count) {
    std::string out = "\"";
    for (const char c : term.substr(starts[first], starts[first + count] - starts[first])) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + '"';
}

}  // namespace

base::Status register_gram_tokenizer(sqlite::Connection& db) {
    fts5_api* api = fts5_of(db.handle());
    if (api == nullptr) return base::Error("SQLite has no full-text search (FTS5)");
    static fts5_tokenizer methods = {create_tokenizer, delete_tokenizer, tokenize};
    const std::string name(kGramTokenizer);
    if (api->xCreateTokenizer(api, name.c_str(), nullptr, &methods, nullptr) != SQLITE_OK) {
        return base::Error(sqlite3_errmsg(db.handle())).context("register search tokenizer");
    }
    return base::Ok{};
}

std::string gram_query(std::string_view term) {
    const std::vector<std::size_t> starts = char_starts(term);
    const std::size_t chars = starts.size() - 1;
    if (chars == 0) return {};
    if (chars == 1) return quoted(term, starts, 0, 1);
    if (chars == 2) return quoted(term, starts, 0, 2) + " *";
    // Strings that cover the term without overlapping, and the last one: every text holding the
    // term holds them, and fewer strings read less of the index.
    std::string query;
    for (std::size_t i = 0; i + 3 <= chars; i += 3) {
        if (!query.empty()) query += " AND ";
        query += quoted(term, starts, i, 3);
    }
    if (chars % 3 != 0) query += " AND " + quoted(term, starts, chars - 3, 3);
    return query;
}

std::string chars_query(std::string_view term) {
    const std::vector<std::size_t> starts = char_starts(term);
    std::string query;
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
        if (!query.empty()) query += " AND ";
        query += quoted(term, starts, i, 1);
    }
    return query;
}

}  // namespace quillora::core::library_search
