#pragma once

// File operations of the download code that must reach stable storage.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "quillora/base/result.hpp"

namespace quillora::core::downloads {

// An operating-system error as an Error holding its text.
base::Error io_error(std::error_code code);
// The current errno as an Error.
base::Error last_io_error();

// Forces an open file's data to stable storage, retrying when a signal interrupts.
base::Status sync_fd(int fd);

// Writes `bytes` to `path`, created (0666 less the file-creation mask) or truncated, forces them
// to stable storage and closes the file.
base::Status write_file_synced(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` over `to`, then forces the directory holding `to` to disk.
base::Status rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quillora::core::downloads
