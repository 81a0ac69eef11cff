/*
 * Reads whole files under a size cap, replaces files without ever showing a half-written one under
 * the target's name, and sets up directories for their owner alone. A replacement goes through
 * PendingFile: create opens a temporary file beside the target, write fills it, and commit syncs
 * it, renames it over the target and syncs the directory. Until that rename the destructor removes
 * the temporary file, so an early return leaves the target as it was. Failed system calls become
 * errors through io_error, with errno taken before another call can change it.
 */
#include "quillora/base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "quillora/base/uuid.hpp"

namespace quillora::base {
namespace {

namespace fs = std::filesystem;

// Runs a system call again while a signal interrupts it.
template <typename Call>
auto retry_interrupted(Call call) {
    // The call's own type is kept, int or ssize_t, so that a byte count is not narrowed.
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

std::error_code last_error_code() {
    return {errno, std::system_category()};
}

// errno must still be that of the failed call, which is why callers build this error before they
// close a descriptor.
Error path_error(std::string_view action, const fs::path& path) {
    return io_error(last_error_code(), action, path);
}

// "64 KiB", "5 MiB" or "1000 bytes".
std::string size_text(std::size_t bytes) {
    // A unit is used only when it divides the size exactly: 1536 is more than 1 KiB but gives
    // "1536 bytes", so a cap is not rounded in a message.
    constexpr std::size_t kKiB = 1024;
    constexpr std::size_t kMiB = 1024 * kKiB;
    if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
    if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
    return fmt::format("{} bytes", bytes);
}

fs::path directory_of(const fs::path& path) {
    fs::path directory = path.parent_path();
    // A bare name such as "notes" has no parent part, and an empty path cannot be opened.
    if (directory.empty()) directory = ".";
    return directory;
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
        // last 6.
        const ssize_t written =
            retry_interrupted([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (written < 0) return last_io_error();
        // A zero count sets no errno to report, and trying again could loop forever.
        if (written == 0) return Error("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return Ok{};
}

// A rename changes the directory and not the file, so it is sure to survive a power cut only once
// the directory itself is synced.
Status sync_directory(const fs::path& directory) {
    const int fd = retry_interrupted(
        [&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return path_error("sync directory", directory);
    Status status;
    if (retry_interrupted([&] { return ::fsync(fd); }) != 0) {
        status = path_error("sync directory", directory);
    }
    ::close(fd);
    return status;
}

Status rename_path(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return Ok{};
    return io_error(last_error_code())
        .context(fmt::format("rename {} to {}", from.string(), to.string()));
}

constexpr std::string_view kPendingSuffix = ".tmp";
constexpr std::size_t kPendingTagSize = 8;
// Long names are cut so that the temporary name stays within the 255 bytes of a file name.
constexpr std::size_t kMaxPendingStem = 200;

}  // namespace

// The code stays attached to the reworded error, so is_disk_full still recognises it without
// looking at the text.
Error io_error(std::error_code code) {
    Error error = Error(code.message()).with_os_error(code);
    // In the words the library store uses for the same condition.
    if (is_disk_full(error)) return Error("the disk is full").with_os_error(code);
    return error;
}

Error last_io_error() {
    return io_error(last_error_code());
}

// A used-up quota counts as a full disk too. std::errc has no name for EDQUOT, so the raw value is
// compared, and only in the two categories where it is an errno.
bool is_disk_full(const Error& error) {
    const std::error_code& code = error.os_error();
    return code == std::errc::no_space_on_device || (code && code.value() == EDQUOT &&
                                                     (code.category() == std::system_category() ||
                                                      code.category() == std::generic_category()));
}

fs::path mount_point_of(const fs::path& path) {
    fs::path at = path.lexically_normal();
    struct stat info {};
    // The nearest part of the path that exists.
    while (::stat(at.c_str(), &info) != 0) {
        // Nothing is left to cut off, as with a relative path of which no part exists: the path
        // comes back as given.
        if (!at.has_relative_path()) return path;
        at = at.parent_path();
    }
    // Climbs while the parent is on the same device. With a mount at /data, /data/books moves up
    // to /data and stops there, because / has another st_dev.
    while (at.has_relative_path()) {
        const fs::path above = at.parent_path();
        struct stat above_info {};
        if (::stat(above.c_str(), &above_info) != 0 || above_info.st_dev != info.st_dev) break;
        at = above;
    }
    return at;
}

Error io_error(std::error_code code, std::string_view action, const fs::path& path) {
    return io_error(code).context(fmt::format("{} {}", action, path.string()));
}

Result<ReadableFile> ReadableFile::open(const fs::path& path, Links links) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. Both matter because the file type is
    // checked only after opening.
    const int flags =
        O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
    const int fd = retry_interrupted([&] { return ::open(path.c_str(), flags); });
    if (fd < 0) {
        // Saved first, because the lstat below may overwrite errno.
        const std::error_code code = last_error_code();
        struct stat info {};
        // ELOOP can also come from too many links earlier in the path, so lstat confirms that the
        // last part is itself a link.
        if (code.value() == ELOOP && ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            return Error("is a symbolic link, not a regular file")
                .context(fmt::format("open {}", path.string()));
        }
        return io_error(code, "open", path);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        Error error = path_error("open", path);
        ::close(fd);
        return error;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return Error("not a regular file").context(fmt::format("open {}", path.string()));
    }
    return ReadableFile(path, fd, static_cast<std::uint64_t>(info.st_size));
}

// The source is left with -1, so only one of the two objects closes the descriptor.
ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

ReadableFile::~ReadableFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Goes on from where the last read stopped, until `most` bytes are held or the file ends. A result
// shorter than `most` therefore means the end was reached.
Result<std::string> ReadableFile::read_up_to(std::size_t most) {
    std::string content;
    char buffer[65536];
    while (content.size() < most) {
        const std::size_t want = std::min(sizeof buffer, most - content.size());
        const ssize_t got = retry_interrupted([&] { return ::read(fd_, buffer, want); });
        if (got < 0) return path_error("read", path_);
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes, Links links) {
    QUILLORA_TRY(ReadableFile file, ReadableFile::open(path, links));
    const auto too_large = [&] {
        return Error::format("larger than {}", size_text(max_bytes))
            .context(fmt::format("read {}", path.string()));
    };
    // Refuses by the size at opening, before anything is read; a file of exactly max_bytes passes.
    if (file.size() > max_bytes) return too_large();
    // One byte more than allowed tells a file that grew past the cap from one that fits.
    QUILLORA_TRY(std::string content, file.read_up_to(max_bytes + 1));
    if (content.size() > max_bytes) return too_large();
    return content;
}

Result<std::optional<std::string>> read_file_if_present(const fs::path& path, std::size_t max_bytes,
                                                        Links links) {
    struct stat info {};
    // lstat does not follow a link, so a link to nothing counts as present and read_file reports
    // it. Failures other than ENOENT also fall through to read_file for their message.
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
        return std::optional<std::string>();
    }
    auto content = read_file(path, max_bytes, links);
    if (!content) return std::move(content).error();
    return std::optional<std::string>(std::move(content).value());
}

Status rename_synced(const fs::path& from, const fs::path& to) {
    QUILLORA_CHECK(rename_path(from, to));
    return sync_directory(directory_of(to));
}

Result<PendingFile> PendingFile::create(const fs::path& target, unsigned mode) {
    // The temporary file shares the target's directory because rename cannot cross file systems.
    const fs::path directory = directory_of(target);
    std::string stem = target.filename().string();
    // The longest name is then 1 + 200 + 1 + 8 + 4 = 214 bytes: dot, stem, dot, tag, suffix.
    if (stem.size() > kMaxPendingStem) stem.resize(kMaxPendingStem);
    for (int attempt = 0; attempt < 8; ++attempt) {
        fs::path path = directory / ("." + stem + "." + new_uuid_v4().substr(0, kPendingTagSize) +
                                     std::string(kPendingSuffix));
        // O_EXCL refuses a name that exists, so two writers cannot end up in one temporary file.
        const int fd = retry_interrupted([&] {
            return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
        });
        if (fd >= 0) return PendingFile(std::move(path), target, fd);
        // Only a taken name is worth another tag; a missing directory or a full disk would fail
        // the same way again.
        if (errno != EEXIST) break;
    }
    return path_error("create temporary file for", target);
}

// The source is marked as placed, or its destructor would unlink the file that the new object is
// still writing.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      fd_(std::exchange(other.fd_, -1)),
      placed_(std::exchange(other.placed_, true)) {}

PendingFile::~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    // Nothing to report to: the file is left over only when it cannot be removed either.
    if (!placed_) ::unlink(path_.c_str());
}

Status PendingFile::write(std::string_view bytes) {
    if (fd_ < 0) return Error("file already finished").context("write " + path_.string());
    return write_all(fd_, bytes).context(fmt::format("write {}", path_.string()));
}

Status PendingFile::finish() {
    if (fd_ < 0) return Ok{};
    // Taken out of the object first, so the destructor cannot close the same number again after it
    // may have been reused.
    const int fd = std::exchange(fd_, -1);
    Status status;
    if (retry_interrupted([&] { return ::fsync(fd); }) != 0) {
        status = path_error("sync", path_);
    }
    // The first failure is kept. close is not repeated after a signal, as the descriptor may
    // already be free and in use elsewhere.
    if (::close(fd) != 0 && status) status = path_error("close", path_);
    return status;
}

// The content is synced before the rename; the other way round, a crash could leave the target's
// name on incomplete data.
Status PendingFile::commit() {
    QUILLORA_CHECK(finish());
    QUILLORA_CHECK(rename_path(path_, target_));
    // Set before the directory sync: the temporary name is gone by now, so there is nothing to
    // unlink. An error from that sync means the target has already been replaced.
    placed_ = true;
    return sync_directory(directory_of(target_));
}

Status replace_file(const fs::path& target, std::string_view bytes, unsigned mode) {
    QUILLORA_TRY(PendingFile file, PendingFile::create(target, mode));
    QUILLORA_CHECK(file.write(bytes));
    return file.commit();
}

// Accepts the names that create builds. In ".notes.1a2b3c4d.tmp" the tail is 13 characters, so the
// tag with its dot, ".1a2b3c4d", starts at 19 - 13 = 6.
bool is_pending_file_name(std::string_view name) {
    const std::size_t tail = 1 + kPendingTagSize + kPendingSuffix.size();
    if (name.size() < 1 + tail || name.front() != '.' || !name.ends_with(kPendingSuffix)) {
        return false;
    }
    const std::string_view tag = name.substr(name.size() - tail, 1 + kPendingTagSize);
    if (tag.front() != '.') return false;
    for (const char c : tag.substr(1)) {
        // Lower case only, matching the first eight characters of new_uuid_v4.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

Status ensure_private_directory(const fs::path& directory) {
    const fs::path parent = directory.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        // Missing parents get the default mode; only the last directory is made private.
        fs::create_directories(parent, error);
        if (error) return io_error(error, "create directory", parent);
    }
    // An existing entry is accepted for now; the checks below decide whether it will do.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return path_error("create directory", directory);
    }
    // O_NOFOLLOW refuses a link in the last place, so the directory cannot be swapped for one
    // elsewhere.
    const int fd = retry_interrupted(
        [&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP) {
            return Error("not a directory of its own")
                .context(fmt::format("check directory {}", directory.string()));
        }
        return path_error("open directory", directory);
    }
    // Owner and mode are read and changed through the descriptor, so they concern the directory
    // opened even if the path is renamed meanwhile. Only group and other bits are dropped: 0755
    // becomes 0700 and 0550 becomes 0500.
    struct stat info {};
    Status status;
    if (::fstat(fd, &info) != 0) {
        status = path_error("check directory", directory);
    } else if (info.st_uid != ::geteuid()) {
        status = Error("owned by another user")
                     .context(fmt::format("check directory {}", directory.string()));
    } else if ((info.st_mode & 077) != 0 && ::fchmod(fd, info.st_mode & 0700) != 0) {
        status = path_error("restrict directory", directory);
    }
    ::close(fd);
    return status;
}

}  // namespace quillora::base
