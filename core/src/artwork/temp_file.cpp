/*
 * Implements a guard for a file that is created, written and synced, then renamed, in that order.
 * Two members record what the destructor still owes: fd_ is -1 once the descriptor is closed, and
 * placed_ is true once there is nothing left to delete.
 */
#include "temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "quillora/base/files.hpp"

namespace quillora::core::artwork {

base::Result<TempFile> TempFile::create(const std::filesystem::path& directory) {
    std::string name = (directory / ".tmpXXXXXX").native();
    // Replaces the six X in the buffer of `name` itself, so the path is built from it only
    // afterwards.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return base::last_io_error();
    return TempFile(std::filesystem::path(std::move(name)), fd);
}

// The source is left with fd_ -1 and placed_ true, so its destructor neither closes nor deletes
// the file.
TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      placed_(std::exchange(other.placed_, true)) {}

TempFile::~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!placed_) (void)::unlink(path_.c_str());
}

base::Status TempFile::write_synced(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return base::last_io_error();
        if (written == 0) return base::Error("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(fd_) != 0) return base::last_io_error();
    // Cleared before closing: even if close fails, the destructor must not close the same number
    // again, as it may by then belong to another file.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return base::last_io_error();
    return base::Ok{};
}

base::Status TempFile::rename_to(const std::filesystem::path& target) {
    QUILLORA_CHECK(base::rename_synced(path_, target));
    placed_ = true;
    return base::Ok{};
}

}  // namespace quillora::core::artwork
