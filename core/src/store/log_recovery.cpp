// A database file of 0 bytes whose write-ahead log holds committed changes: SQLite reads such a
// file as a new, empty database and deletes the log, losing every change in it. This happens to
// a library whose file was cut back to nothing (a copy or a restore that took the file but not
// its content) while its log kept the last commits. When the log's commits hold every page of the
// library, the newest committed image of the first page is copied from the log into the file
// before SQLite sees it: the file is then a database in WAL mode, and SQLite's own recovery reads
// every committed page from the log. A log begun after a checkpoint holds only the pages changed
// since, the others having been in the file: then nothing is written, and both are kept aside.

#include "store/log_recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillora/base/files.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Ok;
using base::Result;
using base::Status;

constexpr std::size_t kLogHeaderBytes = 32;
constexpr std::size_t kFrameHeaderBytes = 24;

std::uint32_t big_endian(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// The running checksum of the log format over `bytes` (a multiple of 8), with 32-bit words in
// the byte order the log's magic number names.
void add_checksum(const unsigned char* bytes, std::size_t size, bool big, std::uint32_t& s0,
                  std::uint32_t& s1) {
    const auto word = [&](std::size_t at) {
        const unsigned char* w = bytes + at;
        return big ? big_endian(w)
                   : (std::uint32_t{w[3]} << 24) | (std::uint32_t{w[2]} << 16) |
                         (std::uint32_t{w[1]} << 8) | std::uint32_t{w[0]};
    };
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
        s0 += word(at) + s1;
        s1 += word(at + 4) + s0;
    }
}

bool read_at(int fd, unsigned char* buffer, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got =
            ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// What the committed frames of a log hold.
struct CommittedLog {
    bool has_commit = false;
    // The newest committed image of page 1; none when no commit has page 1 in it.
    std::optional<std::vector<unsigned char>> first_page;
    // Whether the committed frames hold every page of the database as of the last commit. A log
    // begun after a checkpoint holds only the pages changed since, the rest being in the file.
    bool every_page = false;
};

// The committed frames of the log open at `fd`; nothing committed when it is no log.
CommittedLog committed_frames(int fd) {
    std::array<unsigned char, kLogHeaderBytes> header{};
    if (!read_at(fd, header.data(), header.size(), 0)) return {};
    const std::uint32_t magic = big_endian(header.data());
    if (magic != 0x377f0682 && magic != 0x377f0683) return {};
    const bool big = (magic & 1) != 0;
    std::uint32_t page_size = big_endian(header.data() + 8);
    if (page_size == 1) page_size = 65536;
    if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) {
        return {};
    }
    std::uint32_t s0 = 0;
    std::uint32_t s1 = 0;
    add_checksum(header.data(), 24, big, s0, s1);
    if (s0 != big_endian(header.data() + 24) || s1 != big_endian(header.data() + 28)) {
        return {};
    }

    std::vector<unsigned char> frame(kFrameHeaderBytes + page_size);
    std::optional<std::vector<unsigned char>> newest;  // page 1 since the last commit
    CommittedLog committed;                            // page 1 as of the last commit
    // The pages written by frames up to the last one read, and up to the last commit.
    std::vector<bool> seen;
    std::vector<bool> seen_committed;
    std::uint32_t pages_at_commit = 0;
    for (off_t offset = kLogHeaderBytes;; offset += static_cast<off_t>(frame.size())) {
        if (!read_at(fd, frame.data(), frame.size(), offset)) break;
        // A frame of an earlier generation of the log, or one whose checksum fails, ends it.
        if (!std::equal(frame.begin() + 8, frame.begin() + 16, header.begin() + 16)) break;
        add_checksum(frame.data(), 8, big, s0, s1);
        add_checksum(frame.data() + kFrameHeaderBytes, page_size, big, s0, s1);
        if (s0 != big_endian(frame.data() + 16) || s1 != big_endian(frame.data() + 20)) break;
        const std::uint32_t page = big_endian(frame.data());
        if (page == 1) newest.emplace(frame.begin() + kFrameHeaderBytes, frame.end());
        if (page != 0) {
            if (seen.size() <= page) seen.resize(std::size_t{page} + 1, false);
            seen[page] = true;
        }
        if (const std::uint32_t pages = big_endian(frame.data() + 4); pages != 0) {
            committed.has_commit = true;
            if (newest) committed.first_page = newest;
            seen_committed = seen;
            pages_at_commit = pages;
        }
    }
    if (committed.has_commit && seen_committed.size() > pages_at_commit) {
        committed.every_page =
            std::all_of(seen_committed.begin() + 1, seen_committed.begin() + 1 + pages_at_commit,
                        [](bool written) { return written; });
    }
    return committed;
}

// Moves the empty file and its log to the first free pair of names "{file}.damaged[-N]" and
// "{that}-wal", where SQLite reads them as one database again; returns the new file name.
Result<fs::path> keep_aside(const fs::path& database, const fs::path& log) {
    for (int number = 1; number <= 1000; ++number) {
        const fs::path aside(database.native() + (number == 1
                                                      ? std::string(".damaged")
                                                      : ".damaged-" + std::to_string(number)));
        const fs::path aside_log(aside.native() + "-wal");
        struct stat taken {};
        if (::lstat(aside.c_str(), &taken) == 0 || ::lstat(aside_log.c_str(), &taken) == 0) {
            continue;
        }
        if (errno != ENOENT) break;
        // The log first: a file left without its log is the empty file the next open finds
        // again, never a library opened without its changes.
        QUILLORA_CHECK(base::rename_synced(log, aside_log));
        QUILLORA_CHECK(base::rename_synced(database, aside));
        return aside;
    }
    return Error("no free name beside it").context("keep the library file aside");
}

}  // namespace

Status recover_log_of_empty_file(const fs::path& database) {
    if (database.native().starts_with("file:")) return Ok{};
    std::error_code error;
    if (!fs::is_regular_file(database, error) || fs::file_size(database, error) != 0 || error) {
        return Ok{};
    }
    const fs::path log(database.native() + "-wal");
    const int log_fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (log_fd < 0) return Ok{};
    const CommittedLog committed = committed_frames(log_fd);
    ::close(log_fd);
    if (!committed.has_commit) return Ok{};
    if (!committed.every_page || !committed.first_page) {
        // The log's changes build on pages the file no longer has: neither can be read on its
        // own, and opening would make a new library over the file and reuse the log, or read a
        // first page from the log with nothing behind it. Both are kept for a rescue as they
        // are, and the open is refused.
        QUILLORA_TRY(const fs::path aside, keep_aside(database, log));
        return Error::format(
            "the library file {} was cut to 0 bytes, and its log lacks pages the file held, so "
            "neither can be read on its own; both were kept as {} and {}-wal",
            database.string(), aside.string(), aside.string());
    }
    const auto& page = committed.first_page;

    const int fd = ::open(database.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return base::last_io_error().context("recover the log of the empty library file");
    // Only a file still empty gets the page: another connection may have done it meanwhile.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    bool written = size != 0;
    if (size == 0) {
        written =
            ::pwrite(fd, page->data(), page->size(), 0) == static_cast<ssize_t>(page->size()) &&
            ::fsync(fd) == 0;
    }
    Error failed = base::last_io_error();
    ::close(fd);
    if (!written) return failed.context("recover the log of the empty library file");
    return Ok{};
}

}  // namespace quillora::core
