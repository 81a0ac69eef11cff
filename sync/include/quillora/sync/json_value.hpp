#pragma once

// In-memory JSON values of the sync model: parsing a server answer whole, building request bodies
// whose text equals the text writers' output, and writing a value as compact text.

#include <string>
#include <string_view>

#include "quillora/base/result.hpp"
#include "quillora/sync/json_reader.hpp"

namespace quillora::sync::json {

// Parses strict JSON text whole. Of two equal keys in one object the later value counts; nesting
// deeper than the allowance of 128 is refused. Errors carry their line and column.
base::Result<Value> parse_json(std::string_view text);

// Appends the compact text of a value by the writing rules of the model: members in insertion
// order, texts and numbers as the text writers write them (a non-finite number as null).
void write_json_value(std::string& out, const Value& value);
std::string json_value_text(const Value& value);

// The records operations carry, as values whose members are inserted in declaration order.
Value to_json_value(const Dot& dot);
Value to_json_value(const EpisodeKey& episode);
Value to_json_value(const Position& position);
Value to_json_value(const VersionVector& vector);
Value to_json_value(const ShowSetting& setting);

}  // namespace quillora::sync::json
