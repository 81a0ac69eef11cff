/*
 * Registers a SQLite VFS on top of the default one, so that chosen writes fail as if the disk were
 * full. Each file opened through it pairs SQLite's header with the real file behind it. Calls go
 * on to that real file, but writes and growth of the shared-memory index first check the state set
 * by fill, fill_at and empty. One process-wide object holds that state, so it applies to all of
 * the layer's files at once.
 */
#include "quillora/core/testing/full_disk_layer.hpp"

#include <cerrno>
#include <cstddef>
#include <new>
#include <string_view>
#include <utility>

#include "quillora/base/testing/helpers.hpp"
#include "quillora/core/store/store.hpp"

namespace quillora::core::testing {
namespace {

// Each open file of the layer: SQLite's file header, then the real file it passes calls on to.
struct File {
    sqlite3_file base;
    sqlite3_file* real;
};
File* file_of(sqlite3_file* file) {
    return reinterpret_cast<File*>(file);
}
// Rounds the size of File up to the strictest alignment, since the real file's own struct starts
// there. With two 8-byte pointers and an alignment of 16, (16 + 15) & ~15 gives 16.
constexpr std::size_t kRealOffset =
    (sizeof(File) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

template <auto Method, typename... Args>
int passed_on(sqlite3_file* file, Args... args) {
    sqlite3_file* real = file_of(file)->real;
    return (real->pMethods->*Method)(real, args...);
}
int x_close(sqlite3_file* file) {
    sqlite3_file* real = file_of(file)->real;
    return real->pMethods->xClose(real);
}
// xShmBarrier returns nothing, so passed_on, which returns an int, cannot stand in for it.
void x_shm_barrier(sqlite3_file* file) {
    sqlite3_file* real = file_of(file)->real;
    real->pMethods->xShmBarrier(real);
}

}  // namespace

FullDiskLayer& FullDiskLayer::install() {
    static FullDiskLayer layer;
    return layer;
}

FullDiskLayer::FullDiskLayer() {
    // The store's own layer goes in first; this one lies over it.
    base::testing::TempDir dir;
    (void)Store::open(dir / "first.sqlite");
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    vfs_ = *real;
    // SQLite allocates this many bytes for each file it opens, so there must be room for both File
    // and the real struct behind it.
    vfs_.szOsFile = static_cast<int>(kRealOffset) + real->szOsFile;
    vfs_.zName = "quillora-test-full-disk";
    vfs_.pAppData = real;
    vfs_.xOpen = x_open;
    // Registering comes last: x_write and x_shm_map call install(), which must not be entered
    // again while the static layer is still being constructed.
    sqlite3_vfs_register(&vfs_, 1);
}

void FullDiskLayer::fill() {
    full_ = true;
}

void FullDiskLayer::fill_at(std::string marker) {
    std::lock_guard lock(marker_mutex_);
    marker_ = std::move(marker);
}

void FullDiskLayer::empty() {
    full_ = false;
    std::lock_guard lock(marker_mutex_);
    marker_.reset();
}

bool FullDiskLayer::refuses(const void* data, int amount) const {
    if (full_) return true;
    std::lock_guard lock(marker_mutex_);
    // Each write is searched by itself, so a marker split over two writes is not found.
    return marker_ &&
           std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(amount))
                   .find(*marker_) != std::string_view::npos;
}

int FullDiskLayer::x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    if (install().refuses(data, amount)) {
        errno = ENOSPC;
        return SQLITE_FULL;
    }
    return passed_on<&sqlite3_io_methods::xWrite>(file, data, amount, offset);
}

int FullDiskLayer::x_shm_map(sqlite3_file* file, int page, int size, int extend,
                             void volatile** out) {
    // With extend 0 SQLite only asks for a region that already exists, which takes no disk space.
    if (install().full() && extend != 0) {
        errno = ENOSPC;
        return SQLITE_IOERR_SHMSIZE;
    }
    return passed_on<&sqlite3_io_methods::xShmMap>(file, page, size, extend, out);
}

int FullDiskLayer::x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                          int* out_flags) {
    using M = sqlite3_io_methods;
    // The entries are positional and must keep the order of sqlite3_io_methods; version 3 is what
    // makes SQLite use the last two, xFetch and xUnfetch.
    static constexpr M kMethods = {
        3,
        x_close,
        passed_on<&M::xRead>,
        x_write,
        passed_on<&M::xTruncate>,
        passed_on<&M::xSync>,
        passed_on<&M::xFileSize>,
        passed_on<&M::xLock>,
        passed_on<&M::xUnlock>,
        passed_on<&M::xCheckReservedLock>,
        passed_on<&M::xFileControl>,
        passed_on<&M::xSectorSize>,
        passed_on<&M::xDeviceCharacteristics>,
        x_shm_map,
        passed_on<&M::xShmLock>,
        x_shm_barrier,
        passed_on<&M::xShmUnmap>,
        passed_on<&M::xFetch>,
        passed_on<&M::xUnfetch>,
    };
    auto* f = new (file) File{};
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
    auto* real_vfs = static_cast<sqlite3_vfs*>(vfs->pAppData);
    const int code = real_vfs->xOpen(real_vfs, name, f->real, flags, out_flags);
    // SQLite closes a file only if pMethods is set, so it stays null, as File{} left it, unless a
    // real file is open.
    if (code == SQLITE_OK && f->real->pMethods != nullptr) f->base.pMethods = &kMethods;
    return code;
}

}  // namespace quillora::core::testing
