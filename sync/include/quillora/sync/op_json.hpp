#pragma once

// The JSON form of an operation: the envelope's seven keys, then the kind as an object whose first
// key "type" names the variant. Stored in the operation log and exchanged with the sync server.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/base/result.hpp"
#include "quillora/sync/json_reader.hpp"
#include "quillora/sync/op.hpp"

namespace quillora::sync {

// Appends the compact text of an operation.
void write_op_json(const Op& op, std::string& out);
std::string op_to_json(const Op& op);

// Reads one operation from a whole text; only white space may follow it. Errors carry the line and
// column.
base::Result<Op> read_op_json(std::string_view text);

// The operations pulled from the sync server.
struct PulledOps {
    std::vector<Op> ops;      // the elements that read as operations, in their order
    std::size_t skipped = 0;  // elements that did not read as an operation and were left out
};

// Reads one operation from a parsed value, such as one element of the "ops" array of an answer.
base::Result<Op> read_op_from_value(const base::json::Value& element);

// Reads the elements of a parsed "ops" array. An element that does not read as an operation is
// skipped; how many were is reported so that a sync pass does not count them as received.
PulledOps read_op_value(std::span<const base::json::Value> elements);

// The operation as an in-memory value whose text equals op_to_json's.
base::json::Value op_to_value(const Op& op);

}  // namespace quillora::sync
