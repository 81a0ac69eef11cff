#pragma once

#include <filesystem>

#include "quillora/base/result.hpp"

namespace quillora::core {

// Gives a database file of 0 bytes, whose write-ahead log holds committed changes, the newest
// committed image of its first page from that log, so that opening it reads the log instead of
// deleting it. That is done only when the log's commits hold every page of the database; when
// they do not (the log was begun after a checkpoint, so the file held the other pages), the file
// and its log are moved aside together, unchanged, and the open is refused, saying where they
// are. Nothing is done to any other file.
base::Status recover_log_of_empty_file(const std::filesystem::path& database);

}  // namespace quillora::core
