/*
 * Answers questions about positions in UTF-8 text, taking and returning byte offsets. Cluster
 * queries go through ICU and fall back to single characters when it fails; the rest decode the
 * text one character at a time. Stepping forwards trusts the decoded length and stepping backwards
 * looks for a lead byte, so callers pass text through valid_utf8() first. The UTF-16 conversions
 * count from the start of the text on each call, so their cost grows with the offset.
 */
#include "text_input/unicode_text.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "quillora/base/unicode.hpp"

namespace quillora::desktop::unicode_text {

namespace {

struct BreakIteratorCloser {
    void operator()(UBreakIterator* it) const { ubrk_close(it); }
};
struct TextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

// A grapheme-cluster iterator set on `text` for the duration of one query. The iterator is made
// once per thread; the text is UTF-8, so ICU's native offsets are byte offsets.
class Clusters {
  public:
    // `text` is not copied and must outlive this object. All objects on a thread share one
    // iterator, so a second one made while the first is in use would point it at other text.
    explicit Clusters(std::string_view text) {
        // Runs once per thread. If opening fails, the null stays and every later query on that
        // thread uses the fallback.
        thread_local std::unique_ptr<UBreakIterator, BreakIteratorCloser> shared = [] {
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<UBreakIterator, BreakIteratorCloser> it(
                ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
            return U_SUCCESS(status) ? std::move(it) : nullptr;
        }();
        UErrorCode status = U_ZERO_ERROR;
        text_.reset(
            utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
        if (U_FAILURE(status) || !shared) return;
        ubrk_setUText(shared.get(), text_.get(), &status);
        // Set only when each step worked; a null it_ is what makes the queries return none.
        if (U_SUCCESS(status)) it_ = shared.get();
    }

    // ICU's answer, or none when ICU failed (the caller falls back to characters).
    std::optional<std::size_t> preceding(std::size_t offset) const {
        if (!it_) return std::nullopt;
        const int32_t at = ubrk_preceding(it_, static_cast<int32_t>(offset));
        return at == UBRK_DONE ? 0 : static_cast<std::size_t>(at);
    }
    std::optional<std::size_t> following(std::size_t offset, std::size_t length) const {
        if (!it_) return std::nullopt;
        const int32_t at = ubrk_following(it_, static_cast<int32_t>(offset));
        return at == UBRK_DONE ? length : static_cast<std::size_t>(at);
    }
    std::optional<bool> is_boundary(std::size_t offset) const {
        if (!it_) return std::nullopt;
        return ubrk_isBoundary(it_, static_cast<int32_t>(offset)) != 0;
    }

  private:
    std::unique_ptr<UText, TextCloser> text_;
    UBreakIterator* it_ = nullptr;
};

}  // namespace

std::string valid_utf8(std::string_view text) {
    return base::is_valid_utf8(text) ? std::string(text) : base::to_utf8_lossy(text);
}

// For "e" with U+0301 (three bytes), offset 3 gives 0, where previous_char() would stop at 1,
// between letter and mark.
std::size_t previous_cluster(std::string_view text, std::size_t offset) {
    if (offset == 0) return 0;
    offset = std::min(offset, text.size());
    return Clusters(text).preceding(offset).value_or(previous_char(text, offset));
}

std::size_t next_cluster(std::string_view text, std::size_t offset) {
    if (offset >= text.size()) return text.size();
    return Clusters(text).following(offset, text.size()).value_or(next_char(text, offset));
}

// Both ends of the text count as boundaries. Without ICU every offset does, so word motion keeps
// the place it found.
bool is_cluster_boundary(std::string_view text, std::size_t offset) {
    if (offset == 0 || offset >= text.size()) return true;
    return Clusters(text).is_boundary(offset).value_or(true);
}

bool is_word_char(char32_t c) {
    constexpr uint32_t numeric = U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK;
    const auto code = static_cast<UChar32>(c);
    // The category mask has one bit for the character's general category, so a single test covers
    // the three kinds of number.
    return c == U'_' || u_hasBinaryProperty(code, UCHAR_ALPHABETIC) ||
           (U_GET_GC_MASK(code) & numeric) != 0;
}

bool has_white_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); i = next_char(text, i)) {
        if (base::is_white_space(char_at(text, i))) return true;
    }
    return false;
}

char32_t char_at(std::string_view text, std::size_t offset) {
    return base::decode_utf8(text, offset).value;
}

std::size_t previous_char(std::string_view text, std::size_t offset) {
    std::size_t i = std::min(offset, text.size());
    while (i > 0) {
        --i;
        // Bytes of the form 10xxxxxx continue a character, so the walk back stops at the first
        // other byte: for E2 80 A2 and offset 3 it passes A2 and 80 and returns 0.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) break;
    }
    return i;
}

std::size_t next_char(std::string_view text, std::size_t offset) {
    if (offset >= text.size()) return text.size();
    return offset + base::decode_utf8(text, offset).length;
}

// An offset inside a character counts that character too, since it starts before the offset.
std::size_t chars_before(std::string_view text, std::size_t offset) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size() && i < offset; i = next_char(text, i))
        ++count;
    return count;
}

std::size_t offset_after_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (; i < text.size() && count > 0; --count)
        i = next_char(text, i);
    return i;
}

namespace {
// Characters above U+FFFF take a surrogate pair in UTF-16.
std::size_t utf16_units(char32_t c) {
    return c > 0xFFFF ? 2 : 1;
}
}  // namespace

// A count that falls inside a surrogate pair rounds up: for U+1F600 and one unit, the loop adds 2
// and returns 4, the offset after it. A count past the end gives the text's length.
std::size_t from_utf16(std::string_view text, std::size_t units) {
    std::size_t i = 0, counted = 0;
    while (i < text.size() && counted < units) {
        counted += utf16_units(char_at(text, i));
        i = next_char(text, i);
    }
    return i;
}

std::size_t to_utf16(std::string_view text, std::size_t offset) {
    std::size_t counted = 0;
    for (std::size_t i = 0; i < text.size() && i < offset; i = next_char(text, i)) {
        counted += utf16_units(char_at(text, i));
    }
    return counted;
}

}  // namespace quillora::desktop::unicode_text
