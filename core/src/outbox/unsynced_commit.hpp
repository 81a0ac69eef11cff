#pragma once

// Commits whose sync of the log waits until the write lock is let go, for the program's long
// background writes: a pulled page and the fold of the merged state's tail. A commit syncs the log
// before it lets the lock go, which on a busy disk takes tens of milliseconds that a person's
// write waiting for the lock would wait through. Here the transaction commits with
// synchronous=NORMAL (the log is written, not synced), and the log is synced once the lock is let
// go, before the caller goes on, so that what it wrote is as lasting when it returns as with a
// synced commit. Should a power cut come in between, the log keeps transactions whole and in
// order: it loses the last of these commits at most, never part of one, and each can be made
// again from what stays stored (the cursor moves with the page, so the page is pulled again; a
// lost fold leaves the tail, which the next fold takes in).

#include <sqlite3.h>

#include <cstdint>

#include "quillora/core/sqlite/sqlite.hpp"
#include "store/query.hpp"

namespace quillora::core::outbox {

class UnsyncedCommits {
  public:
    // Does nothing inside a transaction, where the setting cannot change: the enclosing
    // transaction's commit decides.
    explicit UnsyncedCommits(sqlite::Connection& db) : db_(db) {
        if (db_.in_transaction()) return;
        auto level = query_first<std::int64_t>(db_, "PRAGMA synchronous");
        if (!level || !*level || **level <= kNormal) return;
        if (!db_.execute_batch("PRAGMA synchronous = NORMAL")) return;
        restore_ = **level;
    }
    UnsyncedCommits(const UnsyncedCommits&) = delete;
    UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;
    // Runs after the transactions ended, with the lock let go.
    ~UnsyncedCommits() {
        if (restore_ == 0) return;
        (void)db_.execute_batch(restore_ == kExtra ? "PRAGMA synchronous = EXTRA"
                                                   : "PRAGMA synchronous = FULL");
        // A failed sync is left to the next synced commit of any connection, which syncs the
        // same log.
        sqlite3_file* log = nullptr;
        if (sqlite3_file_control(db_.handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) ==
                SQLITE_OK &&
            log != nullptr && log->pMethods != nullptr) {
            (void)log->pMethods->xSync(log,
                                       restore_ == kExtra ? SQLITE_SYNC_FULL : SQLITE_SYNC_NORMAL);
        }
    }

  private:
    static constexpr std::int64_t kNormal = 1;
    static constexpr std::int64_t kExtra = 3;
    sqlite::Connection& db_;
    std::int64_t restore_ = 0;
};

}  // namespace quillora::core::outbox
