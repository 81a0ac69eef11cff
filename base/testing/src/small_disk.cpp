#include "quillora/base/testing/small_disk.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

namespace quillora::base::testing {
namespace {

namespace fs = std::filesystem;

bool write_whole(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    return static_cast<bool>(out << text << std::flush);
}

std::optional<SmallDisk> refused(std::string* why, std::string_view step) {
    if (why) *why = fmt::format("{}: {}", step, std::strerror(errno));
    return std::nullopt;
}

}  // namespace

std::optional<SmallDisk> SmallDisk::mount_at(const fs::path& dir, std::size_t bytes,
                                             std::string* why) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (uid != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return refused(why, "enter a user and mount namespace");
        }
        if (!write_whole("/proc/self/setgroups", "deny") ||
            !write_whole("/proc/self/uid_map", fmt::format("{0} {0} 1", uid)) ||
            !write_whole("/proc/self/gid_map", fmt::format("{0} {0} 1", gid))) {
            return refused(why, "map the user into the namespace");
        }
    } else if (::unshare(CLONE_NEWNS) != 0) {
        return refused(why, "enter a mount namespace");
    }
    // Mounts made here stay here.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return refused(why, "make the mounts private");
    }
    const std::string options = fmt::format("size={}", bytes);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return refused(why, "mount a tmpfs");
    }
    return SmallDisk(dir);
}

SmallDisk::SmallDisk(SmallDisk&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}

SmallDisk::~SmallDisk() {
    if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
}

void SmallDisk::fill(std::size_t leave) const {
    const fs::path path = dir_ / "filler";
    {
        std::ofstream filler(path, std::ios::binary | std::ios::app);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
            filler.flush();
        }
    }
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (!error && leave > 0) fs::resize_file(path, size > leave ? size - leave : 0, error);
}

void SmallDisk::make_room() const {
    std::error_code error;
    fs::remove(dir_ / "filler", error);
}

}  // namespace quillora::base::testing
