#pragma once

// Files on disk that other programs or users may have touched.
//
// Reading: a file is opened without blocking (a FIFO planted at the path never hangs the reader)
// and must be a regular file no larger than the caller's cap; a symbolic link at the path is
// refused unless the user named the file.
//
// Replacing: a new file is written under a random name beside its target, created exclusively
// with its final mode (so no existing file or link is written through, and a secret is never
// readable by others), forced to stable storage, renamed over the target, and the directory entry
// is forced to disk too, so that a crash leaves either the old file or the new one.
//
// Every error names the path and the step that failed ("open /x/libraries.json: Permission
// denied").

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "quillora/base/result.hpp"

namespace quillora::base {

// An operating-system error as an Error holding its text ("the disk is full" for a write that
// found no room, as the library store says it), and the code as its os_error.
Error io_error(std::error_code code);
// The current errno as an Error.
Error last_io_error();
// `code` as an Error with the context "{action} {path}" ("create directory /x/y: ...").
Error io_error(std::error_code code, std::string_view action, const std::filesystem::path& path);

// Whether `error` is a write that found no room: a full disk, or a disk quota used up.
bool is_disk_full(const Error& error);
// The folder at which the file system holding `path` is mounted (the nearest folder above it on
// the same device), which names the disk to a person; `path` itself, or the nearest folder of it
// that exists, when that cannot be told.
std::filesystem::path mount_point_of(const std::filesystem::path& path);

// Whether a symbolic link at the last component of a path is followed. Files the program keeps
// itself refuse links; a file the user names (a chosen OPML file, a palette file) may be one.
enum class Links { refuse, follow };

// An open regular file, read from the start.
class ReadableFile {
  public:
    // Opens `path` for reading: never blocks, and fails unless it is a regular file.
    static Result<ReadableFile> open(const std::filesystem::path& path,
                                     Links links = Links::refuse);

    ReadableFile(ReadableFile&& other) noexcept;
    ReadableFile& operator=(ReadableFile&&) = delete;
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;
    ~ReadableFile();

    // The size when the file was opened.
    std::uint64_t size() const { return size_; }
    // The next bytes, up to `most` of them; fewer only at the end of the file.
    Result<std::string> read_up_to(std::size_t most);

  private:
    ReadableFile(std::filesystem::path path, int fd, std::uint64_t size)
        : path_(std::move(path)), fd_(fd), size_(size) {}

    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// The whole content of the regular file at `path`, refused when it holds more than `max_bytes`
// ("read {path}: larger than 64 KiB"), however it grows while it is read.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes,
                              Links links = Links::refuse);
// As read_file, but a missing file is none rather than an error.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path,
                                                        std::size_t max_bytes,
                                                        Links links = Links::refuse);

// Renames `from` over `to`, then forces the directory holding `to` to disk.
Status rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// A new file being written beside `target` under a name no other writer uses, to be put in the
// target's place by `commit`. Until then it is removed when the guard goes away; writers racing
// on one target each install a whole file.
class PendingFile {
  public:
    // Creates the file exclusively with `mode` (less the file-creation mask); 0600 for secrets.
    static Result<PendingFile> create(const std::filesystem::path& target, unsigned mode = 0666);

    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& target() const { return target_; }

    // Appends all of `bytes`.
    Status write(std::string_view bytes);
    // Forces the bytes to stable storage and closes the file; further writes fail.
    Status finish();
    // Finishes the file if needed and renames it over the target. Once the rename has happened
    // the guard holds nothing, even when forcing the directory to disk then fails.
    Status commit();

  private:
    PendingFile(std::filesystem::path path, std::filesystem::path target, int fd)
        : path_(std::move(path)), target_(std::move(target)), fd_(fd) {}

    std::filesystem::path path_;
    std::filesystem::path target_;
    int fd_ = -1;
    bool placed_ = false;
};

// Creates or replaces `target` with `bytes` through a PendingFile. On failure the target is left
// as it was and no temporary file remains.
Status replace_file(const std::filesystem::path& target, std::string_view bytes,
                    unsigned mode = 0666);

// Whether `name` is the name of a PendingFile's temporary file (which a crash may leave behind).
bool is_pending_file_name(std::string_view name);

// Creates `directory` (its missing parents with default permissions, itself 0700) or accepts it
// when it is already there, and makes sure it is ours alone: a directory, not a link, owned by
// this user; group and other permissions are taken away.
Status ensure_private_directory(const std::filesystem::path& directory);

}  // namespace quillora::base
