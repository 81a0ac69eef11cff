#include "quillora/feed/address.hpp"

#include <gtest/gtest.h>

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
