#include "quillora/feed/feed_values.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quillora::feed {
namespace {

TEST(FeedValues, Rfc2822Dates) {
    struct Case {
        const char* text;
        std::optional<std::string> stored;
    } cases[] = {
        {"Tue, 02 Jan 2024 10:00:00 -0500", "2024-01-02T15:00:00+00:00"},
        {"Tue, 2 Jan 2024 10:00:00 +0000", "2024-01-02T10:00:00+00:00"},
        {"02 Jan 2024 10:00:00 GMT", "2024-01-02T10:00:00+00:00"},
        {"  Wednesday, 15 June 2005 19:00 EDT  ", "2005-06-15T23:00:00+00:00"},
        {"Sun, 31 Dec 2023 23:30:00 -0100", "2024-01-01T00:30:00+00:00"},
        {"Mon, 01 Jan 2024 00:30:00 +0100", "2023-12-31T23:30:00+00:00"},
        {"Fri, 05 Jul 24 08:00:00 PST", "2024-07-05T16:00:00+00:00"},
        {"Fri, 05 Jul 99 08:00:00 Z", "1999-07-05T08:00:00+00:00"},
        {"Fri, 05 jul 2024 08:00:00 UTC", "2024-07-05T08:00:00+00:00"},
        {"Fri, 05 Sept 2024 08:00:00 +05:30", "2024-09-05T02:30:00+00:00"},
        {"Fri, 05 Jul 2024 08:00:00 +0000 (Coordinated Universal Time)",
         "2024-07-05T08:00:00+00:00"},
        {"Wed, 21 Oct 2015 07:28:00 GMT (Heure d'\xC3\xA9t\xC3\xA9\t)",
         "2015-10-21T07:28:00+00:00"},
        // A comment holds no control character: the date may be sent back as a header.
        {"Wed, 21 Oct 2015 07:28:00 GMT (\x01)", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT (UTC\r\nX-Injected: 1)", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT (\x7F", std::nullopt},
        {"Fri, 05 Jul 2024 08:00:00", "2024-07-05T08:00:00+00:00"},
        {"Fri, 05 Jul 2024 08:00:00.250 +0000", "2024-07-05T08:00:00.250+00:00"},
        {"Thu, 29 Feb 2024 12:00:00 +0000", "2024-02-29T12:00:00+00:00"},
        {"Thu, 29 Feb 2023 12:00:00 +0000", std::nullopt},
        {"Thu, 31 Apr 2024 12:00:00 +0000", std::nullopt},
        {"Thu, 01 Apr 2024 24:00:00 +0000", std::nullopt},
        {"Thu, 01 Foo 2024 12:00:00 +0000", std::nullopt},
        {"Thu, 01 Apr 2024 12:00:00 +0000 trailing", std::nullopt},
        {"2024-01-02T10:00:00Z", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_rfc2822_date(c.text), c.stored) << c.text;
}

TEST(FeedValues, Rfc3339Dates) {
    struct Case {
        const char* text;
        std::optional<std::string> stored;
    } cases[] = {
        {"2024-01-02T10:00:00Z", "2024-01-02T10:00:00+00:00"},
        {"2024-01-02t10:00:00z", "2024-01-02T10:00:00+00:00"},
        {"2024-01-02T10:00:00-05:00", "2024-01-02T15:00:00+00:00"},
        {"2024-01-02 10:00:00+0100", "2024-01-02T09:00:00+00:00"},
        {"2024-01-02T10:00:00.5Z", "2024-01-02T10:00:00.500+00:00"},
        {"2024-01-02T10:00:00.000001Z", "2024-01-02T10:00:00.000001+00:00"},
        {"2024-01-02T10:00:00.1234567891Z", "2024-01-02T10:00:00.123456789+00:00"},
        {"2024-01-02T10:00:00.000Z", "2024-01-02T10:00:00+00:00"},
        {"2024-01-02T10:00Z", "2024-01-02T10:00:00+00:00"},
        {"2024-01-02T10:00:00", "2024-01-02T10:00:00+00:00"},
        {"2024-01-02", "2024-01-02T00:00:00+00:00"},
        {"0000-01-01T00:30:00+01:00", std::nullopt},  // before year 0 in UTC
        {"9999-12-31T23:59:59-01:00", std::nullopt},  // after year 9999 in UTC
        {"2024-13-02T10:00:00Z", std::nullopt},
        {"2024-01-02T10:00:00+25:00", std::nullopt},
        {"2024-01-02T10:00:00Zjunk", std::nullopt},
        {"Tue, 02 Jan 2024 10:00:00 -0500", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_rfc3339_date(c.text), c.stored) << c.text;
}

TEST(FeedValues, Durations) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    } cases[] = {
        {"3600", 3'600'000},
        {"1:00:00", 3'600'000},
        {"45:30", 2'730'000},
        {"1:02:03", 3'723'000},
        {"62:30", 3'750'000},
        {"1.5", 1'500},
        {"0.0005", 0},
        {"1e3", 1'000'000},
        {"+90", 90'000},
        {"00:01.25", 1'250},
        // Seconds are read as doubles; these values are exact in binary.
        {"9007199254740", 9'007'199'254'740'000},
        {"9223372036854776", kMax},
        {"9223372036854778", std::nullopt},
        {"1:2:3:4", std::nullopt},
        {"-5", std::nullopt},
        {"1:-5", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"1::2", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"1 h", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_duration_ms(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace quillora::feed
