#include "sqlite/batched_log.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace quillora::core::sqlite {
namespace {

// A commit writes every page it changed to the log as a frame header and the page: two system
// calls a page, which for the thousands of pages of a feed import take longer than the copying
// itself. This layer gathers log writes that continue one another in a buffer and writes them in
// one call. What the buffer holds must reach the file before anybody could read it, so it is
// written out:
// - before anything else is done with the log file (a read, its size, a truncation, a sync, a
//   lock, a file control, closing it): a commit syncs the log before it publishes its frames,
//   and the writer's own reads of the log go through the same file;
// - before the shared-memory locks of its database file change, and at the memory barrier with
//   which a commit publishes the log's new end, so that a commit without a sync
//   (synchronous=NORMAL) publishes no frame that is still here, and frames of a rolled-back
//   transaction are written before the write lock is let go, as SQLite itself would have
//   written them, never over another connection's frames later.
// Everything else goes straight to the default VFS. A log whose database file is not known to
// the layer is written straight through too.

// The default VFS takes at most 128 KiB at a call.
constexpr std::size_t kBufferBytes = std::size_t{1} << 16;

enum class Kind { Other, Database, Log };

// A file of this layer. It starts with the sqlite3_file that SQLite sees.
struct File {
    sqlite3_file base;
    sqlite3_file* real;  // the default VFS's file, after this record in the same allocation
    Kind kind;
    const char* name;  // a database's name as SQLite passed it, which finds it again (link_log)
    File* log;         // a database's log, while both are open
    File* database;    // a log's database, while both are open
    char* buffer;      // a log's writes not handed over yet
    sqlite3_int64 pending_at;
    std::size_t pending;
    bool commit_page_next;  // a log's last write was the header of a commit's last frame
};

// Where the default VFS's file lies in the allocation SQLite makes for a file of this layer.
constexpr std::size_t kRealFileOffset =
    (sizeof(File) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

sqlite3_vfs* default_vfs = nullptr;

// The open database files of this layer by their names, so that a log finds its database.
std::mutex databases_mutex;
std::unordered_map<const char*, File*>* open_databases = nullptr;

File* file_of(sqlite3_file* file) {
    return reinterpret_cast<File*>(file);
}

const sqlite3_io_methods& real_methods(File* f) {
    return *f->real->pMethods;
}

// Hands what the buffer holds to the file.
int flush(File* f) {
    if (f->pending == 0) return SQLITE_OK;
    const int code =
        real_methods(f).xWrite(f->real, f->buffer, static_cast<int>(f->pending), f->pending_at);
    f->pending = 0;
    return code;
}

int flush_log_of(File* f) {
    return f->log != nullptr ? flush(f->log) : SQLITE_OK;
}

// A log's database file is the one SQLite opened under the name that the log's name leads to.
void link_log(File* log, const char* log_name) {
    const char* database_name = sqlite3_filename_database(log_name);
    const std::lock_guard lock(databases_mutex);
    const auto found = open_databases->find(database_name);
    if (found == open_databases->end() || found->second->log != nullptr) return;
    log->database = found->second;
    found->second->log = log;
}

void unlink_file(File* f) {
    if (f->kind == Kind::Database) {
        const std::lock_guard lock(databases_mutex);
        open_databases->erase(f->name);
        if (f->log != nullptr) f->log->database = nullptr;
    } else if (f->kind == Kind::Log && f->database != nullptr) {
        f->database->log = nullptr;
    }
}

// Gathers a write that continues the buffered ones; any other is handed over at once, after them.
int write_buffered(File* f, const void* data, int amount, sqlite3_int64 offset) {
    const auto size = static_cast<std::size_t>(amount);
    if (f->pending > 0 && offset == f->pending_at + static_cast<sqlite3_int64>(f->pending) &&
        f->pending + size <= kBufferBytes) {
        std::memcpy(f->buffer + f->pending, data, size);
        f->pending += size;
        return SQLITE_OK;
    }
    if (const int code = flush(f); code != SQLITE_OK) return code;
    if (f->buffer == nullptr) f->buffer = new (std::nothrow) char[kBufferBytes];
    if (f->buffer == nullptr || size > kBufferBytes / 2) {
        return real_methods(f).xWrite(f->real, data, amount, offset);
    }
    std::memcpy(f->buffer, data, size);
    f->pending_at = offset;
    f->pending = size;
    return SQLITE_OK;
}

int x_close(sqlite3_file* file) {
    File* f = file_of(file);
    const int flushed = flush(f);
    unlink_file(f);
    const int closed = real_methods(f).xClose(f->real);
    delete[] f->buffer;
    f->base.pMethods = nullptr;
    return flushed != SQLITE_OK ? flushed : closed;
}

// The default file's method `Method`, called with the same arguments: straight away, once the
// file's own buffer is written out, or once the buffer of a database file's log is.
template <auto Method, typename... Args>
int passed_on(sqlite3_file* file, Args... args) {
    File* f = file_of(file);
    return (real_methods(f).*Method)(f->real, args...);
}

template <auto Method, typename... Args>
int after_flush(sqlite3_file* file, Args... args) {
    if (const int code = flush(file_of(file)); code != SQLITE_OK) return code;
    return passed_on<Method>(file, args...);
}

template <auto Method, typename... Args>
int after_log_flush(sqlite3_file* file, Args... args) {
    File* f = file_of(file);
    if (const int code = flush(f); code != SQLITE_OK) return code;
    if (const int code = flush_log_of(f); code != SQLITE_OK) return code;
    return passed_on<Method>(file, args...);
}

// A log frame's header, and where in it the database's size after a commit is: zero but in the
// last frame of a commit.
constexpr int kFrameHeaderBytes = 24;
constexpr int kCommitSizeAt = 4;

bool is_commit_frame_header(const void* data, int amount) {
    if (amount != kFrameHeaderBytes) return false;
    const auto* bytes = static_cast<const unsigned char*>(data) + kCommitSizeAt;
    return (bytes[0] | bytes[1] | bytes[2] | bytes[3]) != 0;
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    File* f = file_of(file);
    if (f->kind == Kind::Log && f->database != nullptr) {
        // A commit's frames are written out with its last page, so that a failed write (a full
        // disk) fails the commit itself, also when it does not sync the log
        // (synchronous=NORMAL): the barrier that publishes the frames could not report it.
        const bool commit_page = f->commit_page_next;
        f->commit_page_next = is_commit_frame_header(data, amount);
        const int code = write_buffered(f, data, amount, offset);
        if (code != SQLITE_OK || !commit_page) return code;
        return flush(f);
    }
    // With its log open, the database file is written only by checkpoints, which copy the log's
    // pages in page order: runs of neighbouring pages go in one call too. Nothing can read them
    // before they are written out, as with the log: a checkpoint syncs the file, or passes the
    // shared-memory barrier, before it publishes how far it copied.
    if (f->kind == Kind::Database && f->log != nullptr) {
        return write_buffered(f, data, amount, offset);
    }
    // Whatever was gathered while the log was open goes first.
    if (const int code = flush(f); code != SQLITE_OK) return code;
    return real_methods(f).xWrite(f->real, data, amount, offset);
}

void x_shm_barrier(sqlite3_file* file) {
    File* f = file_of(file);
    // Nothing here can report a failed write, as the barrier reports nothing. A commit wrote the
    // buffer out with its last page (x_write) and reported any failure there, before it reaches
    // the barrier that publishes it.
    flush(f);
    flush_log_of(f);
    real_methods(f).xShmBarrier(f->real);
}

using Methods = sqlite3_io_methods;

// The methods of files whose default methods have shared memory and memory maps (version 3).
constexpr Methods kMethods = {
    3,
    x_close,
    after_flush<&Methods::xRead>,
    x_write,
    after_flush<&Methods::xTruncate>,
    after_flush<&Methods::xSync>,
    after_flush<&Methods::xFileSize>,
    after_flush<&Methods::xLock>,
    after_flush<&Methods::xUnlock>,
    passed_on<&Methods::xCheckReservedLock>,
    after_flush<&Methods::xFileControl>,
    passed_on<&Methods::xSectorSize>,
    passed_on<&Methods::xDeviceCharacteristics>,
    passed_on<&Methods::xShmMap>,
    after_log_flush<&Methods::xShmLock>,
    x_shm_barrier,
    after_log_flush<&Methods::xShmUnmap>,
    after_flush<&Methods::xFetch>,
    passed_on<&Methods::xUnfetch>,
};

// The methods of the other files: those of version 1.
constexpr Methods without_version_3(Methods methods) {
    methods.iVersion = 1;
    methods.xShmMap = nullptr;
    methods.xShmLock = nullptr;
    methods.xShmBarrier = nullptr;
    methods.xShmUnmap = nullptr;
    methods.xFetch = nullptr;
    methods.xUnfetch = nullptr;
    return methods;
}
constexpr Methods kBasicMethods = without_version_3(kMethods);

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* f = new (file) File{};
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealFileOffset);
    const int code = default_vfs->xOpen(default_vfs, name, f->real, flags, out_flags);
    if (code != SQLITE_OK || f->real->pMethods == nullptr) return code;
    const bool full = f->real->pMethods->iVersion >= 3;
    f->base.pMethods = full ? &kMethods : &kBasicMethods;
    if (!full || name == nullptr) return SQLITE_OK;
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
        f->kind = Kind::Database;
        f->name = name;
        const std::lock_guard lock(databases_mutex);
        open_databases->insert_or_assign(name, f);
    } else if ((flags & SQLITE_OPEN_WAL) != 0) {
        f->kind = Kind::Log;
        link_log(f, name);
    }
    return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    return default_vfs->xDelete(default_vfs, name, sync_dir);
}

