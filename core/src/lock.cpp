#include "quillora/core/lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <utility>

#include "quillora/base/files.hpp"
#include "quillora/base/never_destroyed.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;

std::string trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(kSpace);
    return std::string(text.substr(first, last - first + 1));
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    return fs::path(path.native() + std::string(suffix));
}

// A holder's label and process id take a line.
constexpr std::size_t kMaxOwnerFileBytes = 4096;

// The process id at the end of an owner text, "{label} (pid {id})".
std::optional<pid_t> pid_named_in(std::string_view holder) {
    constexpr std::string_view kPid = " (pid ";
    const std::size_t start = holder.rfind(kPid);
    if (start == std::string_view::npos || !holder.ends_with(')')) return std::nullopt;
    const std::string_view digits =
        holder.substr(start + kPid.size(), holder.size() - start - kPid.size() - 1);
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

// Whether process `pid` runs and, where its open files can be listed, has the lock file (`lock`)
// open. The owner file outlives its writer: a holder killed while a process it started kept the
// lock, or a holder that could not write its own name, leaves the name of a process that holds
// nothing.
bool holds_lock_file(pid_t pid, const struct stat& lock, int refused_fd) {
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    const std::string fd_dir = fmt::format("/proc/{}/fd", pid);
    DIR* dir = ::opendir(fd_dir.c_str());
    // Another user's process: running is all that can be told.
    if (dir == nullptr) return errno != ENOENT;
    // This process's own refused descriptor is not a hold on the lock.
    const std::string own_refused = pid == ::getpid() ? std::to_string(refused_fd) : std::string();
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name == own_refused) continue;
        struct stat opened {};
        if (::fstatat(::dirfd(dir), entry->d_name, &opened, 0) == 0 &&
            opened.st_dev == lock.st_dev && opened.st_ino == lock.st_ino) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// The owner file's trimmed text when it names the live holder of the lock; a missing,
// unreadable, oversized or blank file, or one naming a process that does not hold the lock file,
// names no holder.
std::optional<std::string> read_holder(const fs::path& owner_file, int lock_fd) {
    const auto text = base::read_file(owner_file, kMaxOwnerFileBytes);
    if (!text) return std::nullopt;
    std::string holder = trim(*text);
    if (holder.empty()) return std::nullopt;
    struct stat lock {};
    if (const auto pid = pid_named_in(holder);
        pid && ::fstat(lock_fd, &lock) == 0 && !holds_lock_file(*pid, lock, lock_fd)) {
        return std::nullopt;
    }
    return holder;
}

// Best effort: a holder that cannot say who it is still holds the lock. Replaced rather than
// rewritten, so that a link planted at the owner file's place is never written through.
void write_holder(const fs::path& owner_file, std::string_view owner_label) {
    (void)base::replace_file(owner_file, fmt::format("{} (pid {})\n", owner_label, ::getpid()));
}

std::error_code last_os_error() {
    return {errno, std::system_category()};
}

// The lock files this process holds, by device and inode, so that a refusal can tell a lock held
// here (a refresh or a sync of this window) from one held by another process.
using FileId = std::pair<dev_t, ino_t>;

struct HeldLocks {
    mutable std::mutex mutex;
    mutable std::multiset<FileId> files;
};

const HeldLocks& held_locks();

// A child process starts holding nothing of its own: the descriptors it inherits are its
// parent's holds.
void before_fork() {
    held_locks().mutex.lock();
}
void after_fork_in_parent() {
    held_locks().mutex.unlock();
}
void after_fork_in_child() {
    held_locks().files.clear();
    held_locks().mutex.unlock();
}

// Workers release their locks while the process exits, too.
const HeldLocks& held_locks() {
    static const base::NeverDestroyed<HeldLocks> held;
    static const bool watched =
        ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    (void)watched;
    return *held;
}

std::optional<FileId> file_id(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return FileId{info.st_dev, info.st_ino};
}

void note_held(int fd) {
    if (const auto id = file_id(fd)) {
        const HeldLocks& held = held_locks();
        std::lock_guard lock(held.mutex);
        held.files.insert(*id);
    }
}

void note_released(int fd) {
    if (const auto id = file_id(fd)) {
        const HeldLocks& held = held_locks();
        std::lock_guard lock(held.mutex);
        if (const auto found = held.files.find(*id); found != held.files.end()) {
            held.files.erase(found);
        }
    }
}

bool held_here(int fd) {
    const auto id = file_id(fd);
    if (!id) return false;
    const HeldLocks& held = held_locks();
    std::lock_guard lock(held.mutex);
    return held.files.contains(*id);
}

void release(int fd) {
    if (fd < 0) return;
    note_released(fd);
    ::close(fd);
}

}  // namespace

