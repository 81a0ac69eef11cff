#include "quillora/base/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "quillora/base/uuid.hpp"

namespace quillora::base {

namespace {

Error errno_error(std::string_view action, const std::filesystem::path& path) {
    return Error::format("{} {}: {}", action, path.string(), std::system_category().message(errno));
}

// Closes a descriptor once, whichever way the function that opened it ends.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, reporting the error that a deferred write may surface only here.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

Status write_all(int fd, std::string_view contents, const std::filesystem::path& path) {
    while (!contents.empty()) {
        const ssize_t written = ::write(fd, contents.data(), contents.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno_error("write", path);
        }
        contents.remove_prefix(static_cast<std::size_t>(written));
    }
    return Ok{};
}

Status write_and_sync(const std::filesystem::path& temp, int fd, std::string_view contents) {
    Descriptor file(fd);
    QUILLORA_CHECK(write_all(file.get(), contents, temp));
    if (::fsync(file.get()) != 0) return errno_error("flush", temp);
    if (!file.close()) return errno_error("close", temp);
    return Ok{};
}

// Flushes the directory entry of a rename; file systems that cannot sync a directory are fine.
void sync_directory(const std::filesystem::path& directory) {
    Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

Status replace_file(const std::filesystem::path& target, std::string_view contents) {
    std::filesystem::path directory = target.parent_path();
    if (directory.empty()) directory = ".";
    const std::string name = target.filename().string();

    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
        temp = directory / ("." + name + "." + new_uuid_v4().substr(0, 8) + ".tmp");
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return errno_error("create", temp);

    Status written = write_and_sync(temp, fd, contents);
    if (written && ::rename(temp.c_str(), target.c_str()) != 0) {
        written = errno_error("replace", target);
    }
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }
    sync_directory(directory);
    return Ok{};
}

}  // namespace quillora::base
