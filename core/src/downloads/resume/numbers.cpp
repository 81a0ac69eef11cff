/*
 * Reads the numbers of headers strictly: apart from one leading plus, a single non-digit refuses
 * the whole text, blanks included.
 */
#include "downloads/resume/numbers.hpp"

#include "quillora/base/ascii.hpp"

namespace quillora::core::downloads {

base::Result<std::uint64_t> parse_decimal_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return base::Error("cannot parse a number from an empty text");
    std::uint64_t value = 0;
    for (char c : text) {
        if (!base::is_ascii_digit(c)) return base::Error("invalid digit found in number");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, because unsigned arithmetic wraps silently: for digit
        // 5 the largest value let through is 1844674407370955161.
        if (value > (UINT64_MAX - digit) / 10) {
            return base::Error("number too large to fit in 64 bits");
        }
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace quillora::core::downloads
