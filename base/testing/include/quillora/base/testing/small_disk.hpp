#pragma once

// A disk of a few hundred KiB for the tests of a full disk: a tmpfs mounted at a folder, in a
// mount namespace of this process only (and a user namespace of its own where the test does not
// run as root), so that nothing outside the test sees it. Mounted before the test starts any
// thread: a user namespace can only be entered by a process of a single thread, and threads
// started before the mount would not see it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace quillora::base::testing {

class SmallDisk {
  public:
    // None where the machine allows neither namespace (a container without them, say); `why`
    // then says what failed.
    static std::optional<SmallDisk> mount_at(const std::filesystem::path& dir, std::size_t bytes,
                                             std::string* why = nullptr);

    SmallDisk(SmallDisk&& other) noexcept;
    SmallDisk& operator=(SmallDisk&&) = delete;
    ~SmallDisk();

    // Fills what is left of the disk with the file "filler", but for about `leave` bytes, and
    // gives the room back by deleting it.
    void fill(std::size_t leave = 0) const;
    void make_room() const;

  private:
    explicit SmallDisk(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::filesystem::path dir_;
};

}  // namespace quillora::base::testing
