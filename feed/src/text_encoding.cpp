#include "text_encoding.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "quillora/base/ascii.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/feed/document.hpp"
#include "quillora/feed/text_files.hpp"

namespace quillora::feed::encoding {

namespace {

using base::Error;
using base::Result;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The texts of the failures.
constexpr std::string_view kNotUtf8 = "feed must be UTF-8";
constexpr std::string_view kUnsupportedHead = "feed encoding \"";
constexpr std::string_view kUnsupportedTail = "\" is not supported";
constexpr std::string_view kNoConverter = "no converter for ";
constexpr std::string_view kInvalid = "feed text is not valid ";

Error unsupported(std::string_view name) {
    return Error::format("{}{}{}", kUnsupportedHead, name, kUnsupportedTail);
}

// An encoding of the WHATWG Encoding Standard, which web browsers read, and what reads it here.
// `converter` is the name ICU's alias table gives the converter by; empty for UTF-8 itself and
// for the encodings converted below without ICU.
struct Encoding {
    std::string_view name;
    std::string_view converter;
    // The labels that name it, lower-case, as the standard lists them, each followed by a blank.
    std::string_view labels;
};

// The encodings and their labels. As browsers do, ISO-8859-1 and US-ASCII are read as
// windows-1252, their superset (feeds labelled so often hold its curly quotes and dashes), and
// EUC-KR as windows-949, Shift_JIS as windows-31j, GB2312 as GBK.
constexpr Encoding kEncodings[] = {
    {"UTF-8", "", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8 "},
    {"IBM866", "IBM866", "866 cp866 csibm866 ibm866 "},
    {"ISO-8859-2", "ISO-8859-2",
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2 "},
    {"ISO-8859-3", "ISO-8859-3",
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3 "},
    {"ISO-8859-4", "ISO-8859-4",
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4 "},
    {"ISO-8859-5", "ISO-8859-5",
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 "
     "iso_8859-5:1988 "},
    {"ISO-8859-6", "ISO-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
     "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987 "},
    {"ISO-8859-7", "ISO-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 "
     "iso_8859-7 iso_8859-7:1987 sun_eu_greek "},
    {"ISO-8859-8", "ISO-8859-8",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 "
     "iso_8859-8 iso_8859-8:1988 visual "},
    {"ISO-8859-8-I", "ISO-8859-8", "csiso88598i iso-8859-8-i logical "},
    {"ISO-8859-10", "ISO-8859-10",
     "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6 "},
    {"ISO-8859-13", "ISO-8859-13", "iso-8859-13 iso8859-13 iso885913 "},
    {"ISO-8859-14", "ISO-8859-14", "iso-8859-14 iso8859-14 iso885914 "},
    {"ISO-8859-15", "ISO-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9 "},
    {"ISO-8859-16", "", "iso-8859-16 "},
    {"KOI8-R", "KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r "},
    {"KOI8-U", "KOI8-U", "koi8-ru koi8-u "},
    {"macintosh", "macintosh", "csmacintosh mac macintosh x-mac-roman "},
    {"windows-874", "windows-874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874 "},
    {"windows-1250", "windows-1250", "cp1250 windows-1250 x-cp1250 "},
    {"windows-1251", "windows-1251", "cp1251 windows-1251 x-cp1251 "},
    {"windows-1252", "windows-1252",
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 "
     "iso88591 iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252 "},
    {"windows-1253", "windows-1253", "cp1253 windows-1253 x-cp1253 "},
    {"windows-1254", "windows-1254",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 "
     "latin5 windows-1254 x-cp1254 "},
    {"windows-1255", "windows-1255", "cp1255 windows-1255 x-cp1255 "},
    {"windows-1256", "windows-1256", "cp1256 windows-1256 x-cp1256 "},
    {"windows-1257", "windows-1257", "cp1257 windows-1257 x-cp1257 "},
    {"windows-1258", "windows-1258", "cp1258 windows-1258 x-cp1258 "},
    {"x-mac-cyrillic", "x-mac-cyrillic", "x-mac-cyrillic x-mac-ukrainian "},
    {"GBK", "GBK",
     "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk "},
    {"gb18030", "gb18030", "gb18030 "},
    {"Big5", "Big5-HKSCS", "big5 big5-hkscs cn-big5 csbig5 x-x-big5 "},
    {"EUC-JP", "EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp "},
    {"ISO-2022-JP", "ISO-2022-JP", "csiso2022jp iso-2022-jp "},
    {"Shift_JIS", "windows-31j",
     "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis "},
    {"EUC-KR", "windows-949",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 "
     "ksc_5601 windows-949 "},
    {"UTF-16BE", "UTF-16BE", "unicodefffe utf-16be "},
    {"UTF-16LE", "UTF-16LE",
     "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le "},
    {"x-user-defined", "", "x-user-defined "},
};

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trim_ascii_space(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// The stateful encodings of 7-bit bytes that are not read here: those that browsers replace whole
// (ISO-2022-KR, ISO-2022-CN, HZ) and UTF-7. Their text is valid UTF-8 byte for byte, and means
// something else.
constexpr std::string_view kUnreadSevenBitLabels =
    "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr csunicode11utf7 "
    "unicode-1-1-utf-7 unicode-2-0-utf-7 utf-7 x-unicode20utf7 ";

// Whether `label` is one of `labels` (lower-case, each followed by a blank), as browsers match
// labels: ASCII white space around it ignored, ASCII case ignored.
bool is_one_of(std::string_view labels, std::string_view label) {
    label = trim_ascii_space(label);
    for (std::string_view rest = labels; !rest.empty();) {
        const std::size_t blank = rest.find(' ');
        if (base::equals_ignoring_ascii_case(rest.substr(0, blank), label)) return true;
        rest.remove_prefix(blank + 1);
    }
    return false;
}

// The encoding a label names.
const Encoding* encoding_of_label(std::string_view label) {
    for (const Encoding& encoding : kEncodings) {
        if (is_one_of(encoding.labels, label)) return &encoding;
    }
    return nullptr;
}

// The other names ICU's alias table gives the encoding that `name` names, `name` among them.
template <typename Visit>
void for_each_icu_alias(std::string_view name, Visit visit) {
    const std::string text(trim_ascii_space(name));
    if (text.empty() || text.find('\0') != std::string::npos) return;
    UErrorCode status = U_ZERO_ERROR;
    const std::uint16_t aliases = ucnv_countAliases(text.c_str(), &status);
    for (std::uint16_t i = 0; U_SUCCESS(status) && i < aliases; ++i) {
        const char* alias = ucnv_getAlias(text.c_str(), i, &status);
        if (U_FAILURE(status) || alias == nullptr) break;
        if (visit(std::string_view(alias))) return;
    }
}

// The encoding a name of a feed or server gives: a label of the standard, or else another name
// that ICU's alias table knows for the same encoding as one of those labels ("latin-1" and
// "ISO_8859-1:1987" for ISO-8859-1, "x-sjis" and "Shift-JIS" for Shift_JIS). Names of encodings
// that browsers do not read (UTF-7, EBCDIC, ...) stay unread.
const Encoding* encoding_of(std::string_view name) {
    if (const Encoding* encoding = encoding_of_label(name)) return encoding;
    const Encoding* found = nullptr;
    for_each_icu_alias(name, [&](std::string_view alias) {
        found = encoding_of_label(alias);
        return found != nullptr;
    });
    return found;
}

// Whether `name` names a stateful encoding of 7-bit bytes: ISO-2022-JP, which is read, or one of
// those that are not.
bool names_stateful_seven_bit(std::string_view name) {
    if (const Encoding* encoding = encoding_of(name)) return encoding->name == "ISO-2022-JP";
    if (is_one_of(kUnreadSevenBitLabels, name)) return true;
    bool found = false;
    for_each_icu_alias(name, [&](std::string_view alias) {
        found = is_one_of(kUnreadSevenBitLabels, alias);
        return found;
    });
    return found;
}

bool is_ascii(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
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
// are skipped 32 and then eight bytes at a time: most feeds are mostly ASCII.
std::optional<std::size_t> invalid_utf8_at(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        // Four words at once while they are all ASCII.
        while (i + 32 <= n) {
            std::uint64_t words[4];
            std::memcpy(words, text.data() + i, 32);
            if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) != 0) break;
            i += 32;
        }
        if (i == n) break;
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
        return Error::format("{}{} ({})", kNoConverter, name, u_errorName(status));
    }
    // A byte sequence the encoding does not define fails the conversion instead of becoming a
    // replacement character.
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                        &status);
    converted.resize(bytes.size() * 3);
    const std::int32_t length = ucnv_toAlgorithmic(
        UCNV_UTF8, converter.get(), converted.data(), static_cast<std::int32_t>(converted.size()),
        bytes.data(), static_cast<std::int32_t>(bytes.size()), &status);
    if (U_FAILURE(status)) return Error::format("{}{}", kInvalid, name);
    converted.resize(static_cast<std::size_t>(length));
    return std::string_view(converted);
}

// ISO-8859-16 from 0xA0 on (below, it is ISO-8859-1); ICU's data here has no converter for it.
constexpr std::array<char16_t, 96> kIso8859_16High = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

// The two single-byte encodings converted here: ISO-8859-16, and x-user-defined, whose bytes from
// 0x80 on are U+F780 onwards. Every byte is defined in both.
std::string_view convert_single_byte(std::string_view bytes, const Encoding& encoding,
                                     std::string& converted) {
    const bool user_defined = encoding.name == "x-user-defined";
    converted.clear();
    converted.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        char32_t code = byte;
        if (user_defined && byte >= 0x80) code = 0xF780 + (byte - 0x80);
        if (!user_defined && byte >= 0xA0) code = kIso8859_16High[byte - 0xA0];
        base::append_utf8(converted, code);
    }
    return converted;
}

// Whether `bytes` look like UTF-16 without a byte-order mark: XML white space, then "<", each as
// one UTF-16 code unit of the byte order given. No UTF-8 text starts so.
bool looks_like_utf16(std::string_view bytes, bool little_endian) {
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char unit = little_endian ? bytes[i] : bytes[i + 1];
        const char zero = little_endian ? bytes[i + 1] : bytes[i];
        if (zero != '\0') return false;
        if (unit == '<') return true;
        if (!is_xml_space(unit)) return false;
    }
    return false;
}

// A to-Unicode callback that writes U+FFFD for every byte sequence the encoding does not define:
// ICU's own substitute would write U+001A, a control character, for some encodings.
void write_replacement(const void*, UConverterToUnicodeArgs* args, const char*, std::int32_t,
                       UConverterCallbackReason reason, UErrorCode* status) {
    if (reason > UCNV_IRREGULAR) return;
    static constexpr UChar kReplacement = 0xFFFD;
    *status = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, status);
}

// `bytes` read in the encoding of ICU's converter `converter_name` as UTF-8, undefined sequences
// as U+FFFD; the bytes read as UTF-8 the same way when there is no such converter.
std::string convert_lossily(std::string_view bytes, std::string_view converter_name) {
    // A byte of input gives at most three bytes of UTF-8 in every encoding read here, a
    // replacement character included; the few bytes more hold one that a cut-off sequence ends in.
    if (bytes.size() > (INT32_MAX - 16) / 3) return base::to_utf8_lossy(bytes);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(
        ucnv_open(std::string(converter_name).c_str(), &status), &ucnv_close);
    if (U_FAILURE(status)) return base::to_utf8_lossy(bytes);
    ucnv_setToUCallBack(converter.get(), write_replacement, nullptr, nullptr, nullptr, &status);
    std::string converted(bytes.size() * 3 + 16, '\0');
    const std::int32_t length = ucnv_toAlgorithmic(
        UCNV_UTF8, converter.get(), converted.data(), static_cast<std::int32_t>(converted.size()),
        bytes.data(), static_cast<std::int32_t>(bytes.size()), &status);
    if (U_FAILURE(status)) return base::to_utf8_lossy(bytes);
    converted.resize(static_cast<std::size_t>(length));
    return converted;
}

}  // namespace

