#include "text_encoding.hpp"

#include <unicode/ucnv.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "quillora/base/ascii.hpp"
#include "quillora/base/unicode.hpp"

namespace quillora::feed::encoding {

namespace {

using base::Error;
using base::Result;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// How a name of an encoding is read. `converter` is the ICU converter; empty for UTF-8, "UTF-16"
// for the UTF-16 names (read only with a byte-order mark).
struct Label {
    std::string_view name;
    std::string_view converter;
};

// The encodings feeds are read in, by the names feeds and servers give them, besides the
// ISO-8859 and windows-125x families (see `converter_for`). As web browsers do, ISO-8859-1 and
// US-ASCII are read as windows-1252, their superset: feeds labelled so often hold its curly
// quotes and dashes, which would otherwise become invisible control characters.
constexpr auto kLabels = std::to_array<Label>({
    {"utf-8", ""},
    {"utf8", ""},
    {"utf-16", "UTF-16"},
    {"utf-16le", "UTF-16"},
    {"utf-16be", "UTF-16"},
    {"iso-8859-1", "windows-1252"},
    {"iso8859-1", "windows-1252"},
    {"iso_8859-1", "windows-1252"},
    {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"},
    {"ascii", "windows-1252"},
    {"koi8-r", "KOI8-R"},
    {"koi8-u", "KOI8-U"},
    {"shift_jis", "Shift_JIS"},
    {"euc-jp", "EUC-JP"},
    {"gb2312", "GBK"},
    {"gbk", "GBK"},
    {"gb18030", "GB18030"},
    {"big5", "Big5"},
    {"euc-kr", "windows-949"},
});

// The ICU converter for an encoding name; none for a name not read here.
std::optional<std::string> converter_for(std::string_view name) {
    for (const Label& label : kLabels) {
        if (base::equals_ignoring_ascii_case(label.name, name)) return std::string(label.converter);
    }
    std::string lower(name);
    base::lower_ascii_in_place(lower);
    auto number_after = [&](std::string_view prefix) -> int {
        std::string_view rest = lower;
        if (!rest.starts_with(prefix)) return -1;
        rest.remove_prefix(prefix.size());
        if (rest.empty() || rest.size() > 2) return -1;
        int number = 0;
        for (char c : rest) {
            if (!base::is_ascii_digit(c)) return -1;
            number = number * 10 + (c - '0');
        }
        return number;
    };
    // ISO-8859-2 to -15 (there is no -12; ICU has no -16).
    for (std::string_view prefix : {"iso-8859-", "iso8859-", "iso_8859-"}) {
        const int part = number_after(prefix);
        if (part >= 2 && part <= 15 && part != 12) return "ISO-8859-" + std::to_string(part);
    }
    for (std::string_view prefix : {"windows-", "cp"}) {
        const int page = number_after(std::string(prefix) + "12");
        if (page >= 50 && page <= 58) return "windows-12" + std::to_string(page);
    }
    return std::nullopt;
}

bool is_xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The name as it may appear in a message: the form XML allows for encoding names, else nothing.
std::string printable_name(std::string_view name) {
    bool plausible = !name.empty() && name.size() <= 40 && base::is_ascii_alpha(name.front());
    for (char c : name)
        plausible = plausible && (base::is_ascii_alnum(c) || c == '.' || c == '_' || c == '-');
    return plausible ? std::string(name) : std::string("?");
}

// The offset of the first byte that is not part of a valid UTF-8 sequence, if any. Runs of ASCII
// are skipped eight bytes at a time: most feeds are mostly ASCII.
std::optional<std::size_t> invalid_utf8_at(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (byte >= 0xC2 && byte <= 0xDF) {
            length = 2;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3;
            if (byte == 0xE0) low = 0xA0;   // no overlong forms
            if (byte == 0xED) high = 0x9F;  // no surrogates
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            length = 4;
            if (byte == 0xF0) low = 0x90;   // no overlong forms
            if (byte == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        } else {
            return i;
        }
        if (i + length > n) return i;
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return i;
        }
        i += length;
    }
    return std::nullopt;
}

// The encoding name of the XML declaration, which may follow white space and UTF-8 byte-order
// marks; none when there is no declaration or it names no encoding.
std::optional<std::string_view> declared_encoding(std::string_view bytes) {
    std::size_t start = 0;
    while (start < bytes.size()) {
        if (is_xml_space(bytes[start])) {
            ++start;
        } else if (bytes.substr(start).starts_with(kUtf8Bom)) {
            start += kUtf8Bom.size();
        } else {
            break;
        }
    }
    std::string_view rest = bytes.substr(start);
    if (!rest.starts_with("<?xml") || rest.size() < 6 ||
        !(is_xml_space(rest[5]) || rest[5] == '?')) {
        return std::nullopt;
    }
    std::string_view declaration = rest.substr(0, rest.find("?>"));
    auto at = declaration.find("encoding");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view value = declaration.substr(at + 8);
    auto skip_space = [&] {
        while (!value.empty() && is_xml_space(value.front()))
            value.remove_prefix(1);
    };
    skip_space();
    if (!value.starts_with('=')) return std::nullopt;
    value.remove_prefix(1);
    skip_space();
    if (value.empty() || (value.front() != '"' && value.front() != '\'')) return std::nullopt;
    const char quote = value.front();
    value.remove_prefix(1);
    auto close = value.find(quote);
    if (close == std::string_view::npos) return std::nullopt;
    return value.substr(0, close);
}

Result<std::string_view> convert(std::string_view bytes, std::string_view converter_name,
                                 std::string_view name, std::string& converted) {
    // A byte of input gives at most three bytes of UTF-8 in every encoding read here.
    if (bytes.size() > INT32_MAX / 3) return Error("feed is too large to convert");
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(
        ucnv_open(std::string(converter_name).c_str(), &status), &ucnv_close);
    if (U_FAILURE(status)) {
        return Error::format("no converter for {} ({})", name, u_errorName(status));
    }
    // A byte sequence the encoding does not define fails the conversion instead of becoming a
    // replacement character.
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                        &status);
    converted.resize(bytes.size() * 3);
    const std::int32_t length = ucnv_toAlgorithmic(
        UCNV_UTF8, converter.get(), converted.data(), static_cast<std::int32_t>(converted.size()),
        bytes.data(), static_cast<std::int32_t>(bytes.size()), &status);
    if (U_FAILURE(status)) return Error::format("feed text is not valid {}", name);
    converted.resize(static_cast<std::size_t>(length));
    return std::string_view(converted);
}

}  // namespace