int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return default_vfs->xAccess(default_vfs, name, flags, out);
}

int x_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return default_vfs->xFullPathname(default_vfs, name, size, out);
}

void* x_dl_open(sqlite3_vfs*, const char* name) {
    return default_vfs->xDlOpen(default_vfs, name);
}

void x_dl_error(sqlite3_vfs*, int size, char* out) {
    default_vfs->xDlError(default_vfs, size, out);
}

void (*x_dl_sym(sqlite3_vfs*, void* library, const char* symbol))(void) {
    return default_vfs->xDlSym(default_vfs, library, symbol);
}

void x_dl_close(sqlite3_vfs*, void* library) {
    default_vfs->xDlClose(default_vfs, library);
}

int x_randomness(sqlite3_vfs*, int size, char* out) {
    return default_vfs->xRandomness(default_vfs, size, out);
}

int x_sleep(sqlite3_vfs*, int microseconds) {
    return default_vfs->xSleep(default_vfs, microseconds);
}

int x_current_time(sqlite3_vfs*, double* out) {
    return default_vfs->xCurrentTime(default_vfs, out);
}

int x_get_last_error(sqlite3_vfs*, int size, char* out) {
    return default_vfs->xGetLastError(default_vfs, size, out);
}

int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
    return default_vfs->xCurrentTimeInt64(default_vfs, out);
}

bool register_layer() {
    default_vfs = sqlite3_vfs_find(nullptr);
    // A default VFS without the calls this layer passes on is left alone.
    if (default_vfs == nullptr || default_vfs->iVersion < 2 ||
        default_vfs->xCurrentTimeInt64 == nullptr) {
        return false;
    }
    open_databases = new std::unordered_map<const char*, File*>();
    static sqlite3_vfs vfs = {
        2,
        static_cast<int>(kRealFileOffset) + default_vfs->szOsFile,
        default_vfs->mxPathname,
        nullptr,
        "quillora-batched-log",
        nullptr,
        x_open,
        x_delete,
        x_access,
        x_full_pathname,
        x_dl_open,
        x_dl_error,
        x_dl_sym,
        x_dl_close,
        x_randomness,
        x_sleep,
        x_current_time,
        x_get_last_error,
        x_current_time_int64,
        nullptr,
        nullptr,
        nullptr,
    };
    return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
}

}  // namespace

bool use_batched_log_writes() {
    static const bool registered = register_layer();
    return registered;
}

}  // namespace quillora::core::sqlite
