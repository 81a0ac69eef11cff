#pragma once

// Feed imports committed together. Each import into a store runs in a transaction of its own, and
// each commit writes every page it changed into the library's log. The indexes on episode ids and
// dates take a show's episodes at places all over them, so a refresh of hundreds of shows wrote
// most of their pages again for every show (the log grew by 2.7 times the library's size), and the
// log's checkpoint copied them into the file again. A group runs several imports inside one
// transaction, and so writes those pages once per group.
//
// The imports' own transactions take no savepoints in it (sqlite::Nesting::Joined): inside a
// savepoint SQLite copies each page an import changes into the savepoint's journal, once more
// for every page of a show whose thousands of episodes all changed. So an import
// that fails partway leaves its writes half made in the group, which then is broken: its caller
// rolls it back and makes its imports again, each alone in a transaction of its own, so that the
// failed one leaves nothing of itself and the others are kept. A failure costs a retry of the
// group; the common case costs nothing. While open, the group's page cache may hold 32 MiB
// (Store::use_larger_page_cache): the pages its imports changed stay there until its commit,
// rather than spilling into the log to be read back by the next import of the group.
//
// An open group holds the library's write lock. It is due to commit once it holds kEpisodes
// episodes or has been open for kLongest, and as soon as a person's write or another background
// writer waits for the lock (or any connection of this process has waited for it since the group
// opened). A group opened by background work (BackgroundWork) takes its turn at the lock: it does
// not open again while a person's write waits, so that write, which waited for one import at
// most, gets the lock next.
//
// The group's commit does not sync the log while it holds the lock (sqlite::UnsyncedCommits): a
// sync under the lock took up to 200 ms beside a refresh's checkpoints, which a person's write
// waiting for the lock waited through. The log is synced once the lock is let go, before commit()
// returns. A power cut in between loses the group whole, never part of it, with the feeds'
// validators and refresh stamps written in it, so the next refresh fetches and imports those feeds
// again; a person's own writes never ride in a group.
//
// While a person writes (Connection::people_write_lately), the search index takes the group's new
// episodes inside the group, kIndexStep rows at a time between two imports
// (write_search_index_step): written at once, as the imports do by themselves once 2,000 rows wait,
// the index write of a group's worth of new rows held the lock for 40-60 ms in one piece, which a
// person's write that came meanwhile waited for whole. In steps, each is a boundary at which the
// group commits for a waiting write. FTS5 writes a segment of each index for every step, four times
// as many as for one write of 2,000 rows, and merging them cost a first fetch a fifth more CPU:
// with no person about, the group leaves the index to the imports' own larger writes. A group whose
// imports changed rows the index holds leaves the index alone: the old and new texts of changed
// rows are written after its commit, in transactions of their own that give way
// (Store::write_search_index_when_due).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "quillora/base/result.hpp"
#include "quillora/core/sqlite/sqlite.hpp"
#include "quillora/core/store/store.hpp"

namespace quillora::core {

namespace sqlite {
class UnsyncedCommits;
}

class ImportGroup {
  public:
    static constexpr std::size_t kEpisodes = 2000;
    static constexpr std::chrono::milliseconds kLongest{500};
    // New rows written into the search index at a time inside the group.
    static constexpr std::int64_t kIndexStep = 500;

    // `longest`: how long the group may stay open.
    explicit ImportGroup(Store& store, std::chrono::milliseconds longest = kLongest)
        : store_(&store), longest_(longest) {}
    ImportGroup(const ImportGroup&) = delete;
    ImportGroup& operator=(const ImportGroup&) = delete;
    // Rolls back what an open group holds.
    ~ImportGroup();

    // Opens the group's transaction unless it is open; after a failure, imports go on in their
    // own transactions.
    base::Status open();
    // Counts the `episodes` of an import made in the group; `changed_rows`: whether it changed
    // rows the library held.
    void add(std::size_t episodes, bool changed_rows = false) {
        episodes_ += episodes;
        changed_rows_ = changed_rows_ || changed_rows;
    }
    // Between two imports: writes into the search index, in the group, the rows that wait for
    // it, once kIndexStep of them do, while a person writes, unless one of the group's imports
    // changed rows. A failure leaves the group broken (broken(), lost()), as a failed import does.
    base::Status write_search_index_step();
    // Whether the group should commit now.
    bool due() const;
    // Whether SQLite ended the group's transaction by itself on an error of an import within it
    // (a full disk, a failed write): none of the imports it held are in the library.
    bool lost() const { return transaction_ && !transaction_->open(); }
    // Whether an import in the group failed partway: the group holds what it wrote so far, so it
    // cannot commit (its commit fails), and is to be rolled back and its imports made again alone.
    bool broken() const { return transaction_ && transaction_->broken(); }
    // Rolls back what the group holds; after it, imports go on in their own transactions until
    // the group opens again.
    void roll_back();
    // Commits what the group holds; nothing to do while it is not open.
    base::Status commit();

  private:
    // Puts the connection's sync setting back and syncs the log, once the group's transaction
    // has ended.
    void sync_log();

    Store* store_;
    std::chrono::milliseconds longest_;
    // The group's commit syncs the log once the lock is let go; set while the group is open.
    struct EndUnsynced {
        void operator()(sqlite::UnsyncedCommits* unsynced) const;
    };
    std::unique_ptr<sqlite::UnsyncedCommits, EndUnsynced> unsynced_;
    std::optional<sqlite::Transaction> transaction_;
    std::size_t episodes_ = 0;
    bool changed_rows_ = false;
    std::chrono::steady_clock::time_point opened_;
};

}  // namespace quillora::core
