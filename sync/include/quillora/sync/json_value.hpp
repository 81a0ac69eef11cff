#pragma once

// The records operations carry as in-memory JSON values, whose text equals the text writers'
// output; parsing and writing values is base's.

#include "quillora/base/json_value.hpp"
#include "quillora/sync/json_reader.hpp"

namespace quillora::sync::json {

// The records operations carry, as values whose members are inserted in declaration order.
Value to_json_value(const Dot& dot);
Value to_json_value(const EpisodeKey& episode);
Value to_json_value(const Position& position);
Value to_json_value(const VersionVector& vector);
Value to_json_value(const ShowSetting& setting);

}  // namespace quillora::sync::json
