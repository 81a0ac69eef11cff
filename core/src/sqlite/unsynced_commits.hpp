#pragma once

// Commits whose sync of the log waits until the write lock is let go, for the program's long
// background writes that can be made again from what they leave: a pulled page and the fold of
// the merged state's tail, the search index's writes and merge steps, the changed rows an import
// writes ahead, an import's own commit and an import group's. A commit syncs the log before it lets
// the lock go, which on a busy disk takes tens of milliseconds (up to 170 ms seen beside a
// refresh's checkpoints) that a person's write waiting for the lock would wait through. Here the
// transactions commit with synchronous=NORMAL (the log is written, not synced), and the log is
// synced once the lock is let go, before the caller goes on, so that what they wrote is as lasting
// when it returns as with synced commits. Should a power cut come in between, the log keeps
// transactions whole and in order: it loses the last of these commits at most, never part of one,
// and each can be made again from what stays stored (the cursor moves with the page, so the page is
// pulled again; a lost fold leaves the tail, which the next fold takes in; rows not taken into the
// search index stay noted as waiting, and a lost merge step leaves the segments it would have
// merged; rows written ahead of an import are lost with the import's stamp, which comes after them,
// so the next refresh reads the feed again; a lost import or group of imports takes its feeds'
// validators and stamps with it, so the next refresh fetches those feeds again). A person's store
// connection syncs after its commits in the commit hook instead (wal_checkpoints.cpp), so there the
// setting is NORMAL already and this does nothing.

#include <sqlite3.h>

#include <cstdint>

#include "quillora/core/sqlite/sqlite.hpp"

namespace quillora::core::sqlite {

class UnsyncedCommits {
  public:
    // Does nothing inside a transaction, where the setting cannot change: the enclosing
    // transaction's commit decides.
    explicit UnsyncedCommits(Connection& db) : db_(db) {
        if (db_.in_transaction()) return;
        const std::int64_t level = synchronous();
        if (level <= kNormal) return;
        if (!db_.execute_batch("PRAGMA synchronous = NORMAL")) return;
        restore_ = level;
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

    // The connection's setting; 0 (off) when it cannot be read, which leaves it alone.
    std::int64_t synchronous() {
        auto statement = db_.prepare("PRAGMA synchronous");
        if (!statement) return 0;
        auto row = statement->step();
        if (!row || !*row) return 0;
        auto level = statement->get<std::int64_t>(0);
        return level ? *level : 0;
    }

    Connection& db_;
    std::int64_t restore_ = 0;
};

}  // namespace quillora::core::sqlite
