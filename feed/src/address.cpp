#include "quillora/feed/address.hpp"

#include <array>
#include <cstdint>

#include "quillora/base/ascii.hpp"
#include "quillora/base/unicode.hpp"

namespace quillora::feed {

namespace {

// The bytes that a path and a query of an http(s) address keep as they are when parsed: printable
// ASCII outside what each percent-encodes, and outside what the parser reads otherwise (a
// backslash is a slash in such an address; a '#' begins the fragment). The percent sign is looked
// at apart, and '?' ends the path.
constexpr auto kKept = [] {
    std::array<unsigned char, 128> table{};
    constexpr unsigned char kPath = 1;
    constexpr unsigned char kQuery = 2;
    for (unsigned c = 0x21; c < 0x7F; ++c)
        table[c] = kPath | kQuery;
    for (const char c : std::string_view("\"#<>`{}\\%?"))
        table[static_cast<unsigned char>(c)] &= static_cast<unsigned char>(~kPath);
    for (const char c : std::string_view("\"#<>'\\%"))
        table[static_cast<unsigned char>(c)] &= static_cast<unsigned char>(~kQuery);
    return table;
}();

// The bytes that both keep and that mean nothing more to the checks below (not '%', '?', '/').
constexpr auto kPlain = [] {
    std::array<bool, 128> table{};
    for (unsigned c = 0; c < 128; ++c)
        table[c] = kKept[c] == 3 && c != '/';
    return table;
}();

bool kept(char c, unsigned char part) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && (kKept[byte] & part) != 0;
}

bool is_lower_letter(char c) {
    return c >= 'a' && c <= 'z';
}

// Whether the path segment that starts at `at` is "." or "..", which the parser takes out.
bool is_dot_segment(std::string_view address, std::size_t at) {
    std::size_t end = at;
    while (end < address.size() && end - at < 3 && address[end] == '.')
        ++end;
    return end > at && end - at <= 2 &&
           (end == address.size() || address[end] == '/' || address[end] == '?');
}

// Whether `host` is an IPv4 address as the parser writes it: four decimal numbers up to 255,
// without leading zeros, between dots.
bool is_plain_ipv4(std::string_view host) {
    int numbers = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        const std::size_t start = i;
        unsigned value = 0;
        while (i < host.size() && base::is_ascii_digit(host[i]) && i - start < 3)
            value = value * 10 + static_cast<unsigned>(host[i++] - '0');
        if (i == start || value > 255 || (host[start] == '0' && i - start > 1)) return false;
        ++numbers;
        if (i == host.size()) break;
        if (host[i] != '.') return false;
    }
    return numbers == 4;
}

}  // namespace

bool is_plain_http_url(std::string_view address) {
    std::size_t i = 0;
    if (address.starts_with("https://")) {
        i = 8;
    } else if (address.starts_with("http://")) {
        i = 7;
    } else {
        return false;
    }
    // The host: labels of small letters, digits and hyphens, none empty, none claiming to be
    // punycode (those are decoded and checked), the last beginning with a letter (so that it is
    // no number of an IPv4 address); or an IPv4 address as four decimal numbers up to 255
    // without leading zeros. Then a port other than the scheme's own, in decimal without a
    // leading zero, and the path; no credentials.
    const std::size_t host = i;
    bool letters = true;
    std::size_t label = i;
    for (;; ++i) {
        if (i == address.size()) return false;
        const char c = address[i];
        if (c == '.' || c == '/' || c == ':') {
            if (i == label || address.substr(label, i - label).starts_with("xn--")) return false;
            if (c != '.') {
                letters = is_lower_letter(address[label]);
                break;
            }
            label = i + 1;
        } else if (!is_lower_letter(c) && !base::is_ascii_digit(c) && c != '-') {
            return false;
        }
    }
    if (!letters && !is_plain_ipv4(address.substr(host, i - host))) return false;
    if (address[i] == ':') {
        const std::size_t digits = ++i;
        std::uint32_t port = 0;
        while (i < address.size() && base::is_ascii_digit(address[i]) && i - digits < 5)
            port = port * 10 + static_cast<std::uint32_t>(address[i++] - '0');
        const std::uint32_t own = host == 8 ? 443 : 80;
        if (i == digits || address[digits] == '0' || port > 65535 || port == own ||
            i == address.size() || address[i] != '/') {
            return false;
        }
    }
    // The path and the query, in bytes they keep; a percent sign begins an escape of two hex
    // digits, and none in the path is a dot's (a dot segment written so is taken out too).
    constexpr unsigned char kPath = 1;
    constexpr unsigned char kQuery = 2;
    unsigned char part = kPath;
    for (; i < address.size(); ++i) {
        const char c = address[i];
        if (static_cast<unsigned char>(c) < 0x80 && kPlain[static_cast<unsigned char>(c)]) continue;
        if (c == '%') {
            if (i + 2 >= address.size() || base::hex_digit_value(address[i + 1]) < 0 ||
                base::hex_digit_value(address[i + 2]) < 0) {
                return false;
            }
            if (part == kPath && address[i + 1] == '2' && (address[i + 2] | 0x20) == 'e')
                return false;
            i += 2;
        } else if (part == kPath && c == '?') {
            part = kQuery;
        } else if (!kept(c, part)) {
            return false;
        } else if (part == kPath && c == '/' && is_dot_segment(address, i + 1)) {
            return false;
        }
    }
    return true;
}

base::Result<base::Url> parse_http_url(std::string_view address) {
    auto parsed = base::Url::parse(base::trim_white_space(address));
    if (!parsed) return std::move(parsed).error().context("enter a complete HTTP or HTTPS URL");
    base::Url url = std::move(parsed).value();
    const std::string_view scheme = url.scheme();
    if ((scheme != "http" && scheme != "https") || url.host().empty()) {
        return base::Error("only HTTP and HTTPS feed/media URLs are supported");
    }
    if (!url.username().empty() || !url.password().empty()) {
        return base::Error("URLs with embedded credentials are not supported");
    }
    url.clear_fragment();
    return url;
}

base::Result<std::string> http_url(std::string_view address) {
    // Most addresses that feeds and libraries hold are written so already.
    if (is_plain_http_url(address)) return std::string(address);
    QUILLORA_TRY(base::Url url, parse_http_url(address));
    return url.href();
}

std::string bare_mime(std::string_view content_type) {
    const std::string_view type =
        base::trim_white_space(content_type.substr(0, content_type.find(';')));
    std::string bare(type);
    base::lower_ascii_in_place(bare);
    return bare;
}

}  // namespace quillora::feed
