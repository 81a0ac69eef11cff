/*
 * Cuts notes into text, start tag and end tag tokens, one for each call of Tokenizer::next, which
 * moves pos_ forward until the notes run out. Text holding "&" is decoded in two steps, HTML
 * entities first and XML references second. Comments and the contents of script and style yield no
 * token. A token's views point into the notes or into decoded_ and name_, which later calls
 * overwrite, so a token has to be used before the next call.
 */
#include "notes/tokenizer.hpp"

#include <array>
#include <cstdint>

#include "quillora/base/ascii.hpp"
#include "quillora/base/unicode.hpp"

namespace quillora::feed::notes {
namespace {

using base::is_ascii_alnum;
using base::is_ascii_alpha;
using base::is_ascii_digit;

struct Replacement {
    std::string_view entity;
    std::string_view text;
};

// The HTML entities that notes use most, decoded before the XML step.
constexpr std::array<Replacement, 11> kHtmlEntities{{
    {"&nbsp;", " "},
    {"&rsquo;", "\u2019"},
    {"&lsquo;", "\u2018"},
    {"&ldquo;", "\u201C"},
    {"&rdquo;", "\u201D"},
    {"&hellip;", "\u2026"},
    {"&mdash;", "\u2014"},
    {"&ndash;", "\u2013"},
    {"&copy;", "\u00A9"},
    {"&apos;", "'"},
    {"&quot;", "\""},
}};

// The eleven replacements. None of them yields "&" or a letter of an entity name, so one
// left-to-right pass gives what eleven successive passes would.
void replace_html_entities(std::string_view segment, std::string& out) {
    std::size_t i = 0;
    while (i < segment.size()) {
        const std::size_t amp = segment.find('&', i);
        if (amp == std::string_view::npos) break;
        out.append(segment.substr(i, amp - i));
        const std::string_view rest = segment.substr(amp);
        i = amp + 1;
        out += '&';
        for (const Replacement& r : kHtmlEntities) {
            // The size test comes first so that rest[1] exists; comparing that one letter then
            // rules out most entries cheaply.
            if (rest.size() >= r.entity.size() && rest[1] == r.entity[1] &&
                rest.starts_with(r.entity)) {
                // The "&" already written is overwritten by the replacement's first byte and the
                // other bytes follow. Without a match it stays, and the scan goes on right behind
                // it.
                out.back() = r.text[0];
                out.append(r.text.substr(1));
                i = amp + r.entity.size();
                break;
            }
        }
    }
    out.append(segment.substr(i));
}

// XML's Char production: the code points a character reference may name.
bool is_xml_char(std::uint32_t c) {
    // Zero and the surrogates 0xD800 to 0xDFFF fall outside these ranges, so "&#0;" and "&#xD800;"
    // are refused.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// XML unescaping of `text` into `out`; false when an entity or reference is not valid XML.
bool xml_unescape(std::string_view text, std::string& out) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) break;
        out.append(text.substr(i, amp - i));
        const std::size_t semi = text.find(';', amp + 1);
        if (semi == std::string_view::npos) return false;
        // The name runs to the next ";" however far off, so in "a & b &lt; c" it is " b &lt",
        // which matches nothing and fails the whole text.
        const std::string_view name = text.substr(amp + 1, semi - amp - 1);
        if (name == "lt") {
            out += '<';
        } else if (name == "gt") {
            out += '>';
        } else if (name == "amp") {
            out += '&';
        } else if (name == "apos") {
            out += '\'';
        } else if (name == "quot") {
            out += '"';
        } else if (name.size() >= 2 && name[0] == '#') {
            std::string_view digits = name.substr(1);
            // Only a small "x" marks hexadecimal; in "&#X41;" the "X" is read as a digit and
            // refused.
            const bool hex = digits[0] == 'x';
            if (hex) digits.remove_prefix(1);
            if (digits.empty()) return false;
            std::uint32_t value = 0;
            for (char d : digits) {
                int v;
                if (is_ascii_digit(d)) {
                    v = d - '0';
                } else if (hex && d >= 'a' && d <= 'f') {
                    v = d - 'a' + 10;
                } else if (hex && d >= 'A' && d <= 'F') {
                    v = d - 'A' + 10;
                } else {
                    return false;
                }
                value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
                // Tested after each digit, so the value is at most 0x10FFFF before the next
                // multiplication and the 32 bits cannot overflow, however many digits there are.
                if (value > 0x10FFFF) return false;
            }
            if (!is_xml_char(value)) return false;
            base::append_utf8(out, value);
        } else {
            return false;
        }
        i = semi + 1;
    }
    out.append(text.substr(i));
    return true;
}

// The raw value of the href attribute in a tag's text, found as a forgiving reader would: the
// first "href" followed by optional white space and "=".
std::optional<std::string_view> find_href(std::string_view tag) {
    // Decodes whole code points, so white space of several bytes is skipped too; gives tag.size()
    // when nothing else is left.
    auto skip_white_space = [&](std::size_t i) {
        while (i < tag.size()) {
            const base::DecodedChar d = base::decode_utf8(tag, i);
            if (!base::is_white_space(d.value)) break;
            i += d.length;
        }
        return i;
    };
    for (std::size_t from = 0;;) {
        const std::size_t at = tag.find("href", from);
        if (at == std::string_view::npos || at + 4 >= tag.size()) return std::nullopt;
        std::size_t i = skip_white_space(at + 4);
        if (i < tag.size() && tag[i] == '=') {
            i = skip_white_space(i + 1);
            // An "=" with nothing behind it gives an empty value, which differs from having no
            // href at all.
            if (i >= tag.size()) return std::string_view();
            const char quote = tag[i];
            if (quote == '"' || quote == '\'') {
                const std::size_t end = tag.find(quote, i + 1);
                return tag.substr(i + 1, end == std::string_view::npos ? end : end - i - 1);
            }
            std::size_t end = i;
            while (end < tag.size()) {
                const base::DecodedChar d = base::decode_utf8(tag, end);
                if (base::is_white_space(d.value)) break;
                end += d.length;
            }
            return tag.substr(i, end - i);
        }
        from = at + 1;
    }
}

