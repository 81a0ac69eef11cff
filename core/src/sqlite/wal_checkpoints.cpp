// Checkpoints of the library's write-ahead log, off the writers' threads.
//
// Left to itself, SQLite copies the log back into the database inside the commit that takes the
// log past 1,000 pages, and syncs the file there: 10 to 15 ms on whichever thread happened to
// write, the window's own included. Instead, every store's connection only reports its commits
// here (a WAL hook, which replaces SQLite's automatic checkpoint), and one background thread with
// a connection of its own per library runs a PASSIVE checkpoint once the log has passed that size.
// Durability is unchanged: commits are synced as before, and a checkpoint syncs the database
// file as SQLite's own does; a person's commits sync the log right after they let the lock go
// (report_commit).
//
// A passive checkpoint never makes a writer wait, but it can only copy the log; the log starts
// over from its beginning at the next write that begins after everything was copied, which a
// writer in a tight loop may never leave time for. So a commit of the program's background work
// (a refresh's imports, the other workers) that leaves the log at four times the checkpoint size
// waits, before it returns, for a checkpoint of the thread that began after it: the writer's next
// write then finds the log copied and starts it over. Its transaction has ended and SQLite has let
// the write lock go by then: the people waiting for the lock are woken at once, while the commit
// keeps its turn (write_turns.cpp), so that no other background writer adds to the log
// meanwhile. A person's commit never waits for it. That bounds the log without taking any lock
// from the writers (a checkpoint that held the write lock would fail the transactions that begin
// by reading and then write, at once, with "database is locked"). The log still grows past the
// bound while readers are busy: a write starts it over only when no reader that began before the
// checkpoint ended still reads from it, and otherwise appends to it, however much was copied (a
// refresh beside the window's reads of its lists and a person's writes took it past three times
// the bound with every checkpoint copying all of it: the lists' reads follow one another, and
// the person's writes keep adding to the log, so a reader that began before the copy ended was
// nearly always still reading when the next write began). So once a checkpoint has copied a log
// past the bound whole, the thread starts the log over itself: a RESTART checkpoint that waits
// for nothing, tried again every few milliseconds for a short while (each try copying first,
// without any lock, what was added meanwhile) until no reader of the old log is left. Each try
// takes the write lock only when it is free and lets it go at once when a reader still holds
// the log, so a person's write waits for it a moment at most; the commit that waits for the
// checkpoint waits meanwhile, so the refresh adds nothing to the log while its readers finish.
// Every store connection limits the log's file to the bound: the first commit into a log that
// started over cuts a longer file back to it. The file is not emptied: a log written again from
// its start into the file it had syncs faster than one that makes its file longer with every
// commit.
//
// The thread's connections are opened without SQLITE_OPEN_CREATE, only for libraries that a
// store has open, and closed before the last store of their library closes, so a library that was
// removed or moved is never created again by a late checkpoint. The thread runs while any store is
// open and is joined when the last one closes.

#include "sqlite/wal_checkpoints.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "quillora/base/thread.hpp"
#include "quillora/base/thread_priority.hpp"
#include "sqlite/lock_trace.hpp"
#include "sqlite/write_turns.hpp"

