#pragma once

// Commits that do not wait for the disk, for writes that can be made again from what they leave
// stored: a pulled page (its cursor moves in the same transaction, so a page lost to a power cut
// is pulled again) and the fold of the merged state's tail into its row (a lost fold leaves the
// tail, which the next fold takes in). A commit syncs the log before it lets the write lock go,
// which on a busy disk takes tens of milliseconds that a person's write waiting for the lock
// would wait through. The log is still written at the commit, and the next synced commit of any
// connection (a person's write, the pass's own bookkeeping) or checkpoint syncs it; the log keeps
// transactions whole and in order, so a power cut loses at most the last of these commits, never
// part of one and never one without those before it.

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
    ~UnsyncedCommits() {
        if (restore_ > 0) {
            (void)db_.execute_batch(restore_ == kExtra ? "PRAGMA synchronous = EXTRA"
                                                       : "PRAGMA synchronous = FULL");
        }
    }

  private:
    static constexpr std::int64_t kNormal = 1;
    static constexpr std::int64_t kExtra = 3;
    sqlite::Connection& db_;
    std::int64_t restore_ = 0;
};

}  // namespace quillora::core::outbox
