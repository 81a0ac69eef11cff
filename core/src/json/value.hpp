#pragma once

// Picking values out of JSON documents parsed whole (base::json::parse_json).

#include <cstdint>
#include <optional>
#include <string_view>

#include "quillora/base/json_value.hpp"

namespace quillora::core::json {

using base::json::DuplicateKeys;
using base::json::parse_json;
using Json = base::json::Value;

// The member `key` of an object, or nullptr.
const Json* member(const Json& object, std::string_view key);

// A number, or a string that, trimmed, reads as a decimal number.
std::optional<double> number_or_numeric_text(const Json& value);

// `seconds` in whole milliseconds, halves away from zero; none when it is not finite, negative,
// or too large for a 64-bit count.
std::optional<std::int64_t> seconds_to_ms(double seconds);

}  // namespace quillora::core::json
