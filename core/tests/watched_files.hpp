#pragma once

// A file system layer (VFS) of the tests over the process's default one: the same files and
// methods, except that a test sees every write and every sync of a file and every change of a
// shared-memory lock before the call goes on, and may act there. It lies over the batched log
// layer, so that a test can stand between that layer and SQLite. Connections opened while it lives
// use it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <utility>

namespace quillora::core::testing {

class WatchedFiles {
  public:
    // Called on the thread of the connection that makes the call, before it goes on. `database`
    // is the database file whose shared memory holds the lock.
    using LockHook = std::function<void(sqlite3_file* database, int offset, int count, int flags)>;
    // `main_database` tells a write of a database file from one of its log or other files.
    using WriteHook = std::function<void(sqlite3_file* file, bool main_database)>;
    using SyncHook = WriteHook;

    // The hooks are set before any connection uses the layer and stay as they are.
    WatchedFiles(LockHook on_lock, WriteHook on_write, SyncHook on_sync = {}) {
        hooks() = {std::move(on_lock), std::move(on_write), std::move(on_sync)};
        inner() = sqlite3_vfs_find(nullptr);
        vfs() = *inner();
        vfs().zName = "quillora-test-watched";
        vfs().pNext = nullptr;
        vfs().xOpen = &open;
        EXPECT_EQ(sqlite3_vfs_register(&vfs(), 1), SQLITE_OK);
    }
    // Every connection that used the layer must be closed by now.
    ~WatchedFiles() {
        sqlite3_vfs_unregister(&vfs());
        sqlite3_vfs_register(inner(), 1);
        hooks() = {};
    }
    WatchedFiles(const WatchedFiles&) = delete;
    WatchedFiles& operator=(const WatchedFiles&) = delete;

    // The main database file of a connection, as the hooks see it.
    static sqlite3_file* database_of(sqlite3* db) {
        sqlite3_file* file = nullptr;
        sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file);
        return file;
    }

  private:
    struct Hooks {
        LockHook on_lock;
        WriteHook on_write;
        SyncHook on_sync;
    };
    static Hooks& hooks() {
        static Hooks h;
        return h;
    }
    static sqlite3_vfs*& inner() {
        static sqlite3_vfs* v = nullptr;
        return v;
    }
    static sqlite3_vfs& vfs() {
        static sqlite3_vfs v;
        return v;
    }
    // The methods of the inner layer's files with shared memory, and the same with the hooks.
    static const sqlite3_io_methods*& inner_methods() {
        static const sqlite3_io_methods* m = nullptr;
        return m;
    }
    static sqlite3_io_methods& methods(bool main_database) {
        static sqlite3_io_methods m[2];
        return m[main_database ? 1 : 0];
    }

    // The inner layer opens the file in the same place; its methods are swapped for ones that
    // call the hooks first. Only files with shared memory (databases and their logs) are watched.
    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                    int* out_flags) {
        const int code = inner()->xOpen(inner(), name, file, flags, out_flags);
        if (code != SQLITE_OK || file->pMethods == nullptr || file->pMethods->iVersion < 3) {
            return code;
        }
        if (inner_methods() == nullptr) {
            inner_methods() = file->pMethods;
            for (bool main_database : {false, true}) {
                sqlite3_io_methods& m = methods(main_database);
                m = *file->pMethods;
                m.xWrite = main_database ? &write<true> : &write<false>;
                m.xSync = main_database ? &sync<true> : &sync<false>;
                m.xShmLock = &shm_lock;
            }
        }
        EXPECT_EQ(file->pMethods, inner_methods()) << "one kind of file with shared memory";
        file->pMethods = &methods((flags & SQLITE_OPEN_MAIN_DB) != 0);
        return code;
    }
    template <bool main_database>
    static int write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
        if (hooks().on_write) hooks().on_write(file, main_database);
        return inner_methods()->xWrite(file, data, amount, offset);
    }
    template <bool main_database>
    static int sync(sqlite3_file* file, int flags) {
        if (hooks().on_sync) hooks().on_sync(file, main_database);
        return inner_methods()->xSync(file, flags);
    }
    static int shm_lock(sqlite3_file* file, int offset, int count, int flags) {
        if (hooks().on_lock) hooks().on_lock(file, offset, count, flags);
        return inner_methods()->xShmLock(file, offset, count, flags);
    }
};

}  // namespace quillora::core::testing
