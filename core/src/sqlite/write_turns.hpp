#pragma once

// Turns at the write lock of a library file, shared by every connection of this process that
// opens it (write_turns.cpp). A person's write goes first: while a person's statement waits for
// the lock, no connection of the program's own background work takes it, and the background
// connection that holds it lets it go at its next boundary, so the waiting write is the one that
// gets it next.

#include <chrono>
#include <string>

struct sqlite3;

namespace quillora::core::sqlite {

struct Turns;

// What one connection does about the turns: set up by the connection, used on its thread only.
struct WriterState {
    // The turns of the connection's file; null for a connection that takes none (one not of a
    // store), whose busy handler only waits as SQLite's own does.
    Turns* turns = nullptr;
    // A connection of the program's own background work, rather than of a person's.
    bool background = false;
    // A background connection that holds the turn: from its first write until its transaction
    // ends.
    bool holds_turn = false;
    // A person's statement inside the busy handler, counted among those that wait.
    bool waiting = false;
    // For a person's connection whose commits leave the log's sync until the lock is let go: the
    // sync's flags (SQLITE_SYNC_NORMAL or SQLITE_SYNC_FULL); 0 for one whose commits sync as
    // SQLite's setting says.
    int sync_log_after_commit = 0;
    // The busy timeout, and when the current wait began.
    int timeout_ms = 0;
    std::chrono::steady_clock::time_point wait_began;
};

// Joins the turns of `file` as a person's connection or a background one.
void join_turns(WriterState& writer, const std::string& file, bool background);

// A background connection is about to write: waits for the turn (while a person waits, while
// another background connection holds it, and behind the background connections that asked
// before), at most for its busy timeout.
void take_turn(WriterState& writer);

// After a call into SQLite on the connection: a person's statement that waited has stopped
// waiting; a background connection whose transaction ended gives the turn back.
void end_waits_and_turn(WriterState& writer, sqlite3* db);
inline void after_call(WriterState* writer, sqlite3* db) {
    if (writer != nullptr && (writer->waiting || writer->holds_turn))
        end_waits_and_turn(*writer, db);
}

// Whether a background connection should take the turn before running a statement of this kind.
inline bool needs_turn(const WriterState* writer) {
    return writer != nullptr && writer->background && !writer->holds_turn &&
           writer->turns != nullptr;
}

// A background connection that holds the turn has let the lock go and waits before it gives the
// turn back (its commit waits for the log's checkpoint): the people who wait for the lock try
// again now.
void let_people_go(WriterState& writer);

// The busy handler of a connection with a timeout (`writer`, a WriterState).
int wait_for_lock(void* writer, int waits_before);

// Whether a person's statement or another background connection waits for the lock that
// `writer`'s connection holds.
bool others_wait(const WriterState& writer);
// Whether a person's statement waits for that lock, for `at_least` by now (another background
// connection's wait does not count).
bool people_wait(const WriterState& writer, std::chrono::milliseconds at_least);
// Whether a person's statement waits for that lock now or began to wait for it within `within`.
bool people_waited_within(const WriterState& writer, std::chrono::milliseconds within);

// The connection closes: whatever it held or counted ends.
void leave_turns(WriterState& writer);

}  // namespace quillora::core::sqlite
