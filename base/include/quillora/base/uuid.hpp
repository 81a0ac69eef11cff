#pragma once

#include <string>

namespace quillora::base {

// A random UUID version 4 in lower-case hyphenated form (36 characters), from the system random
// source. A failing random source is a broken invariant: the process stops with
// "could not retrieve random bytes for uuid: {}".
std::string new_uuid_v4();

}  // namespace quillora::base
