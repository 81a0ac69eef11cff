#pragma once

// The records operations carry as in-memory JSON values, whose text equals the text writers'
// output; parsing and writing values is base's.

#include "quillora/base/json_value.hpp"
#include "quillora/sync/json_reader.hpp"

namespace quillora::sync::json {

// The records operations carry, as values whose members are inserted in declaration order.
base::json::Value to_json_value(const Dot& dot);
base::json::Value to_json_value(const EpisodeKey& episode);
base::json::Value to_json_value(const Position& position);
base::json::Value to_json_value(const VersionVector& vector);
base::json::Value to_json_value(const ShowSetting& setting);

}  // namespace quillora::sync::json