Result<std::string_view> to_utf8(std::string_view bytes, std::optional<std::string_view> charset,
                                 std::string& converted) {
    // Byte-order marks, and a document's first characters: "<" in UTF-32, "<" after white space
    // in UTF-16.
    auto starts = [&](std::string_view prefix) { return bytes.starts_with(prefix); };
    using namespace std::string_view_literals;
    if (starts("\xFF\xFE\0\0"sv) || starts("\0\0\xFE\xFF"sv) || starts("<\0\0\0"sv) ||
        starts("\0\0\0<"sv)) {
        return unsupported("UTF-32");
    }
    if (starts("\xFF\xFE")) return convert(bytes.substr(2), "UTF-16LE", "UTF-16", converted);
    if (starts("\xFE\xFF")) return convert(bytes.substr(2), "UTF-16BE", "UTF-16", converted);
    if (looks_like_utf16(bytes, true)) return convert(bytes, "UTF-16LE", "UTF-16", converted);
    if (looks_like_utf16(bytes, false)) return convert(bytes, "UTF-16BE", "UTF-16", converted);

    // A NUL byte is no character of an XML document in UTF-8: such bytes may be UTF-16 that a
    // name says they are.
    const auto invalid = invalid_utf8_at(bytes);
    const bool nul = bytes.find('\0') != std::string_view::npos;
    const std::pair<std::optional<std::string_view>, bool> names[] = {
        {declared_encoding(bytes), true}, {charset, false}};
    if (!invalid && !nul) {
        // Valid UTF-8 stays UTF-8 whatever is claimed, except under the name of a stateful 7-bit
        // encoding: its shifted text is ASCII bytes too, which read as UTF-8 would keep the
        // escapes and lose the text. Bytes of 8 bits are no such text, and stay UTF-8.
        const auto stateful = [](const auto& named) {
            return named.first && names_stateful_seven_bit(*named.first);
        };
        if (std::none_of(std::begin(names), std::end(names), stateful) || !is_ascii(bytes)) {
            return bytes;
        }
        // The names are taken in the order 8-bit text takes them, the declaration first. Under
        // any encoding read here but the stateful ones, 7-bit bytes are the ASCII they are in
        // UTF-8: such a name says no more about them than a UTF-8 declaration says about bytes
        // that are no UTF-8, and is passed over like it. A name not read here is refused, as for
        // 8-bit text.
        for (const auto& named : names) {
            if (!named.first) continue;
            const std::string_view name = *named.first;
            const Encoding* encoding = encoding_of(name);
            if (!encoding) return unsupported(printable_name(name));
            if (names_stateful_seven_bit(name)) {
                return convert(bytes, encoding->converter, printable_name(name), converted);
            }
        }
        return bytes;
    }
    auto not_utf8 = [&]() -> Result<std::string_view> {
        if (!invalid) return bytes;
        return Error::format("invalid UTF-8 sequence at byte {}", *invalid)
            .context(std::string(kNotUtf8));
    };
    if (starts(kUtf8Bom)) return not_utf8();
    for (const auto& [name, declared] : names) {
        if (!name) continue;
        const Encoding* encoding = encoding_of(*name);
        if (!encoding) return unsupported(printable_name(*name));
        const bool utf16 = encoding->name.starts_with("UTF-16");
        // A declaration that could be read here is in an encoding that keeps ASCII as it is, so
        // one that says UTF-16 counts as UTF-8 (as in browsers).
        if (encoding->name == "UTF-8" || (utf16 && declared)) continue;
        // Valid UTF-8 stays UTF-8 whatever is claimed, unless the server names UTF-16.
        if (!invalid && !utf16) continue;
        if (encoding->converter.empty()) return convert_single_byte(bytes, *encoding, converted);
        return convert(bytes, encoding->converter, printable_name(*name), converted);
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

namespace quillora::feed {

std::optional<std::string> content_charset(std::string_view content_type) {
    const auto charset = encoding::charset_of(content_type);
    if (!charset) return std::nullopt;
    return std::string(*charset);
}

std::string text_file_to_utf8(std::string_view bytes, std::optional<std::string_view> charset) {
    using namespace std::string_view_literals;
    struct Mark {
        std::string_view bytes;
        std::string_view converter;  // empty for UTF-8
    };
    // UTF-32LE before UTF-16LE, whose mark starts it.
    static constexpr Mark kMarks[] = {
        {"\xEF\xBB\xBF"sv, ""},     {"\xFF\xFE\0\0"sv, "UTF-32LE"}, {"\0\0\xFE\xFF"sv, "UTF-32BE"},
        {"\xFF\xFE"sv, "UTF-16LE"}, {"\xFE\xFF"sv, "UTF-16BE"},
    };
    for (const Mark& mark : kMarks) {
        if (!bytes.starts_with(mark.bytes)) continue;
        const std::string_view rest = bytes.substr(mark.bytes.size());
        if (mark.converter.empty()) return base::to_utf8_lossy(rest);
        return encoding::convert_lossily(rest, mark.converter);
    }
    const bool valid_utf8 = !encoding::invalid_utf8_at(bytes);
    if (const encoding::Encoding* named = charset ? encoding::encoding_of(*charset) : nullptr) {
        if (named->name.starts_with("UTF-16")) {
            return encoding::convert_lossily(bytes, named->converter);
        }
        // Shifted text is ASCII bytes too, which read as UTF-8 would keep the escapes.
        if (named->name == "ISO-2022-JP" && encoding::is_ascii(bytes)) {
            return encoding::convert_lossily(bytes, named->converter);
        }
        if (valid_utf8 || named->name == "UTF-8") return base::to_utf8_lossy(bytes);
        if (named->converter.empty()) {
            std::string converted;
            (void)encoding::convert_single_byte(bytes, *named, converted);
            return converted;
        }
        return encoding::convert_lossily(bytes, named->converter);
    }
    if (valid_utf8) return std::string(bytes);
    return encoding::convert_lossily(bytes, "windows-1252");
}

}  // namespace quillora::feed
