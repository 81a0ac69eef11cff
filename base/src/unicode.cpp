/*
 * Decodes, checks, repairs, trims and lower-cases UTF-8 text. Most of it rests on decode_utf8,
 * which reports a bad byte as U+FFFD with length 1; that pair tells damage apart from a real
 * U+FFFD, and lets loops move on by the returned length whatever they meet. Lower-casing goes
 * through UTF-16 because the ICU call works on that form.
 */
#include "quillora/base/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <vector>

namespace quillora::base {

// The offset must lie inside the text, because the lead byte is read without a check.
DecodedChar decode_utf8(std::string_view text, std::size_t offset) {
    constexpr DecodedChar invalid{0xFFFD, 1};
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[offset + i]); };
    const std::size_t available = text.size() - offset;
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};

    std::size_t length;
    char32_t value;
    char32_t minimum;
    // C0 and C1 could only start overlong forms, and leads above F4 would pass U+10FFFF, so none
    // of the ranges admits them.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return invalid;
    }
    // A sequence cut off by the end of the text counts as one bad byte, and its remaining bytes
    // are judged on their own.
    if (available < length) return invalid;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(i);
        if ((next & 0xC0) != 0x80) return invalid;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    // The minimum refuses overlong forms: E0 80 AF decodes to 0x2F, which is below 0x800.
    // Surrogates are not characters in UTF-8.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return invalid;
    }
    return {value, length};
}

// The caller must pass a valid code point. The branches follow the bits it needs: up to 7, 11, 16
// or 21.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::size_t leading_white_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const DecodedChar d = decode_utf8(text, i);
        if (!is_white_space(d.value)) break;
        i += d.length;
    }
    return i;
}

std::size_t trailing_white_space(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        // Three steps back at most, as no character is longer than four bytes.
        while (start > 0 && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const DecodedChar d = decode_utf8(text, start);
        // The decoded character must end exactly at end; otherwise the tail is malformed and
        // trimming stops there.
        if (start + d.length != end || !is_white_space(d.value)) break;
        end = start;
    }
    return text.size() - end;
}

std::string_view trim_white_space(std::string_view text) {
    text.remove_prefix(leading_white_space(text));
    // Measured after the front is cut, so text made only of white space is already empty and is
    // not cut twice.
    text.remove_suffix(trailing_white_space(text));
    return text;
}

std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
        // Continuation bytes are skipped, so C3 A9 counts as one character. Malformed text is
        // counted by the same rule, not refused.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const DecodedChar d = decode_utf8(bytes, i);
        // U+FFFD itself is three bytes long; one byte means a byte that starts no sequence.
        if (d.value == 0xFFFD && d.length == 1) return false;
        i += d.length;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    // Only a first estimate: each replaced byte grows to three.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const DecodedChar d = decode_utf8(bytes, i);
        if (d.value == 0xFFFD && d.length == 1) {
            append_utf8(out, 0xFFFD);
        } else {
            out.append(bytes.substr(i, d.length));
        }
        i += d.length;
    }
    return out;
}

std::string to_lower(std::string_view text) {
    // Repaired first because the ICU conversion fails on malformed input. This copy is also the
    // result if a later step fails.
    const std::string valid = to_utf8_lossy(text);
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // UTF-8 never turns into more UTF-16 units than it has bytes; the extra unit leaves room for a
    // terminator.
    std::vector<UChar> utf16(valid.size() + 1);
    u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &length, valid.data(),
                  static_cast<int32_t>(valid.size()), &status);
    if (U_FAILURE(status)) return valid;

    // Lower-casing can lengthen the text (U+0130 becomes two characters), never beyond three
    // units per unit.
    std::vector<UChar> lower(static_cast<std::size_t>(length) * 3 + 1);
    status = U_ZERO_ERROR;
    const int32_t lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()),
                                              utf16.data(), length, "", &status);
    if (U_FAILURE(status)) return valid;

    // One UTF-16 unit needs at most three bytes, and a surrogate pair needs four for its two
    // units.
    std::string out(static_cast<std::size_t>(lower_length) * 3, '\0');
    int32_t out_length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(),
                lower_length, &status);
    if (U_FAILURE(status)) return valid;
    out.resize(static_cast<std::size_t>(out_length));
    return out;
}

std::string collapse_white_space(std::string_view text) {
    std::string collapsed;
    for_each_word(text, [&](std::string_view word) {
        // The space goes in front of a word and only after earlier text, so none is left at either
        // end.
        if (!collapsed.empty()) collapsed += ' ';
        collapsed += word;
    });
    return collapsed;
}

}  // namespace quillora::base
