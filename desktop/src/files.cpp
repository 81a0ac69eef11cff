/*
 * Loads a file into memory under a size limit, and swaps in new content by way of a temporary file
 * whose removal after a failure is handled here.
 */
#include "files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "quillora/base/files.hpp"

namespace quillora::desktop::detail {

namespace {

// Closes the descriptor on every return path; a copy would close the same number twice.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

std::optional<std::string> read_file_capped(const std::filesystem::path& path,
                                            std::uintmax_t max_size) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string content;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal came before any byte was read, so the same read is tried again.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return content;
        // Checked before appending: with a cap of 10, 8 bytes held and 3 more read give nothing,
        // while exactly 10 pass.
        if (content.size() + static_cast<std::size_t>(n) > max_size) return std::nullopt;
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

base::Status replace_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::path temporary = path;
    temporary += ".tmp-" + std::to_string(::getpid());
    base::Status written = base::write_file_synced(temporary, content, 0644);
    if (written) written = base::rename_synced(temporary, path);
    // Whichever step failed, the first error is the one returned; the result of this removal is
    // ignored.
    if (!written) ::unlink(temporary.c_str());
    return std::move(written).context(fmt::format("replace {}", path.string()));
}

}  // namespace quillora::desktop::detail
