#pragma once

// The per-library process lock: an exclusive advisory lock on "<database>.lock", taken without
// waiting, so that two processes never play audio or sync as the same device. The holder writes
// its label and process id to "<database>.lock.owner", which a refused process reads to say who
// holds the library. Holding a LibraryLock holds the lock; dropping it releases it. Neither file
// is deleted.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "quillora/base/result.hpp"

namespace quillora::core {

// The failures of LibraryLock::acquire.
struct LibraryLockError {
    enum class Kind {
        // Another open file holds the lock: `path` is the database path the caller passed,
        // `holder` the owner file's trimmed text when it names one whose process has the lock
        // file open.
        AlreadyLocked,
        // This very process holds the lock through another LibraryLock (a refresh or a sync of
        // the library, or the window itself): busy for a moment, not open elsewhere. `path` is
        // the database path the caller passed.
        Busy,
        // Creating the directory, opening the lock file or the lock call failed: `path` is the
        // lock file, `source` the operating system's error.
        Io,
    };

    Kind kind;
    std::filesystem::path path;
    std::optional<std::string> holder;
    std::error_code source;

    static LibraryLockError already_locked(std::filesystem::path database,
                                           std::optional<std::string> holder);
    static LibraryLockError busy(std::filesystem::path database);
    static LibraryLockError io(std::filesystem::path lock_file, std::error_code source);

    // The message shown to the user.
    std::string to_string() const;
    // The variant name and its two fields, for start-up errors.
    std::string debug_string() const;
    // As a general error carrying the display text.
    base::Error to_error() const;
};

class LibraryLock {
  public:
    // Owner label of the desktop application.
    static constexpr std::string_view kDesktopOwner = "quillora-desktop";

    // Takes the lock of the library whose database is `database`, creating missing directories
    // and the lock file. Never waits: a lock held by another process is AlreadyLocked, one that
    // this process holds already is Busy.
    static base::Result<LibraryLock, LibraryLockError> acquire(
        const std::filesystem::path& database, std::string_view owner_label);

    LibraryLock(LibraryLock&& other) noexcept;
    LibraryLock& operator=(LibraryLock&& other) noexcept;
    LibraryLock(const LibraryLock&) = delete;
    LibraryLock& operator=(const LibraryLock&) = delete;
    ~LibraryLock();

    const std::filesystem::path& path() const { return lock_file_; }

  private:
    LibraryLock(std::filesystem::path lock_file, int fd)
        : lock_file_(std::move(lock_file)), fd_(fd) {}

    std::filesystem::path lock_file_;
    int fd_ = -1;
};

}  // namespace quillora::core
