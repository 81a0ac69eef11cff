#pragma once

// Whole JSON documents from outside or from the database, read into nlohmann values with the
// limits our readers need: at most 128 levels of nesting, and optionally no key twice in one
// object. Errors are values, never exceptions.

#include <nlohmann/json.hpp>
#include <string_view>

#include "quillora/base/result.hpp"

namespace quillora::core::json {

enum class DuplicateKeys { Allowed, Refused };

// The value of `text`; a syntax error, a document nested deeper than 128 levels ("recursion limit
// exceeded") or, when refused, a repeated key ("duplicate field `{}`") fails.
base::Result<nlohmann::json> parse_value(std::string_view text,
                                         DuplicateKeys duplicates = DuplicateKeys::Allowed);

// The member `key` of an object, or nullptr.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);

// A number, or a string that, trimmed, reads as a decimal number.
std::optional<double> number_or_numeric_text(const nlohmann::json& value);

// `seconds` in whole milliseconds, halves away from zero; none when it is not finite, negative,
// or too large for a 64-bit count.
std::optional<std::int64_t> seconds_to_ms(double seconds);

}  // namespace quillora::core::json
