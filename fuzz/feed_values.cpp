// Dates and durations of feeds. A date reads in the stored form, which reads as itself.

#include "quillora/feed/feed_values.hpp"

#include "support.hpp"

namespace feed = quillora::feed;
using quillora::fuzz::require;

namespace {

void check_stored_form(const std::optional<std::string>& date) {
    if (!date) return;
    auto again = feed::parse_rfc3339_date(*date);
    require(again.has_value(), "a stored date reads as RFC 3339", *date);
    require(*again == *date, "a stored date reads as itself", *again, *date);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = quillora::fuzz::text_of(data, size);
    check_stored_form(feed::parse_rfc2822_date(text));
    check_stored_form(feed::parse_rfc3339_date(text));
    if (auto duration = feed::parse_duration_ms(text)) {
        require(*duration >= 0, "a duration is never negative");
    }
    return 0;
}
