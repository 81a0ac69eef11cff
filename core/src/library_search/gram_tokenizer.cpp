#include "library_search/gram_tokenizer.hpp"

#include <sqlite3.h>

#include <algorithm>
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

class GramTokenizer {
  public:
    explicit GramTokenizer(Folding folding) : folding_(folding), seen_(kAsciiSlots, 0) {}

    int tokenize(void* context, int flags, std::string_view text,
                 int (*emit)(void*, int, const char*, int, int, int)) {
        if (!(flags & FTS5_TOKENIZE_QUERY)) {
            const bool ascii = is_ascii(text);
            if (ascii) return tokenize_ascii(context, text, emit);
            if (folding_ == Folding::Like) return tokenize_like(context, text, emit);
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

    // Eight bytes at a time: the texts are mostly long and ASCII.
    static bool is_ascii(std::string_view text) {
        const char* z = text.data();
        std::size_t left = text.size();
        std::uint64_t any = 0;
        for (; left >= 8; z += 8, left -= 8) {
            std::uint64_t word;
            std::memcpy(&word, z, 8);
            any |= word;
        }
        for (; left > 0; ++z, --left)
            any |= static_cast<unsigned char>(*z);
        return (any & 0x8080808080808080ULL) == 0;
    }

    // tokenize for an ASCII text, which folds the same under either folding: the same pieces in
    // the same order as tokenize_like gives, but every character is one byte, so that the
    // encoded text is the folded text itself, the mark in place of white space, and a
    // character's place is its offset. Most of the text that podcasts carry is ASCII.
    int tokenize_ascii(void* context, std::string_view text,
                       int (*emit)(void*, int, const char*, int, int, int)) {
        const std::size_t count = text.size();
        encoded_.resize(count + 1);
        char* out = encoded_.data();
        for (std::size_t i = 0; i < count; ++i) {
            auto c = static_cast<unsigned char>(text[i]);
            if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
                c = static_cast<unsigned char>(kEndMark);
            } else if (c >= 'A' && c <= 'Z') {
                c += 'a' - 'A';
            }
            out[i] = static_cast<char>(c);
        }
        out[count] = kEndMark;
        const char* bytes = encoded_.data();
        const int size = static_cast<int>(count);
        if (++stamp_ == 0) {
            std::fill(seen_.begin(), seen_.end(), 0);
            stamp_ = 1;
        }
        strings_.start(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (bytes[i] == kEndMark) continue;
            const auto c = static_cast<unsigned char>(bytes[i]);
            if (seen_[c] != stamp_) {
                seen_[c] = stamp_;
                const int code = emit(context, 0, bytes + i, 1, 0, size);
                if (code != SQLITE_OK) return code;
            }
            // Three bytes: three characters, or two and the mark that ends the text.
            if (i + 1 < count && bytes[i + 1] != kEndMark && strings_.first_time(bytes + i)) {
                const int code = emit(context, 0, bytes + i, 3, 0, size);
                if (code != SQLITE_OK) return code;
            }
        }
        return SQLITE_OK;
    }

    // tokenize for a text folded as LIKE folds it: the same pieces in the same order, but the
    // characters are read, folded and encoded in one pass over the bytes, each ASCII character
    // by itself, and white space is told by the mark it is written as.
    int tokenize_like(void* context, std::string_view text,
                      int (*emit)(void*, int, const char*, int, int, int)) {
        const auto* z = reinterpret_cast<const unsigned char*>(text.data());
        const auto* end = z + text.size();
        // A character is at most 5 bytes encoded, and the mark ends the text.
        encoded_.resize(text.size() * 5 + 1);
        starts_.resize(text.size() + 1);
        char* out = encoded_.data();
        std::size_t* starts = starts_.data();
        others_.clear();
        std::size_t count = 0;
        while (z != end) {
            starts[count] = static_cast<std::size_t>(out - encoded_.data());
            std::uint32_t c = *z++;
            if (c < 0x80) {
                if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
                    *out++ = kEndMark;
                } else {
                    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
                    *out++ = static_cast<char>(c);
                }
                ++count;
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
                *out++ = kEndMark;
            } else {
                others_.emplace_back(c, count);
                piece_.clear();
                append_char(piece_, c);
                out = std::copy(piece_.begin(), piece_.end(), out);
            }
            ++count;
        }
        starts[count] = static_cast<std::size_t>(out - encoded_.data());
        *out = kEndMark;
        return emit_pieces(context, count, static_cast<int>(text.size()), emit);
    }

    // Emits the pieces of the encoded text of `count` characters (encoded_, with starts_ and
    // others_ filled), as tokenize describes them.
    int emit_pieces(void* context, std::size_t count, int size,
                    int (*emit)(void*, int, const char*, int, int, int)) {
        const char* bytes = encoded_.data();
        const std::size_t* starts = starts_.data();
        const auto piece = [&](std::size_t from, std::size_t to) {
            return emit(context, 0, bytes + from, static_cast<int>(to - from), 0, size);
        };
        // A character's encoding never begins with the mark.
        const auto white = [&](std::size_t i) { return bytes[starts[i]] == kEndMark; };
        if (++stamp_ == 0) {
            std::fill(seen_.begin(), seen_.end(), 0);
            stamp_ = 1;
        }
        strings_.start(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (white(i)) continue;
            const auto c = static_cast<unsigned char>(bytes[starts[i]]);
            if (c < 0x80 && seen_[c] != stamp_) {
                seen_[c] = stamp_;
                const int code = piece(starts[i], starts[i] + 1);
                if (code != SQLITE_OK) return code;
            }
            if (i + 1 < count && !white(i + 1)) {
                const std::size_t to = i + 2 < count ? starts[i + 3] : starts[count] + 1;
                if (to - starts[i] == 3 && !strings_.first_time(bytes + starts[i])) continue;
                const int code = piece(starts[i], to);
                if (code != SQLITE_OK) return code;
            }
        }
        std::sort(others_.begin(), others_.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t k = 0; k < others_.size(); ++k) {
            if (k > 0 && others_[k].first == others_[k - 1].first) continue;
            const std::size_t i = others_[k].second;
            const int code = piece(starts[i], starts[i + 1]);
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
        bool first_time(const char* bytes) {
            const std::uint32_t key =
                static_cast<unsigned char>(bytes[0]) | static_cast<unsigned char>(bytes[1]) << 8 |
                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) << 16;
            for (std::size_t i = (key * 2654435761u) >> 8 & mask_;; i = (i + 1) & mask_) {
                Slot& slot = slots_[i];
                if (slot.stamp != stamp_) {
                    slot = {key, stamp_};
                    return true;
                }
                if (slot.key == key) return false;
            }
        }

      private:
        struct Slot {
            std::uint32_t key = 0;
            std::uint32_t stamp = 0;
        };
        std::vector<Slot> slots_;
        std::size_t mask_ = 0;
        std::uint32_t stamp_ = 0;
    };

    Folding folding_;
    std::vector<std::uint32_t> chars_;
    std::vector<std::uint32_t> seen_;
    std::uint32_t stamp_ = 0;
    // Characters beyond ASCII and where each is.
    std::vector<std::pair<std::uint32_t, std::size_t>> others_;
    // The query string; the text's characters as emitted, where each starts, and the mark.
    std::string gram_;
    std::string piece_;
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