namespace quillora::core::sqlite {
namespace {

using Clock = std::chrono::steady_clock;

// SQLite's own automatic checkpoint size, in pages of the log.
constexpr int kCheckpointPages = 1000;
// The log size at which a commit waits for the thread's checkpoint, so that the log starts over.
constexpr int kCatchUpPages = 4 * kCheckpointPages;
// The longest such a wait lasts, whatever holds the checkpoint up.
constexpr auto kCatchUpWait = std::chrono::seconds(2);
// How long the checkpointer waits for a lock before it leaves the checkpoint to the next commit,
// in tries one millisecond apart.
constexpr int kLockTries = 100;
// How often, and for how long, the checkpointer tries to start a log past the bound over while
// readers of it are left.
constexpr auto kStartOverEvery = std::chrono::milliseconds(2);
constexpr auto kStartOverFor = std::chrono::milliseconds(400);
// The copies, at most, that catch up with what writes added during the one before a try.
constexpr int kCopiesBeforeATry = 4;
// A copy of the log and a try to start it over begin only once no person's write has waited for
// the lock or committed within kPersonQuiet, and none waits: a copy's syncs of the database file
// slowed a person's own sync of the log, and a try that found a commit to copy held the write lock
// through its syncs. A person who keeps writing holds a checkpoint back for kGiveWayFor at most,
// from when it was due, so that the log passes its bound only for that long. A commit of the
// program's that waits for the checkpoint ends the holding back at once: the refresh stands still
// meanwhile, and holding every such wait back 300 ms made a refresh beside a person's writes
// four times as long.
constexpr auto kPersonQuiet = std::chrono::milliseconds(200);
constexpr auto kGiveWayFor = std::chrono::milliseconds(300);

class Checkpointer {
  public:
    // The one checkpointer of the process. Never destroyed: a store closed during exit still
    // finds it.
    static Checkpointer& instance() {
        static auto* const checkpointer = new Checkpointer;
        return *checkpointer;
    }

    // Takes on the library of `file` (the database's full path) for the connection `db`, whose
    // write turns are `turns` (null for none).
    Status add(sqlite3* db, const std::string& file, Turns* turns) {
        const std::lock_guard open_close(open_close_);
        const std::lock_guard lock(mutex_);
        if (!connections_.emplace(db, file).second) return Ok{};
        Library& library = libraries_[file];
        ++library.connections;
        if (library.turns == nullptr) library.turns = turns;
        if (thread_.joinable()) return Ok{};
        try {
            stop_ = false;
            // Checkpoints are never waited for by the window: they give way to its thread.
            thread_ = base::named_thread("wal-checkpoint", [this] {
                base::run_in_background();
                run();
            });
        } catch (const std::system_error& error) {
            connections_.erase(db);
            libraries_.erase(file);
            return Error::format("start the log checkpoint thread: {}", error.what());
        }
        return Ok{};
    }

    // The connection `db` is closing. The last one of its library closes the thread's connection
    // to it first, ending a checkpoint that runs, and the thread stops when no library is left.
    void remove(sqlite3* db) {
        const std::lock_guard open_close(open_close_);
        std::thread finished;
        {
            std::unique_lock lock(mutex_);
            const auto connection = connections_.find(db);
            if (connection == connections_.end()) return;
            const auto found = libraries_.find(connection->second);
            connections_.erase(connection);
            if (--found->second.connections > 0) return;
            Library& library = found->second;
            if (busy_ == &library) {
                abandon_ = true;
                sqlite3_interrupt(library.db);
                idle_.wait(lock, [&] { return busy_ != &library; });
            }
            sqlite3_close_v2(library.db);
            libraries_.erase(found);
            if (!libraries_.empty()) return;
            stop_ = true;
            finished = std::move(thread_);
        }
        wake_.notify_one();
        finished.join();
    }

    // A commit left `pages` pages in the log of the library of `file`; `catches_up` for a commit
    // that may wait for the checkpoint.
    void committed(std::string_view file, int pages, bool catches_up) {
        if (pages < kCheckpointPages) return;
        std::unique_lock lock(mutex_);
        const auto found = libraries_.find(file);
        if (found == libraries_.end()) return;
        Library& library = found->second;
        library.wanted = true;
        wake_.notify_one();
        if (pages < kCatchUpPages || !catches_up) return;
        // The library stays while the committing connection is open.
        const std::uint64_t run = library.runs_begun + 1;
        ++waiting_commits_;
        note_lock_event(LockEvent::Kind::CatchUpBegan, nullptr, pages);
        idle_.wait_for(lock, kCatchUpWait, [&] { return library.runs_done >= run; });
        note_lock_event(LockEvent::Kind::CatchUpEnded, nullptr, pages);
        --waiting_commits_;
    }

    int waiting_commits() const { return waiting_commits_.load(); }

