#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace quillora::core::artwork {

// Whether the metadata of `path`, read through symbolic links, says "regular file".
inline bool names_regular_file(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace quillora::core::artwork
