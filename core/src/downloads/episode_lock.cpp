#include "downloads/episode_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "quillora/base/files.hpp"

namespace quillora::core::downloads {
namespace {

// Whether the open file is still the one at `path`: a holder removes the file before it releases
// the lock, so a file locked after that is no longer the episode's lock file.
bool is_file_at(int fd, const std::filesystem::path& path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

base::Result<EpisodeLock> EpisodeLock::acquire(const std::filesystem::path& lock_path) {
    // Each round is lost only to a holder that removed its file meanwhile; a few are plenty.
    for (int round = 0; round < 16; ++round) {
        // Close-on-exec, so that no child process keeps the lock alive.
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return base::last_io_error().context("open " + lock_path.string());
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            base::Error cause = base::last_io_error();
            ::close(fd);
            return std::move(cause).context("this episode is already being downloaded");
        }
        if (is_file_at(fd, lock_path)) return EpisodeLock(lock_path, fd);
        // Its holder removed it between the opening and the locking: lock the new one.
        ::close(fd);
    }
    return base::Error("this episode is already being downloaded: its lock file keeps changing");
}

EpisodeLock::EpisodeLock(EpisodeLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

EpisodeLock::~EpisodeLock() {
    if (fd_ < 0) return;
    // A lock file that cannot be removed is only an empty file; the next holder takes it over.
    (void)::unlink(path_.c_str());
    ::close(fd_);
}

}  // namespace quillora::core::downloads
