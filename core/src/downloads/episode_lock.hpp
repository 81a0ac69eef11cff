#pragma once

// The lock file of one episode's download: an exclusive advisory lock, taken without waiting, that
// keeps two transfers of the same episode apart across threads, processes and libraries sharing a
// media directory. Held while the object lives; the file is removed as the lock is released, so
// that no empty lock file stays beside the media files.

#include <filesystem>

#include "quillora/base/result.hpp"

namespace quillora::core::downloads {

class EpisodeLock {
  public:
    // Opens (creating) the lock file and locks it; "this episode is already being downloaded"
    // over the lock call's error when another holder has it.
    static base::Result<EpisodeLock> acquire(const std::filesystem::path& lock_path);

    EpisodeLock(EpisodeLock&& other) noexcept;
    EpisodeLock& operator=(EpisodeLock&&) = delete;
    EpisodeLock(const EpisodeLock&) = delete;
    EpisodeLock& operator=(const EpisodeLock&) = delete;
    // Removes the lock file, then releases the lock.
    ~EpisodeLock();

  private:
    EpisodeLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace quillora::core::downloads