// Where the tag whose text starts at `from` ends: the first ">" outside quotes; npos when the
// notes end first.
std::size_t tag_end(std::string_view notes, std::size_t from) {
    for (std::size_t i = from; i < notes.size(); ++i) {
        const char c = notes[i];
        if (c == '>') return i;
        if (c == '"' || c == '\'') {
            // Jumps to the matching quote, and the loop's increment steps past it: in <a title="x
            // > y"> the first ">" is passed over. A quote left open gives npos.
            i = notes.find(c, i + 1);
            if (i == std::string_view::npos) return i;
        }
    }
    return std::string_view::npos;
}

}  // namespace

void decode_entities(std::string_view segment, std::string& out) {
    if (segment.find('&') == std::string_view::npos) {
        out.append(segment);
        return;
    }
    std::string html;
    replace_html_entities(segment, html);
    // xml_unescape may have written part of its result before it fails. For "&lt;b&gt; R&D" it has
    // appended "<b> R" when the last "&" finds no ";"; cutting back to the mark drops that, and
    // the text stays as the HTML step left it.
    const std::size_t mark = out.size();
    if (!xml_unescape(html, out)) {
        out.resize(mark);
        out.append(html);
    }
}

std::optional<Token> Tokenizer::text_token(std::string_view segment) {
    if (segment.find('&') == std::string_view::npos) {
        return Token{TokenKind::Text, segment, {}, std::nullopt};
    }
    decoded_.clear();
    decode_entities(segment, decoded_);
    return Token{TokenKind::Text, decoded_, {}, std::nullopt};
}

std::optional<Token> Tokenizer::next() {
    const std::size_t n = notes_.size();
    while (pos_ < n) {
        if (notes_[pos_] != '<') {
            std::size_t end = notes_.find('<', pos_);
            if (end == std::string_view::npos) end = n;
            const std::string_view segment = notes_.substr(pos_, end - pos_);
            pos_ = end;
            if (skipping_.empty()) return text_token(segment);
            continue;
        }
        // A "<" that opens no tag is text.
        const char after = pos_ + 1 < n ? notes_[pos_ + 1] : '\0';
        if (pos_ + 1 >= n ||
            !(is_ascii_alpha(after) || after == '!' || after == '/' || after == '?')) {
            // Only the "<" is consumed, so "a < b" comes out as three text tokens: "a ", "<" and "
            // b".
            ++pos_;
            if (skipping_.empty()) return Token{TokenKind::Text, "<", {}, std::nullopt};
            continue;
        }
        // Tested before skipping_, so a "</script>" inside a comment does not end the skipping. A
        // comment left open ends the reading.
        if (after == '!' && notes_.compare(pos_, 4, "<!--") == 0) {
            const std::size_t end = notes_.find("-->", pos_ + 4);
            if (end == std::string_view::npos) break;
            pos_ = end + 3;
            continue;
        }
        const std::size_t close = tag_end(notes_, pos_ + 1);
        if (close == std::string_view::npos) break;
        const std::string_view tag = notes_.substr(pos_ + 1, close - pos_ - 1);
        pos_ = close + 1;

        // The tag is never empty here: the character after "<" was tested above and is not ">".
        const bool closing = tag.front() == '/';
        std::size_t begin = 0;
        while (begin < tag.size() && tag[begin] == '/')
            ++begin;
        std::size_t end = begin;
        bool upper = false;
        // Stops at the first character that is no ASCII letter or digit: "br/" gives "br", while
        // "!doctype html" gives an empty name and still becomes a start tag.
        for (; end < tag.size() && is_ascii_alnum(tag[end]); ++end) {
            upper = upper || base::is_ascii_upper(tag[end]);
        }
        std::string_view name = tag.substr(begin, end - begin);
        if (upper) {
            name_.assign(name);
            base::lower_ascii_in_place(name_);
            name = name_;
        }

        if (!skipping_.empty()) {
            // Only the end tag of the same name ends the skipping, and it yields no token itself.
            if (closing && name == skipping_) skipping_ = {};
            continue;
        }
        if (!closing && (name == "script" || name == "style")) {
            // Set from a literal because name may view name_, which the next tag with capitals
            // overwrites.
            skipping_ = name == "script" ? "script" : "style";
            continue;
        }
        if (closing) return Token{TokenKind::EndTag, {}, name, std::nullopt};
        std::optional<std::string_view> href;
        if (name == "a" && tag.size() >= 4) href = find_href(tag);
        return Token{TokenKind::StartTag, {}, name, href};
    }
    // After a comment or tag left open pos_ still stands at its "<"; moving it to the end drops
    // the rest and makes later calls return nothing at once.
    pos_ = n;
    return std::nullopt;
}

}  // namespace quillora::feed::notes
