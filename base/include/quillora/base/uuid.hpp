#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quillora::base {

// A random UUID version 4 in lower-case hyphenated form (36 characters), from the system random
// source. A failing random source is a broken invariant: the process stops with
// "could not retrieve random bytes for uuid: {}".
std::string new_uuid_v4();

// `count` such UUIDs from one read of the random source, for writers that need many at once.
std::vector<std::string> new_uuids_v4(std::size_t count);

}  // namespace quillora::base
