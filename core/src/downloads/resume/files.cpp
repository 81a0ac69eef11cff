/*
 * Writes and renames files so that the result survives a crash, and reports failures as errors
 * holding the system's text. To replace a file durably, its data must be synced first, then
 * renamed into place, because the rename syncs the directory but not the file.
 */
#include "downloads/resume/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quillora::core::downloads {

base::Error io_error(std::error_code code) {
    return base::Error(code.message());
}

base::Error last_io_error() {
    return io_error({errno, std::system_category()});
}

base::Status sync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return last_io_error();
    }
    return {};
}

namespace {

base::Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return last_io_error();
        // Without this, a write that accepts nothing would loop forever.
        if (written == 0) return base::Error("write accepted no bytes");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

base::Status write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return last_io_error();
    base::Status status = write_all(fd, bytes);
    if (status) status = sync_fd(fd);
    // The descriptor is closed even after a failure, but the first error is the one kept.
    if (::close(fd) != 0 && status) status = last_io_error();
    return status;
}

base::Status rename_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::rename(from, to, error);
    if (error) return io_error(error);
    std::filesystem::path directory = to.parent_path();
    // A bare name such as "a.json" has no parent path; its directory is the current one.
    if (directory.empty()) directory = ".";
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_io_error();
    // A failure from here on leaves the rename done.
    base::Status status = sync_fd(fd);
    ::close(fd);
    return status;
}

}  // namespace quillora::core::downloads
