#pragma once

// The JSON form of the merged state, stored in the library database, and of the sync server's
// snapshot. The text is canonical: every map is written in the order of its keys, so equal states
// have byte-identical texts.

#include <cstdint>
#include <string>
#include <string_view>

#include "quillora/base/result.hpp"
#include "quillora/sync/json_reader.hpp"
#include "quillora/sync/state.hpp"

namespace quillora::sync {

// The sync server's whole state of a library; read, never written.
struct Snapshot {
    std::uint32_t schema_version = 0;
    std::uint64_t cursor = 0;  // the server's place in the operation stream the state includes
    State state;
};

std::string write_state_json(const State& state);
// Errors carry the line and column.
base::Result<State> read_state_json(std::string_view text);
// Reads the parsed answer of the snapshot request; any schema version that fits 32 bits reads.
base::Result<Snapshot> read_snapshot(const base::json::Value& value);

}  // namespace quillora::sync