    // A person's connection committed to the library of `file`.
    void person_committed(std::string_view file) {
        const auto now = Clock::now();
        const std::lock_guard lock(mutex_);
        const auto found = libraries_.find(file);
        if (found != libraries_.end()) found->second.person_committed = now;
    }

  private:
    struct Library {
        // The connections of stores to it.
        int connections = 0;
        bool wanted = false;
        // The thread's connection; set and closed under the mutex, used by the thread only.
        sqlite3* db = nullptr;
        // The checkpoints begun and ended (or given up because the file is gone).
        std::uint64_t runs_begun = 0;
        std::uint64_t runs_done = 0;
        // The write turns of the library's connections, shared by all of them; null for none.
        Turns* turns = nullptr;
        // When a person's connection last committed to it; guarded by the mutex.
        Clock::time_point person_committed;
        // Until when the thread's run holds back for people's writes; the thread's own.
        Clock::time_point give_way_until;
    };

    // Whether a person's write waits for the library's lock, or waited for it or committed within
    // kPersonQuiet.
    bool people_write_now(const Library& library) {
        if (library.turns != nullptr) {
            WriterState probe;
            probe.turns = library.turns;
            if (people_waited_within(probe, kPersonQuiet)) return true;
        }
        const std::lock_guard lock(mutex_);
        return Clock::now() - library.person_committed < kPersonQuiet;
    }

    // Before a copy of the log or a try to start it over: waits while people write now, until
    // the run's time to give way is over, a commit waits for the checkpoint, or the library's
    // last store closes.
    void give_way_to_people(const Library& library) {
        while (Clock::now() < library.give_way_until && waiting_commits_ == 0 && !abandon_ &&
               !stop_requested() && people_write_now(library)) {
            std::this_thread::sleep_for(kStartOverEvery);
        }
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            auto next = libraries_.end();
            wake_.wait(lock, [&] {
                next = std::find_if(libraries_.begin(), libraries_.end(),
                                    [](const auto& library) { return library.second.wanted; });
                return stop_ || next != libraries_.end();
            });
            if (stop_) return;
            Library& library = next->second;
            library.wanted = false;
            ++library.runs_begun;
            if (library.db != nullptr || open(next->first, library)) {
                busy_ = &library;
                abandon_ = false;
                lock.unlock();
                library.give_way_until = Clock::now() + kGiveWayFor;
                give_way_to_people(library);
                note_lock_event(LockEvent::Kind::CheckpointBegan, nullptr);
                if (checkpoint(library.db)) start_over(library);
                note_lock_event(LockEvent::Kind::CheckpointEnded, nullptr);
                lock.lock();
                busy_ = nullptr;
            }
            ++library.runs_done;
            idle_.notify_all();
        }
    }

