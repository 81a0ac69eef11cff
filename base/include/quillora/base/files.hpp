#pragma once

// Replacing files so that no reader, and no crash, ever sees half of one.

#include <filesystem>
#include <string_view>

#include "quillora/base/result.hpp"

namespace quillora::base {

// Creates or replaces `target` with `contents`: writes a uniquely named temporary file in the
// same directory (created exclusively, so no existing file or link is followed), flushes it to
// disk, renames it over the target and flushes the directory. Readers see the old file or the
// whole new one. On failure the temporary file is removed and the target is left as it was.
Status replace_file(const std::filesystem::path& target, std::string_view contents);

}  // namespace quillora::base
