#pragma once

// Whole-file reads and durable replacement of files: a replacement is written to a temporary file
// beside its target, forced to stable storage, renamed over the target, and the directory entry
// is forced to disk too, so that a crash leaves either the old file or the new one.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "quillora/base/result.hpp"

namespace quillora::base {

// An operating-system error as an Error holding its text.
Error io_error(std::error_code code);
// The current errno as an Error.
Error last_io_error();

// The whole content of a file, as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes `bytes` to `path`, created with `mode` (less the file-creation mask) or truncated, forces
// them to stable storage and closes the file.
Status write_file_synced(const std::filesystem::path& path, std::string_view bytes,
                         unsigned mode = 0666);

// Renames `from` over `to`, then forces the directory holding `to` to disk.
Status rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quillora::base
