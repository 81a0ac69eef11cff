#pragma once

// In-memory JSON values: parsing a whole text (a server answer, a fetched file) into a value, and
// writing a value as compact text.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "quillora/base/json_reader.hpp"
#include "quillora/base/result.hpp"

namespace quillora::base::json {

enum class DuplicateKeys { KeepLater, Refused };

// Parses strict JSON text whole, by the reader's rules: nesting deeper than the allowance of 128
// is refused, and errors carry their line and column. Of two equal keys in one object the later
// value counts, in the place of the first; or, when refused, the second one fails with
// "duplicate field `{}`".
Result<Value> parse_json(std::string_view text,
                         DuplicateKeys duplicates = DuplicateKeys::KeepLater);

// Appends the compact text of a value: members in insertion order, texts and numbers as the text
// writers write them (a non-finite number as null).
void write_json_value(std::string& out, const Value& value);
std::string json_value_text(const Value& value);

}  // namespace quillora::base::json