    // Opens the thread's connection to a library that a store has open; false when its file is
    // gone (a store keeps a library open after its files were removed).
    bool open(const std::string& file, Library& library) {
        sqlite3* db = nullptr;
        // No SQLITE_OPEN_CREATE: a missing file stays missing. The full path is a plain file
        // name, never read as a URI.
        const int code = sqlite3_open_v2(file.c_str(), &db,
                                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (code != SQLITE_OK) {
            sqlite3_close_v2(db);
            return false;
        }
        sqlite3_busy_handler(db, &Checkpointer::wait_for_lock, this);
        library.db = db;
        return true;
    }

    // A passive checkpoint of the log of `db`; whether it copied the whole log and the log is
    // past the bound, so that it is to start over.
    bool checkpoint(sqlite3* db) {
        // A fresh connection learns that the database is in WAL mode, and opens the log, only by
        // reading it.
        if (sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
            return false;
        }
        // Errors are left alone: a busy lock or an interrupted checkpoint is tried again after the
        // next commit, and the writers meet any fault of the file themselves.
        return copied_whole_log_past_bound(db);
    }

    // A passive checkpoint, tried again while it finds the log busy. It takes no lock a writer
    // needs and calls no busy handler, but it meets SQLITE_BUSY when another connection's commit
    // is changing the log's header just as it reads it: given up there, the run would end
    // without copying anything, and a commit waiting for it would go on adding to the log.
    static int passive_checkpoint(sqlite3* db, int* found, int* copied) {
        for (int tries = 1;; ++tries) {
            const int code =
                sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, found, copied);
            if (code != SQLITE_BUSY || tries >= kLockTries) return code;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Copies what it can of the log without any lock; true when that was the whole log and the
    // log holds the bound's pages or more. `pages` is the log's size as that copy found it.
    static bool copied_whole_log_past_bound(sqlite3* db, int* pages = nullptr) {
        int found = 0;
        int copied = 0;
        if (passive_checkpoint(db, &found, &copied) != SQLITE_OK) return false;
        if (pages != nullptr) *pages = found;
        return found >= kCatchUpPages && copied == found;
    }

    // Copies the log again until a copy finds nothing added since the one before (writes commit
    // while a copy syncs the database file), a few times at most, so that the try to start the
    // log over that follows finds next to nothing to copy: what it copies, it copies and syncs
    // holding the write lock. False when the log is no longer whole copied and past the bound.
    bool copied_up_to_now(const Library& library) {
        sqlite3* const db = library.db;
        int before = -1;
        for (int copies = 0; copies < kCopiesBeforeATry; ++copies) {
            give_way_to_people(library);
            int pages = 0;
            if (!copied_whole_log_past_bound(db, &pages)) return false;
            if (pages == before) break;
            before = pages;
        }
        return true;
    }

    // Starts the copied log of `db` over, once no reader of it is left: tries that wait for no
    // lock, for a short while. Readers that begin after a whole copy read the database itself and
    // hold nothing up.
    void start_over(const Library& library) {
        sqlite3* const db = library.db;
        const auto until = std::chrono::steady_clock::now() + kStartOverFor;
        no_waits_ = true;
        while (copied_up_to_now(library)) {
            give_way_to_people(library);
            const int code =
                sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
            // Done, or a fault that trying again does not mend.
            if (code != SQLITE_BUSY) break;
            if (abandon_ || stop_requested() || std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(kStartOverEvery);
        }
        no_waits_ = false;
    }

    bool stop_requested() {
        const std::lock_guard lock(mutex_);
        return stop_;
    }

    // The busy handler of the thread's connections (for the read that opens the log): tries again
    // for a short while, not at all while a log is being started over (a lock that is taken is
    // tried again later, instead of being held while waiting for another), and not at all once
    // the library's last store is closing.
    static int wait_for_lock(void* self, int tries) {
        const auto* checkpointer = static_cast<Checkpointer*>(self);
        if (checkpointer->abandon_ || checkpointer->no_waits_ || tries >= kLockTries) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 1;
    }

    // Serialises add and remove, and with them the thread's start and stop. Connections are
    // opened and closed rarely, so one lock for all of them costs nothing.
    std::mutex open_close_;
    // Guards what follows but abandon_.
    std::mutex mutex_;
    std::condition_variable wake_;
    // Signalled when a checkpoint ends.
    std::condition_variable idle_;
    std::map<std::string, Library, std::less<>> libraries_;
    // The connections handed over, with their library's file.
    std::map<sqlite3*, std::string> connections_;
    // The library whose checkpoint runs now, outside the mutex.
    Library* busy_ = nullptr;
    // Set when the last store of busy_'s library closes: the checkpoint stops waiting for locks.
    std::atomic<bool> abandon_ = false;
    // The commits inside the wait of committed().
    std::atomic<int> waiting_commits_ = 0;
    // Set by the thread while it starts a log over: its busy handler does not wait.
    bool no_waits_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// The log's own sync, for a commit that left it (synchronous=NORMAL); SQLITE_OK or the error.
int sync_log(sqlite3* db, int flags) {
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK ||
        log == nullptr || log->pMethods == nullptr) {
        return SQLITE_OK;
    }
    return log->pMethods->xSync(log, flags);
}

// The WAL hook of every store's connection, called after each commit, once SQLite has let the
// write lock go, before the commit's call returns; its argument is the connection's turns.
// Taking this hook turns SQLite's automatic checkpoint off for the connection.
//
// A person's connection commits with synchronous=NORMAL and syncs the log here: a commit that
// synced inside took the write lock with it through the sync, which beside a checkpoint's writes
// took up to 110 ms, and the person's other writes (the player's position beside the window's
// mark) and the program's waited through it. The commit's call still returns only once the log
// is synced, so what it wrote lasts as before; a failed sync fails the call (the commit has been
// made, and a reader sees it, but the caller is told it may not last).
int report_commit(void* argument, sqlite3* db, const char* schema, int pages) {
    auto* const writer = static_cast<WriterState*>(argument);
    WriterState* const background =
        writer->turns != nullptr && writer->background ? writer : nullptr;
    const char* file = sqlite3_db_filename(db, "main");
    if (std::strcmp(schema, "main") != 0) return SQLITE_OK;
    int synced = SQLITE_OK;
    if (writer->sync_log_after_commit != 0) synced = sync_log(db, writer->sync_log_after_commit);
    if (file != nullptr) {
        note_lock_event(LockEvent::Kind::Committed, background, pages);
        if (writer->turns != nullptr && !writer->background)
            Checkpointer::instance().person_committed(file);
        // A commit about to wait for the checkpoint has let the lock go: the people waiting for
        // it try again at once rather than at their next try. It keeps its turn meanwhile, so
        // that no other background writer adds to the log that is to start over.
        if (background != nullptr && pages >= kCatchUpPages) let_people_go(*background);
        Checkpointer::instance().committed(file, pages, background != nullptr);
    }
    return synced;
}

// The connection's synchronous setting; 0 (off) when it cannot be read.
std::int64_t synchronous_of(Connection& connection) {
    auto statement = connection.prepare("PRAGMA synchronous");
    if (!statement) return 0;
    auto row = statement->step();
    if (!row || !*row) return 0;
    auto level = statement->get<std::int64_t>(0);
    return level ? *level : 0;
}

// The size of the log's file when it holds kCatchUpPages pages of `db`: its header and, for each
// page, a frame header and the page.
std::int64_t log_bytes_at_bound(sqlite3* db) {
    sqlite3_stmt* statement = nullptr;
    std::int64_t page_size = 4096;
    if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        page_size = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return 32 + std::int64_t{kCatchUpPages} * (24 + page_size);
}

}  // namespace

Status checkpoint_in_background(Connection& connection) {
    QUILLORA_CHECK(Checkpointer::instance().add(connection.handle(), connection.filename(),
                                                connection.writer_state()->turns));
    // The first commit into a log that started over cuts its file back to the bound: without a
    // limit the file would keep the largest size it ever had until the last connection closes.
    QUILLORA_CHECK(connection.execute_batch(
        "PRAGMA journal_size_limit = " + std::to_string(log_bytes_at_bound(connection.handle()))));
    // Only the program's own background writers wait for the log to be caught up: a person's
    // write (the window's, the player's) never waits for a checkpoint. A person's commits sync
    // the log once they have let the lock go (report_commit).
    WriterState& writer = *connection.writer_state();
    writer.sync_log_after_commit = 0;
    if (!connection.writes_as_background()) {
        constexpr std::int64_t kFull = 2;
        constexpr std::int64_t kExtra = 3;
        const std::int64_t level = synchronous_of(connection);
        if (level >= kFull) {
            QUILLORA_CHECK(connection.execute_batch("PRAGMA synchronous = NORMAL"));
            writer.sync_log_after_commit = level >= kExtra ? SQLITE_SYNC_FULL : SQLITE_SYNC_NORMAL;
        }
    }
    sqlite3_wal_hook(connection.handle(), &report_commit, &writer);
    return Ok{};
}

void end_background_checkpoints(sqlite3* db) {
    Checkpointer::instance().remove(db);
}

int commits_waiting_for_checkpoint() {
    return Checkpointer::instance().waiting_commits();
}

}  // namespace quillora::core::sqlite
