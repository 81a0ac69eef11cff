/*
 * Checks the host text of a URL and writes it in one normal form. parse_host chooses the path:
 * brackets mean IPv6, an opaque host is only checked and percent-encoded, and anything else is
 * decoded, converted to an ASCII domain and then tested for being an IPv4 address. That order
 * matters, because decoding and conversion can produce the digits and dots that make an address.
 * The helpers report failure through Status, and their output counts only on success.
 */
#include "url/host.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>

#include "quillora/base/ascii.hpp"
#include "quillora/base/percent_encoding.hpp"

namespace quillora::base::url_detail {
namespace {

// Applied to opaque hosts before encoding. A percent sign passes here, since such hosts keep their
// escapes.
bool is_forbidden_host_byte(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Stricter, for domains that are already decoded: a percent sign left at that stage is refused,
// along with the remaining control characters and DEL.
bool is_forbidden_domain_byte(unsigned char c) {
    return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// --- IPv6 ---------------------------------------------------------------------------------

Status parse_ipv6(std::string_view input, std::array<std::uint16_t, 8>& address) {
    const Error invalid("invalid IPv6 address");
    address.fill(0);
    int piece_index = 0;
    // Index of the first piece after the "::", if there was one.
    std::optional<int> compress;
    std::size_t p = 0;
    const std::size_t n = input.size();
    auto at = [&](std::size_t i) -> int {
        // Past the end gives -1, which no byte can equal, so the code can look ahead without
        // separate bounds checks.
        return i < n ? static_cast<unsigned char>(input[i]) : -1;
    };

    // An address may open with "::" but not with a single colon. The gap itself takes up one
    // piece, which stays zero.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return invalid;
        p += 2;
        compress = ++piece_index;
    }
    while (at(p) != -1) {
        if (piece_index == 8) return invalid;
        if (at(p) == ':') {
            // A second "::" would leave the length of both gaps undecided.
            if (compress) return invalid;
            ++p;
            compress = ++piece_index;
            continue;
        }
        int value = 0;
        int length = 0;
        // Four hex digits fill 16 bits. A fifth is left unread and refused below, as it is neither
        // a colon nor the end.
        while (length < 4 && at(p) != -1 && hex_digit_value(static_cast<char>(at(p))) >= 0) {
            value = value * 0x10 + hex_digit_value(static_cast<char>(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return invalid;
            // The digits just read as hexadecimal were the first decimal part of an IPv4 tail, so
            // go back and read them again.
            p -= length;
            // The tail fills two pieces, so it can start at piece 6 at the latest.
            if (piece_index > 6) return invalid;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return invalid;
                    }
                }
                if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return invalid;
                while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
                    const int number = at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return invalid;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    // Tested after each digit, so a long run of digits is refused before the
                    // number can overflow.
                    if (ipv4_piece > 255) return invalid;
                    ++p;
                }
                // Two parts share a piece: 192.168 becomes 192 * 0x100 + 168 = 0xC0A8. Hence the
                // index moves on only after the second and fourth parts.
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return invalid;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A lone colon at the end is refused. "1::" gets through because its second colon is
            // still there to be read.
            if (at(p) == -1) return invalid;
        } else if (at(p) != -1) {
            return invalid;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        // Number of pieces written after the gap. For "1::2" the 2 sits at index 2 with compress 2
        // and piece_index 3, so one swap moves it to index 7 and zeros fill the middle.
        int swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return invalid;
    }
    return {};
}

void serialize_ipv6(const std::array<std::uint16_t, 8>& address, std::string& out) {
    // The first longest run of two or more zero pieces is compressed to "::".
    int compress = -1;
    // Starting at 1 keeps a single zero from being compressed, and the strict comparison below
    // keeps the first of two equal runs.
    int longest = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int end = i;
        while (end < 8 && address[end] == 0)
            ++end;
        if (end - i > longest) {
            longest = end - i;
            compress = i;
        }
        i = end;
    }
    out += '[';
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        // Skips the rest of the compressed run; the first non-zero piece ends the skipping.
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // After an earlier piece one colon is already written, so one more completes the "::".
            // At the very start both are needed.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    out += ']';
}

// --- IPv4 ---------------------------------------------------------------------------------

// The value of one dotted part ("0x" hexadecimal, leading "0" octal, else decimal); absent when
// the part is not a number. Values beyond 2^32 saturate, which is enough to refuse them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        // A bare "0x" leaves no digits and counts as 0.
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = radix == 16 ? hex_digit_value(c) : (is_ascii_digit(c) ? c - '0' : -1);
        if (digit < 0 || digit >= radix) return std::nullopt;
        value = value * radix + digit;
        // Each step starts from at most 2^32, so the multiplication cannot overflow 64 bits, and a
        // value that is too large stays too large.
        if (value > 0xFFFFFFFFull) value = 0x100000000ull;
    }
    return value;
}

bool ends_in_number(std::string_view domain) {
    if (!domain.empty() && domain.back() == '.') {
        if (domain.size() == 1) return false;
        domain.remove_suffix(1);
    }
    const std::size_t dot = domain.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    if (last.empty()) return false;
    bool all_digits = true;
    for (char c : last)
        all_digits = all_digits && is_ascii_digit(c);
    return all_digits || parse_ipv4_number(last).has_value();
}

