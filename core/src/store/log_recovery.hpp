#pragma once

#include <filesystem>

#include "quillora/base/result.hpp"

namespace quillora::core {

// Gives a database file of 0 bytes, whose write-ahead log holds committed changes, the newest
// committed image of its first page from that log, so that opening it reads the log instead of
// deleting it. When no commit of the log has the first page, the file and its log are moved
// aside together and the open is refused, saying where they are. Nothing is done to any other
// file.
base::Status recover_log_of_empty_file(const std::filesystem::path& database);

}  // namespace quillora::core