Result<std::string_view> to_utf8(std::string_view bytes, std::optional<std::string_view> charset,
                                 std::string& converted) {
    // Byte-order marks, and a document's first characters: "<" in UTF-32, "<?" in UTF-16.
    auto starts = [&](std::string_view prefix) { return bytes.starts_with(prefix); };
    using namespace std::string_view_literals;
    if (starts("\xFF\xFE\0\0"sv) || starts("\0\0\xFE\xFF"sv) || starts("<\0\0\0"sv) ||
        starts("\0\0\0<"sv)) {
        return Error("feed encoding \"UTF-32\" is not supported");
    }
    if (starts("\xFF\xFE")) return convert(bytes.substr(2), "UTF-16LE", "UTF-16", converted);
    if (starts("\xFE\xFF")) return convert(bytes.substr(2), "UTF-16BE", "UTF-16", converted);
    if (starts("<\0?\0"sv)) return convert(bytes, "UTF-16LE", "UTF-16", converted);
    if (starts("\0<\0?"sv)) return convert(bytes, "UTF-16BE", "UTF-16", converted);

    auto invalid = invalid_utf8_at(bytes);
    if (!invalid) return bytes;
    auto not_utf8 = [&] {
        return Error::format("invalid UTF-8 sequence at byte {}", *invalid)
            .context("feed must be UTF-8");
    };
    if (starts(kUtf8Bom)) return not_utf8();
    for (auto name : {declared_encoding(bytes), charset}) {
        if (!name) continue;
        auto converter = converter_for(*name);
        if (!converter) {
            return Error::format("feed encoding \"{}\" is not supported", printable_name(*name));
        }
        if (converter->empty()) continue;  // UTF-8, which these bytes are not
        if (*converter == "UTF-16") return Error("feed text is not valid UTF-16");
        return convert(bytes, *converter, printable_name(*name), converted);
    }
    return not_utf8();
}

std::optional<std::string_view> charset_of(std::string_view content_type) {
    std::string_view rest = content_type;
    while (!rest.empty()) {
        auto semicolon = rest.find(';');
        if (semicolon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(semicolon + 1);
        std::string_view parameter = base::trim_white_space(rest.substr(0, rest.find(';')));
        auto equals = parameter.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = base::trim_white_space(parameter.substr(0, equals));
        if (!base::equals_ignoring_ascii_case(key, "charset")) continue;
        std::string_view value = base::trim_white_space(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        if (value.empty()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

}  // namespace quillora::feed::encoding
