#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "quillora/base/files.hpp"
#include "quillora/core/downloads/resume.hpp"

namespace quillora::core::downloads::resume {
namespace {

using base::Error;
using base::Result;
using base::Status;

// One buffer of this size carries the whole body, chunk by chunk. The transfer writes what
// arrives straight into it, so a fast body comes in large chunks: few copies and system calls.
constexpr std::size_t kChunkBytes = 1024 * 1024;
// The longest that received data waits in the buffer before it is written.
constexpr auto kLongestHeld = std::chrono::milliseconds(200);
// Written data is handed to the disk in steps of this size while the body still arrives.
constexpr std::uint64_t kWritebackStep = 8 * 1024 * 1024;

// The open part file; closed when it goes.
class PartFile {
  public:
    static Result<PartFile> open(const std::filesystem::path& path, bool append) {
        // A link planted at the part file's place is refused, never written through.
        const int flags =
            O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
        const int fd = ::open(path.c_str(), flags, 0666);
        if (fd < 0) return base::last_io_error().context("open " + path.string());
        return PartFile(path, fd);
    }
    PartFile(PartFile&& other) noexcept
        : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
    PartFile& operator=(PartFile&&) = delete;
    ~PartFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    Result<std::uint64_t> size() const {
        struct stat info {};
        if (::fstat(fd_, &info) != 0) return failure("examine");
        return static_cast<std::uint64_t>(info.st_size);
    }

    Status write_all(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t written = ::write(fd_, data, size);
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) return failure("write");
            if (written == 0) return Error("failed to write whole buffer");
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return {};
    }

    // Forces the data to stable storage.
    Status sync() {
        while (::fsync(fd_) != 0) {
            if (errno != EINTR) return failure("sync");
        }
        return {};
    }

    // Starts writing the given range to disk without waiting, so that the final flush of a long
    // body finds most of it written already. Only a hint: errors surface at the flush.
    void start_writeback(std::uint64_t from, std::uint64_t to) {
        (void)::sync_file_range(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from),
                                SYNC_FILE_RANGE_WRITE);
    }

    Status close() {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return failure("close");
        return {};
    }

  private:
    PartFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    // The current errno, naming the step and the file.
    Error failure(std::string_view step) const {
        return base::last_io_error().context(fmt::format("{} {}", step, path_.string()));
    }

    std::filesystem::path path_;
    int fd_ = -1;
};

// Copies the body into the part file; gives the byte count the part file reached. What arrives
// is gathered until the buffer is full and written in one call: a fast transfer hands over what
// each receive brought, often a few tens of kilobytes, and a write per piece costs the kernel's
// per-call work many times over. A slow one writes at least every kLongestHeld, so that the part
// file of a process that dies keeps nearly all that arrived. Progress follows every piece.
Result<std::uint64_t> copy_body(const BodyReader& body, PartFile& file, std::uint64_t offset,
                                std::optional<std::uint64_t> expected_total,
                                const ProgressCallback& progress) {
    const std::uint64_t limit =
        expected_total ? std::min(*expected_total, kMaxMediaBytes) : kMaxMediaBytes;
    auto buffer = std::make_unique_for_overwrite<char[]>(kChunkBytes);
    // Received so far, and of that what the part file holds; the rest waits in the buffer.
    std::uint64_t count = offset;
    std::uint64_t written = offset;
    std::uint64_t written_back = offset;
    auto last_write = std::chrono::steady_clock::now();
    const auto write_held = [&]() -> Status {
        QUILLORA_CHECK(file.write_all(buffer.get(), static_cast<std::size_t>(count - written)));
        written = count;
        last_write = std::chrono::steady_clock::now();
        if (written - written_back >= kWritebackStep) {
            file.start_writeback(written_back, written);
            written_back = written;
        }
        return {};
    };
    // A failure keeps what arrived before it in the part file, for a later resume.
    const auto fail = [&](Error error) -> Error {
        (void)write_held();
        return error;
    };
    while (true) {
        const auto held = static_cast<std::size_t>(count - written);
        auto read = body(buffer.get() + held, kChunkBytes - held);
        if (!read) return fail(std::move(read).error().context("read episode audio"));
        const std::size_t n = *read;
        if (n == 0) break;
        if (count > UINT64_MAX - n) return fail(Error("download size overflow"));
        if (count + n > limit) return fail(Error("audio exceeds declared size or 2 GiB limit"));
        count += n;
        if (held + n == kChunkBytes ||
            std::chrono::steady_clock::now() - last_write >= kLongestHeld) {
            QUILLORA_CHECK(write_held());
        }
        if (progress) progress(expected_total, count);
    }
    QUILLORA_CHECK(write_held());
    if (count == 0 || (expected_total && *expected_total != count)) {
        return Error::format("audio truncated ({} bytes retained)", count);
    }
    return count;
}

}  // namespace

Result<std::filesystem::path> append_body(const BodyReader& body, const PartialPaths& paths,
                                          std::uint64_t offset,
                                          std::optional<std::uint64_t> expected_total,
                                          const ProgressCallback& progress) {
    QUILLORA_TRY(PartFile file, PartFile::open(paths.part_path, offset > 0));
    QUILLORA_TRY(const std::uint64_t size, file.size());
    if (size != offset) return Error("partial download changed while opening");
    if (progress) progress(expected_total, offset);

    const auto copied = copy_body(body, file, offset, expected_total, progress);
    // Whatever the part file holds now is kept for a later resume, so it must be durable even when
    // the copy failed; a failed flush is the error that counts.
    QUILLORA_CHECK(file.sync());
    if (!copied) return copied.error();
    QUILLORA_CHECK(file.close());

    QUILLORA_CHECK(base::rename_synced(paths.part_path, paths.media_path));
    std::error_code ignored;
    std::filesystem::remove(paths.metadata_path, ignored);
    return paths.media_path;
}

}  // namespace quillora::core::downloads::resume
