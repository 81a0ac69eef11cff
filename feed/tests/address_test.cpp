#include "quillora/feed/address.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>

#include "quillora/feed/user_agent.hpp"

namespace quillora::feed {
namespace {

constexpr std::string_view kIncomplete = "enter a complete HTTP or HTTPS URL";
constexpr std::string_view kNotHttp = "only HTTP and HTTPS feed/media URLs are supported";
constexpr std::string_view kCredentials = "URLs with embedded credentials are not supported";

struct AddressCase {
    std::string_view input;
    std::string_view expected;  // the address, or the outermost error text
    bool accepted;
};

TEST(HttpUrl, NormalisesOrRefusesAddresses) {
    const AddressCase cases[] = {
        {"  HTTPS://Example.COM:443/Feed#top  ", "https://example.com/Feed", true},
        {"http://EXAMPLE.com:80/a/./b/../c", "http://example.com/a/c", true},
        {"https://example.com:8443/feed.xml?id=7#x", "https://example.com:8443/feed.xml?id=7",
         true},
        {"\u3000\u00a0https://example.com/x\u2028\n", "https://example.com/x", true},
        {"http://münchen.de/ü?ä=1", "http://xn--mnchen-3ya.de/%C3%BC?%C3%A4=1", true},
        {"http:///example.com", "http://example.com/", true},
        {"http://[::1]:8080/feed", "http://[::1]:8080/feed", true},
        {"http://0x7f.1/", "http://127.0.0.1/", true},
        {"ftp://example.com/feed.xml", kNotHttp, false},
        {"feed://example.com/rss", kNotHttp, false},
        {"mailto:host@example.com", kNotHttp, false},
        {"javascript:alert(1)", kNotHttp, false},
        {"file:///etc/passwd", kNotHttp, false},
        {"http://user:secret@example.com/feed", kCredentials, false},
        {"https://user@example.com/feed", kCredentials, false},
        {"https://:secret@example.com/feed", kCredentials, false},
        {"example.com/feed.xml", kIncomplete, false},
        {"//example.com/feed.xml", kIncomplete, false},
        {"", kIncomplete, false},
        {"   ", kIncomplete, false},
        {"http://", kIncomplete, false},
        {"http://exa mple.com/", kIncomplete, false},
        {"http://exa<mple.com/", kIncomplete, false},
        {"http://[::1/feed", kIncomplete, false},
        {"http://256.1.1.1/", kIncomplete, false},
        {"http://xn--a.com/", kIncomplete, false},
        {"https://example.com:99999/", kIncomplete, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto result = http_url(c.input);
        ASSERT_EQ(result.has_value(), c.accepted)
            << (result ? *result : result.error().to_string());
        if (c.accepted) {
            EXPECT_EQ(*result, c.expected);
        } else {
            EXPECT_EQ(result.error().to_string().substr(0, c.expected.size()), c.expected);
        }
    }
}

TEST(HttpUrl, ParserFailureIsTheCauseOfAnIncompleteAddress) {
    auto result = http_url("example.com/feed");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "enter a complete HTTP or HTTPS URL: relative URL without a base");
    // The other two refusals have no cause.
    EXPECT_EQ(http_url("ftp://x.example/").error().to_string(), kNotHttp);
    EXPECT_EQ(http_url("http://a:b@x.example/").error().to_string(), kCredentials);
}

// Addresses taken as they stand must be exactly what the parser gives back; the others go to it.
TEST(HttpUrl, TakesAnAddressAsItStandsOnlyWhereTheParserWouldKeepIt) {
    const std::pair<std::string_view, bool> cases[] = {
        {"https://media.example.com/show/42-episode.mp3", true},
        {"http://a.b-c.example/x/y/?id=7&t=a%20b?c", true},
        {"https://dts.podtrac.com/redirect.mp3/cdn.example.com/e%C3%A9.mp3", true},
        {"https://example.com/a/.../b;c=d,e!$'()*+@:|^~[]", true},
        {"https://localhost/", true},
        {"http://127.0.0.1:8080/images/3-7.jpg", true},
        {"https://10.0.255.9/x", true},
        {"https://example.com:8443/x", true},
        {"http://example.com:443/x", true},
        {"https://Example.com/x", false},  // the host is lower-cased
        {"HTTPS://example.com/x", false},  // so is the scheme
        {"https://example.com", false},    // the path becomes "/"
        {"https://example.com?x", false},
        {"https://example.com:443/x", false},  // the default port goes
        {"https://example.com:08443/x", false},
        {"https://example.com:/x", false},
        {"http://example.com:80/x", false},
        {"https://example.com:65536/x", false},
        {"https://example.com:123456/x", false},
        {"https://example.com:8443", false},
        {"https://127.0.0.01/x", false},  // octal
        {"https://127.0.1/x", false},
        {"https://1.2.3.4.5/x", false},
        {"https://1.2.3.256/x", false},
        {"https://1.2.3.4./x", false},
        {"https://user@example.com/x", false},
        {"https://2130706433/x", false},  // the host is a number
        {"https://example.0x10/x", false},
        {"https://example.com./x", false},
        {"https://example..com/x", false},
        {"https://xn--mnchen-3ya.de/x", false},
        {"https://münchen.de/x", false},
        {"https://example.com/a/./b", false},  // dot segments go
        {"https://example.com/a/../b", false},
        {"https://example.com/a/..", false},
        {"https://example.com/a/.?x", false},
        {"https://example.com/a/%2e/b", false},
        {"https://example.com/a/%2E%2e/b", false},
        {"https://example.com/a b", false},  // encoded or refused
        {"https://example.com/a\\b", false},
        {"https://example.com/a`b", false},
        {"https://example.com/a{b}", false},
        {"https://example.com/a\"b", false},
        {"https://example.com/a?b'c", false},
        {"https://example.com/a?b c", false},
        {"https://example.com/a#b", false},  // the fragment goes
        {"https://example.com/a%2", false},
        {"https://example.com/a%zz", false},
        {"https://example.com/\xc3\xa9", false},
        {" https://example.com/x", false},
        {"https://example.com/x\n", false},
        {"https://example.com/a\tb", false},
        {"ftp://example.com/x", false},
        {"http:/example.com/x", false},
        {"http:///example.com/x", false},
    };
    for (const auto& [address, plain] : cases) {
        SCOPED_TRACE(address);
        EXPECT_EQ(is_plain_http_url(address), plain);
        if (plain) {
            EXPECT_EQ(http_url(address).value_or("(refused)"), address);
        }
    }
    // Addresses made of pieces that the parser changes or refuses, a host and then a path: each
    // one taken as it stands is what the parser gives back.
    const std::string_view host_pieces[] = {"a",  "z",   "Z", "0",   "9", "-",        ".", "xn--",
                                            "0x", "%41", ":", ":80", "@", "\xc3\xa9", "[", " "};
    const std::string_view path_pieces[] = {
        "a",   "Z",   "0",   "-",   ".", "..", "/", "/.", "/..",      "//", "?",  "#", "%",
        "%2e", "%2E", "%41", "%g1", ":", "@",  " ", "\t", "\\",       "'",  "\"", "<", "`",
        "{",   "|",   "^",   "~",   "!", "=",  "&", ";",  "\xc3\xa9", "[",  "]",
    };
    std::uint32_t seed = 7;
    const auto pick = [&](const auto& from) {
        seed = seed * 1103515245u + 12345u;
        return from[(seed >> 16) % std::size(from)];
    };
    int plain = 0;
    for (int round = 0; round < 100000; ++round) {
        std::string address(round % 2 ? "https://" : "http://");
        for (int n = 1 + round % 4; n > 0; --n)
            address += pick(host_pieces);
        if (round % 5 != 0) address += '/';
        for (int n = round % 9; n > 0; --n)
            address += pick(path_pieces);
        if (!is_plain_http_url(address)) continue;
        ++plain;
        ASSERT_EQ(http_url(address).value_or("(refused)"), address);
    }
    EXPECT_GT(plain, 1000);
}

TEST(BareMime, KeepsTheLowerCaseTypeAlone) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Text/VTT; charset=UTF-8", "text/vtt"},
        {"  AUDIO/MPEG  ", "audio/mpeg"},
        {"application/json+chapters;", "application/json+chapters"},
        {"; charset=utf-8", ""},
        {"", ""},
        {"Audio/MP4;codecs=\"mp4a\";x=y", "audio/mp4"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(bare_mime(input), expected) << input;
}

TEST(UserAgent, NamesTheReleaseAndThePlatform) {
    EXPECT_EQ(user_agent::app(), "Quillora/0.2.3 (Linux)");
}

}  // namespace
}  // namespace quillora::feed
