#pragma once

// A temporary file created exclusively beside its target under a random ".tmpXXXXXX" name,
// written and forced to stable storage, then renamed into place. Until the rename succeeds the
// file is deleted when the guard goes away.

#include <filesystem>
#include <string_view>

#include "quillora/base/result.hpp"

namespace quillora::core::artwork {

class TempFile {
  public:
    // Creates the file in `directory`.
    static base::Result<TempFile> create(const std::filesystem::path& directory);

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    const std::filesystem::path& path() const { return path_; }

    // Writes all of `bytes`, syncs them and closes the file.
    base::Status write_synced(std::string_view bytes);
    // Renames the file onto `target`, replacing it; afterwards the guard holds nothing.
    base::Status rename_to(const std::filesystem::path& target);

  private:
    TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

    std::filesystem::path path_;
    int fd_ = -1;
    bool placed_ = false;
};

}  // namespace quillora::core::artwork
