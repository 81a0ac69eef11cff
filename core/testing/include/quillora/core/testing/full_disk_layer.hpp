#pragma once

// Where no small disk can be mounted: a layer over SQLite's files whose writes meet a full disk
// (SQLITE_FULL with ENOSPC, as the operating system reports it) once it is filled. Filled whole,
// every write and every growth of the shared-memory index fails; filled at a marker, only the
// writes of a page holding the marker do, so that the disk fills up exactly when that page is
// written. The layer lies over the store's own, and becomes SQLite's default at its first use.

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace quillora::core::testing {

class FullDiskLayer {
  public:
    static FullDiskLayer& install();
    FullDiskLayer(const FullDiskLayer&) = delete;
    FullDiskLayer& operator=(const FullDiskLayer&) = delete;

    void fill();
    void fill_at(std::string marker);
    void empty();

  private:
    FullDiskLayer();
    // Whether a write of `data` meets the full disk.
    bool refuses(const void* data, int amount) const;
    bool full() const { return full_; }

    static int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                      int* out_flags);
    static int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset);
    static int x_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out);

    sqlite3_vfs vfs_{};
    std::atomic<bool> full_ = false;
    mutable std::mutex marker_mutex_;
    std::optional<std::string> marker_;
};

}  // namespace quillora::core::testing