LibraryLockError LibraryLockError::already_locked(fs::path database,
                                                  std::optional<std::string> holder) {
    return {Kind::AlreadyLocked, std::move(database), std::move(holder), {}};
}

LibraryLockError LibraryLockError::busy(fs::path database) {
    return {Kind::Busy, std::move(database), std::nullopt, {}};
}

LibraryLockError LibraryLockError::io(fs::path lock_file, std::error_code source) {
    return {Kind::Io, std::move(lock_file), std::nullopt, source};
}

std::string LibraryLockError::to_string() const {
    if (kind == Kind::Io) {
        return fmt::format("Could not lock library \"{}\": {}", path.string(), source.message());
    }
    if (kind == Kind::Busy) {
        return fmt::format(
            "Library \"{}\" is busy for a moment: this window is refreshing or syncing it. Try "
            "again in a moment.",
            path.string());
    }
    if (holder && !holder->empty()) {
        return fmt::format(
            "Library \"{}\" is already open in {}. Close it first so both apps do not play audio "
            "or sync as the same device.",
            path.string(), *holder);
    }
    return fmt::format(
        "Library \"{}\" is already open in another Quillora process. Close it first so both apps "
        "do not play audio or sync as the same device.",
        path.string());
}

std::string LibraryLockError::debug_string() const {
    if (kind == Kind::Io) {
        return fmt::format("Io {{ path: {:?}, source: {:?} }}", path.string(), source.message());
    }
    if (kind == Kind::Busy) return fmt::format("Busy {{ path: {:?} }}", path.string());
    return fmt::format("AlreadyLocked {{ path: {:?}, holder: {} }}", path.string(),
                       holder ? fmt::format("{:?}", *holder) : std::string("none"));
}

base::Error LibraryLockError::to_error() const {
    return base::Error(to_string());
}

base::Result<LibraryLock, LibraryLockError> LibraryLock::acquire(const fs::path& database,
                                                                 std::string_view owner_label) {
    const fs::path lock_file = with_suffix(database, ".lock");
    const fs::path parent = lock_file.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) return LibraryLockError::io(lock_file, error);
    }

    // Close-on-exec, so that a child process never inherits (and keeps alive) the lock.
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return LibraryLockError::io(lock_file, last_os_error());

    int result = 0;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        write_holder(with_suffix(database, ".lock.owner"), owner_label);
        note_held(fd);
        return LibraryLock(lock_file, fd);
    }
    const std::error_code error = last_os_error();
    if (error.value() == EWOULDBLOCK) {
        // Held here: this process's own name is never given as the holder that stands in the way.
        if (held_here(fd)) {
            ::close(fd);
            return LibraryLockError::busy(database);
        }
        auto holder = read_holder(with_suffix(database, ".lock.owner"), fd);
        ::close(fd);
        return LibraryLockError::already_locked(database, std::move(holder));
    }
    ::close(fd);
    return LibraryLockError::io(lock_file, error);
}

LibraryLock::LibraryLock(LibraryLock&& other) noexcept
    : lock_file_(std::move(other.lock_file_)), fd_(std::exchange(other.fd_, -1)) {}

LibraryLock& LibraryLock::operator=(LibraryLock&& other) noexcept {
    if (this != &other) {
        release(fd_);
        lock_file_ = std::move(other.lock_file_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

LibraryLock::~LibraryLock() {
    release(fd_);
}

}  // namespace quillora::core
