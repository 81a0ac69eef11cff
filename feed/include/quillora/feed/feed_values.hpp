#pragma once

// Readers of the dates and durations that feed items publish. They are lenient where podcast
// hosts commonly are (obsolete zone names, a missing weekday, two-digit years) and give no value
// at all where the text cannot be read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::feed {

// An RFC 2822 date-time ("Tue, 02 Jan 2024 10:00:00 -0500") as the stored publication instant:
// UTC in RFC 3339 form with the offset "+00:00" and fractional seconds only when not zero
// ("2024-01-02T15:00:00+00:00"). That form sorts chronologically as text.
std::optional<std::string> parse_rfc2822_date(std::string_view text);

// An RFC 3339 date-time ("2024-01-02T10:00:00.5-05:00") in the same stored form.
std::optional<std::string> parse_rfc3339_date(std::string_view text);

// A published duration in milliseconds: seconds ("90", "1.5") or colon-separated base-60 parts
// ("45:30", "1:02:03"), at most three parts, none negative.
std::optional<std::int64_t> parse_duration_ms(std::string_view text);

}  // namespace quillora::feed
