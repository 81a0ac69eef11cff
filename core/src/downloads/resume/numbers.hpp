#pragma once

#include <cstdint>
#include <string_view>

#include "quillora/base/result.hpp"

namespace quillora::core::downloads {

// An unsigned 64-bit decimal number, with an optional leading "+", as header values write them.
base::Result<std::uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace quillora::core::downloads
