#pragma once

// Small file helpers of the theme files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quillora/base/result.hpp"

namespace quillora::desktop::detail {

// The whole content of a file, or nothing when it cannot be opened or read or holds more than
// `max_size` bytes.
std::optional<std::string> read_file_capped(const std::filesystem::path& path,
                                            std::uintmax_t max_size);

// Replaces the file at `path` with `content`: written beside it under a temporary name, flushed to
// disk and renamed over it, so that a reader never sees half a file.
base::Status replace_file(const std::filesystem::path& path, std::string_view content);

}  // namespace quillora::desktop::detail
