#include "downloads/episode_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <utility>

#include "quillora/base/files.hpp"

namespace quillora::core::downloads {

base::Result<EpisodeLock> EpisodeLock::acquire(const std::filesystem::path& lock_path) {
    // Close-on-exec, so that no child process keeps the lock alive.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return base::last_io_error().context("open " + lock_path.string());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        base::Error cause = base::last_io_error();
        ::close(fd);
        return std::move(cause).context("this episode is already being downloaded");
    }
    return EpisodeLock(fd);
}

EpisodeLock::EpisodeLock(EpisodeLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

EpisodeLock::~EpisodeLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace quillora::core::downloads
