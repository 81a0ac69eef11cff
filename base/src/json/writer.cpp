/*
 * Appends single JSON tokens to the end of a caller's string and leaves commas, colons and
 * brackets to the caller. write_string copies acceptable text in runs and breaks a run only for a
 * byte that must be escaped or replaced. write_f64 turns away values that are not finite before it
 * calls format_f64, whose layout work relies on finite input.
 */
#include <array>
#include <charconv>
#include <cmath>

#include "quillora/base/json_plain_text.hpp"
#include "quillora/base/json_writer.hpp"

namespace quillora::base::json {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

void write_escape(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\r':
            out += "\\r";
            return;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
    }
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
    out += '"';
    // First byte not yet copied. Everything from here up to i is known to be good and is appended
    // in one piece.
    std::size_t plain_from = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        i += plain_prefix(text.substr(i));
        if (i == text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // A non-zero length means a whole valid sequence starts here, so it joins the current
            // run.
            if (const std::size_t length = valid_utf8_length(text, i)) {
                i += length;
                continue;
            }
        }
        // The pending run goes out first, or the escape would land ahead of the text before it.
        out.append(text, plain_from, i - plain_from);
        if (c >= 0x80) {
            // Each bad byte gets its own replacement, and reading resumes at the very next byte.
            out += replacement_character;
        } else {
            write_escape(out, c);
        }
        plain_from = ++i;
    }
    out.append(text, plain_from, text.size() - plain_from);
    out += '"';
}

void write_u64(std::string& out, std::uint64_t value) {
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits.
    std::array<char, 20> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    out.append(digits.data(), end);
}

// The value must be finite, since the search for 'e' below needs a number in scientific form.
std::string format_f64(double value) {
    // The shortest digits that read back as the value, then laid out as decimal or exponent.
    std::array<char, 32> buffer;
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                   std::chars_format::scientific)
                         .ptr;
    std::string_view scientific(buffer.data(), static_cast<std::size_t>(end - buffer.data()));

    std::string text;
    if (scientific.front() == '-') {
        text += '-';
        scientific.remove_prefix(1);
    }
    const std::size_t e_at = scientific.find('e');
    std::string digits(scientific.substr(0, e_at));
    if (digits.size() > 1) digits.erase(1, 1);  // the decimal point after the first digit
    int exponent = 0;
    // from_chars accepts a minus sign but no plus, so "1.5e+03" is read from "03" and "1e-07" from
    // "-07".
    std::from_chars(scientific.data() + e_at + (scientific[e_at + 1] == '+' ? 2 : 1),
                    scientific.data() + scientific.size(), exponent);

    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    // Whole numbers: 1500 has digits "15" and point 4, giving "1500.0". Zero gives "0.0".
    if (point >= length && point <= 16) {
        text += digits;
        text.append(static_cast<std::size_t>(point - length), '0');
        text += ".0";
    } else if (point > 0 && point <= 16) {
        text += std::string_view(digits).substr(0, static_cast<std::size_t>(point));
        text += '.';
        text += std::string_view(digits).substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        text += "0.";
        text.append(static_cast<std::size_t>(-point), '0');
        text += digits;
    } else {
        text += digits.front();
        if (length > 1) {
            text += '.';
            text += std::string_view(digits).substr(1);
        }
        text += 'e';
        // Written without a plus sign or padding, as in "1e16" or "1.5e-7".
        text += std::to_string(point - 1);
    }
    return text;
}

void write_f64(std::string& out, double value) {
    // JSON has no spelling for NaN or infinity, so null stands in.
    if (!std::isfinite(value)) {
        write_null(out);
        return;
    }
    out += format_f64(value);
}

void write_bool(std::string& out, bool value) {
    out += value ? "true" : "false";
}

void write_null(std::string& out) {
    out += "null";
}

}  // namespace quillora::base::json
