#include "quillora/base/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quillora::base {
namespace {

// Runs a system call again while a signal interrupts it.
template <typename Call>
auto retry_interrupted(Call call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

// Closes `fd`, keeping the first error of the caller when there is one.
Status close_fd(int fd, Status status) {
    if (::close(fd) != 0 && status) return last_io_error();
    return status;
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written =
            retry_interrupted([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (written < 0) return last_io_error();
        if (written == 0) return Error("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return Ok{};
}

}  // namespace

Error io_error(std::error_code code) {
    return Error(code.message());
}

Error last_io_error() {
    return io_error({errno, std::system_category()});
}

Result<std::string> read_file(const std::filesystem::path& path) {
    const int fd = retry_interrupted([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return last_io_error();
    std::string content;
    char buffer[65536];
    while (true) {
        const ssize_t got = retry_interrupted([&] { return ::read(fd, buffer, sizeof buffer); });
        if (got < 0) {
            Error error = last_io_error();
            ::close(fd);
            return error;
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    QUILLORA_CHECK(close_fd(fd, Ok{}));
    return content;
}

Status write_file_synced(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    const int fd = retry_interrupted([&] {
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                      static_cast<mode_t>(mode));
    });
    if (fd < 0) return last_io_error();
    Status status = write_all(fd, bytes);
    if (status && retry_interrupted([&] { return ::fsync(fd); }) != 0) status = last_io_error();
    return close_fd(fd, std::move(status));
}

Status rename_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_io_error();
    std::filesystem::path directory = to.parent_path();
    if (directory.empty()) directory = ".";
    const int fd = retry_interrupted(
        [&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return last_io_error();
    Status status;
    if (retry_interrupted([&] { return ::fsync(fd); }) != 0) status = last_io_error();
    return close_fd(fd, std::move(status));
}

}  // namespace quillora::base
