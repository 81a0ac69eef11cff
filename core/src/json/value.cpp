#include "json/value.hpp"

#include <charconv>
#include <cmath>

#include "quillora/base/unicode.hpp"

namespace quillora::core::json {

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<double> number_or_numeric_text(const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return std::nullopt;
    std::string_view text = base::trim_white_space(value.get_ref<const std::string&>());
    // A leading "+" is accepted as decimal number texts allow it; a sign after it is not.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

std::optional<std::int64_t> seconds_to_ms(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
    const double ms = std::round(seconds * 1000.0);
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (!(ms < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(ms);
}

}  // namespace quillora::core::json