Status parse_ipv4(std::string_view input, std::string& out) {
    const Error invalid("invalid IPv4 address");
    if (!input.empty() && input.back() == '.' && input.size() > 1) input.remove_suffix(1);
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    while (true) {
        const std::size_t dot = input.find('.');
        // Tested before storing, since the array has room for four parts.
        if (count == 4) return invalid;
        const auto number = parse_ipv4_number(input.substr(0, dot));
        if (!number) return invalid;
        numbers[count++] = *number;
        if (dot == std::string_view::npos) break;
        input.remove_prefix(dot + 1);
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return invalid;
    }
    // The last part covers all the bytes the others leave: with two parts it may use 24 bits.
    // "127.1" is thus 127 shifted by 24 plus 1, or 127.0.0.1. A lone part must stay below 2^32,
    // which the saturated value does not.
    if (numbers[count - 1] >= (1ull << (8 * (5 - count)))) return invalid;
    std::uint64_t address = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i)
        address += numbers[i] << (8 * (3 - i));
    out = fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                      (address >> 8) & 0xFF, address & 0xFF);
    return {};
}

// --- Domains ------------------------------------------------------------------------------

const UIDNA* uts46() {
    // Opened on first use and kept for the life of the process. A failed open is remembered as
    // null and not tried again.
    static const UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        const UIDNA* created =
            uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                            &status);
        return U_SUCCESS(status) ? created : nullptr;
    }();
    return idna;
}

bool needs_idna(std::string_view domain) {
    for (char c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    // An ASCII domain needs the full processing only when a label claims to be punycode.
    for (std::size_t start = 0; start <= domain.size();) {
        const std::size_t dot = domain.find('.', start);
        const std::string_view label = domain.substr(start, dot - start);
        if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
            label[2] == '-' && label[3] == '-') {
            return true;
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return false;
}

Status domain_to_ascii(std::string_view domain, std::string& out) {
    if (!needs_idna(domain)) {
        out.assign(domain);
        lower_ascii_in_place(out);
    } else {
        const UIDNA* idna = uts46();
        if (idna == nullptr) return Error("international domain names are unavailable");
        // Errors that the URL standard's lenient processing does not count: hyphen placement
        // (CheckHyphens off) and DNS lengths (VerifyDnsLength off).
        constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                           UIDNA_ERROR_LEADING_HYPHEN |
                                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        // A first guess at the room needed. If it is too small, ICU reports the full length and
        // the second attempt uses that.
        out.resize(domain.size() * 4 + 64);
        for (int attempt = 0; attempt < 2; ++attempt) {
            UIDNAInfo info = UIDNA_INFO_INITIALIZER;
            UErrorCode status = U_ZERO_ERROR;
            const int32_t length = uidna_nameToASCII_UTF8(
                idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                static_cast<int32_t>(out.size()), &info, &status);
            if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
                out.resize(static_cast<std::size_t>(length));
                continue;
            }
            // status tells whether the call worked, while info.errors lists what is wrong with the
            // name; both have to be acceptable.
            if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) {
                return Error("invalid international domain name");
            }
            out.resize(static_cast<std::size_t>(length));
            break;
        }
    }
    // Conversion can leave nothing: a name made only of soft hyphens maps to an empty one.
    if (out.empty()) return Error("empty host");
    // The result is checked, not the input, because mapping can turn a full-width percent sign
    // into a plain one.
    for (char c : out) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
            return Error("invalid domain character");
        }
    }
    return {};
}

}  // namespace

Status parse_host(std::string_view input, bool opaque, std::string& out) {
    out.clear();
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return Error("invalid IPv6 address");
        std::array<std::uint16_t, 8> address{};
        QUILLORA_CHECK(parse_ipv6(input.substr(1, input.size() - 2), address));
        serialize_ipv6(address, out);
        return {};
    }
    // An opaque host may be empty, keeps its letter case and is not read as IPv4.
    if (opaque) {
        for (char c : input) {
            if (is_forbidden_host_byte(static_cast<unsigned char>(c))) {
                return Error("invalid domain character");
            }
        }
        percent_encode_into(out, input, EncodeSet::C0Control);
        return {};
    }
    if (input.empty()) return Error("empty host");
    // Declared out here because the view passed to domain_to_ascii may point into it. A host
    // without a percent sign is used without this copy.
    std::string decoded;
    const bool has_escape = input.find('%') != std::string_view::npos;
    if (has_escape) decoded = percent_decode(input);
    QUILLORA_CHECK(domain_to_ascii(has_escape ? std::string_view(decoded) : input, out));
    // "0x7F.1" arrives here in lower case and leaves as 127.0.0.1. A host that looks numeric but
    // does not parse is an error, not a domain.
    if (ends_in_number(out)) {
        // A separate string, because parse_ipv4 reads its input through a view of out.
        std::string ipv4;
        QUILLORA_CHECK(parse_ipv4(out, ipv4));
        out = std::move(ipv4);
    }
    return {};
}

}  // namespace quillora::base::url_detail
