// Turns at the write lock of a library file: a person's write goes first.
//
// SQLite has one write lock per file and no order among those who want it: a connection that
// finds it taken sleeps in its busy handler and tries again, and whoever tries first after the
// holder lets go gets it. A refresh's import worker let go between imports and took the lock
// again at once, so a person's write (a mark played, a queue entry, a playback position) slept
// through import after import and was refused after the busy timeout.
//
// The connections of one file in this process share its Turns. Each connection is a person's
// (the window's, the audio thread's) or one of the program's own background work (the workers
// of refreshes, imports, artwork, downloads, sync). Then:
// - A person's statement that finds the lock taken is counted as waiting, from its busy handler's
//   first call until the statement returns, and sleeps until a background connection lets the
//   lock go (gives its turn back, or lets the lock go and then waits for the log's checkpoint
//   before it does), or for 2 ms at most (a lock another person holds).
// - A background connection takes the turn before its first write (a BEGIN IMMEDIATE, a write
//   statement) and gives it back when its transaction ends. It takes the turn only while no
//   person waits and no other background connection holds it, in the order they asked, so the
//   lock a person waits for goes to that person next.
// - A background connection that holds the lock for long (an import group) asks others_wait at
//   its boundaries, and commits at the first one at which a person or another background writer
//   waits. A background statement that waits for a lock a person holds lets the waiting people go
//   first too.
// Every wait here ends after the connection's busy timeout at the latest; SQLite's own locking is
// then left to decide, as without the turns.

#include "sqlite/write_turns.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "quillora/core/sqlite/sqlite.hpp"
#include "sqlite/lock_trace.hpp"

namespace quillora::core::sqlite {

struct Turns {
    std::mutex mutex;
    std::condition_variable changed;
    // People's statements inside their busy handlers; changed under the mutex, read without it by
    // people_wait.
    std::atomic<int> people_waiting{0};
    // Since when people_waiting has not been 0 (steady clock ticks), and once it is 0 again when
    // the last of those waits began; read without the mutex.
    std::atomic<std::chrono::steady_clock::rep> people_since{0};
    // The background connection that holds the turn, if any, and those that wait for it, first
    // come first.
    const WriterState* holder = nullptr;
    std::deque<const WriterState*> queue;
    // Counts the turns given back, so that a waiting person sees that one was.
    std::uint64_t given_back = 0;
    // people_waiting plus the queue's length, read without the mutex by others_wait.
    std::atomic<int> waiting{0};
};

namespace {

using Clock = std::chrono::steady_clock;

// The turns of the files that stores opened, one per file, for as long as the process runs (a
// process opens few libraries).
Turns& turns_of(const std::string& file) {
    static auto* const mutex = new std::mutex;
    static auto* const all = new std::map<std::string, std::unique_ptr<Turns>, std::less<>>;
    const std::lock_guard lock(*mutex);
    auto& turns = (*all)[file];
    if (!turns) turns = std::make_unique<Turns>();
    return *turns;
}

// SQLite's own waits between tries (1 ms at first, up to 100 ms apart).
constexpr int kWaitsMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
constexpr int kListedWaits = static_cast<int>(std::size(kWaitsMs));
// The longest a person's statement sleeps between tries. Only a background connection's letting
// the lock go wakes it early; a lock held by another person's write (the player's position beside
// the window's mark, both waiting behind an import) is seen only at the next try, and while the
// person sleeps no background connection may take the lock either.
constexpr auto kPersonsLongestWait = std::chrono::milliseconds(2);

std::atomic<Clock::rep> last_wait_ticks{0};

}  // namespace

Clock::time_point last_lock_wait() {
    return Clock::time_point(Clock::duration(last_wait_ticks.load(std::memory_order_relaxed)));
}

void join_turns(WriterState& writer, const std::string& file, bool background) {
    leave_turns(writer);
    writer.turns = file.empty() ? nullptr : &turns_of(file);
    writer.background = background;
}

void take_turn(WriterState& writer) {
    Turns& turns = *writer.turns;
    note_lock_event(LockEvent::Kind::TurnAsked, &writer);
    std::unique_lock lock(turns.mutex);
    turns.queue.push_back(&writer);
    turns.waiting.fetch_add(1, std::memory_order_relaxed);
    const auto deadline = Clock::now() + std::chrono::milliseconds(writer.timeout_ms);
    turns.changed.wait_until(lock, deadline, [&] {
        return turns.holder == nullptr && turns.people_waiting == 0 &&
               turns.queue.front() == &writer;
    });
    turns.queue.erase(std::find(turns.queue.begin(), turns.queue.end(), &writer));
    turns.waiting.fetch_sub(1, std::memory_order_relaxed);
    // After the timeout the write goes on without the turn unless it is free: SQLite's locking
    // decides then, as it would without turns.
    if (turns.holder == nullptr) {
        turns.holder = &writer;
        writer.holds_turn = true;
    }
    lock.unlock();
    note_lock_event(LockEvent::Kind::TurnTaken, &writer, writer.holds_turn ? 0 : 1);
    turns.changed.notify_all();
}

void end_waits_and_turn(WriterState& writer, sqlite3* db) {
    if (writer.turns == nullptr) {
        writer.waiting = false;
        return;
    }
    const bool ends_wait = writer.waiting;
    const bool gives_back = writer.holds_turn && db != nullptr && sqlite3_get_autocommit(db) != 0;
    if (!ends_wait && !gives_back) return;
    Turns& turns = *writer.turns;
    {
        const std::lock_guard lock(turns.mutex);
        if (ends_wait) {
            writer.waiting = false;
            --turns.people_waiting;
            turns.waiting.fetch_sub(1, std::memory_order_relaxed);
        }
        if (gives_back) {
            writer.holds_turn = false;
            if (turns.holder == &writer) turns.holder = nullptr;
            ++turns.given_back;
        }
    }
    turns.changed.notify_all();
    if (ends_wait) note_lock_event(LockEvent::Kind::PersonWaitEnded, &writer);
    if (gives_back) note_lock_event(LockEvent::Kind::TurnGivenBack, &writer);
}

void let_people_go(WriterState& writer) {
    if (writer.turns == nullptr || !writer.holds_turn) return;
    Turns& turns = *writer.turns;
    {
        const std::lock_guard lock(turns.mutex);
        if (turns.people_waiting == 0) return;
        ++turns.given_back;
    }
    turns.changed.notify_all();
    note_lock_event(LockEvent::Kind::PeopleLetGo, &writer);
}

int wait_for_lock(void* argument, int waits_before) {
    auto& writer = *static_cast<WriterState*>(argument);
    const auto now = Clock::now();
    last_wait_ticks.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    if (waits_before == 0 && !writer.waiting) writer.wait_began = now;
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - writer.wait_began);
    const auto left = std::chrono::milliseconds(writer.timeout_ms) - waited;
    if (left <= std::chrono::milliseconds(0)) return 0;
    const auto wait = std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(kWaitsMs[std::min(waits_before, kListedWaits - 1)]), left);
    if (writer.turns == nullptr) {
        sqlite3_sleep(static_cast<int>(wait.count()));
        return 1;
    }
    Turns& turns = *writer.turns;
    std::unique_lock lock(turns.mutex);
    if (!writer.background) {
        // Counted until the statement returns: from now on no background connection takes the
        // lock, and the one that holds it lets it go at its next boundary.
        if (!writer.waiting) note_lock_event(LockEvent::Kind::PersonWaitBegan, &writer);
        if (!writer.waiting) {
            writer.waiting = true;
            if (turns.people_waiting.load(std::memory_order_relaxed) == 0)
                turns.people_since.store(writer.wait_began.time_since_epoch().count(),
                                         std::memory_order_relaxed);
            ++turns.people_waiting;
            turns.waiting.fetch_add(1, std::memory_order_relaxed);
        }
        // Tries again as soon as a background connection gives its turn back, and every few
        // milliseconds otherwise.
        const std::uint64_t given_back = turns.given_back;
        turns.changed.wait_for(lock, std::min(wait, kPersonsLongestWait),
                               [&] { return turns.given_back != given_back; });
        note_lock_event(LockEvent::Kind::PersonTried, &writer, waits_before);
        return 1;
    }
    // A background statement waits for a lock that a person (or a connection that takes no turns)
    // holds: the people who wait beside it go first.
    lock.unlock();
    sqlite3_sleep(static_cast<int>(wait.count()));
    lock.lock();
    turns.changed.wait_for(lock, left - wait, [&] { return turns.people_waiting == 0; });
    return 1;
}

bool others_wait(const WriterState& writer) {
    return writer.turns != nullptr && writer.turns->waiting.load(std::memory_order_relaxed) > 0;
}

bool people_wait(const WriterState& writer, std::chrono::milliseconds at_least) {
    if (writer.turns == nullptr ||
        writer.turns->people_waiting.load(std::memory_order_relaxed) == 0)
        return false;
    if (at_least.count() <= 0) return true;
    const Clock::time_point since(
        Clock::duration(writer.turns->people_since.load(std::memory_order_relaxed)));
    return Clock::now() - since >= at_least;
}

bool people_waited_within(const WriterState& writer, std::chrono::milliseconds within) {
    if (writer.turns == nullptr) return false;
    if (writer.turns->people_waiting.load(std::memory_order_relaxed) != 0) return true;
    // Set when a person's wait begins and kept once it ends; 0 when none ever waited.
    const auto since = writer.turns->people_since.load(std::memory_order_relaxed);
    return since != 0 && Clock::now() - Clock::time_point(Clock::duration(since)) < within;
}

void leave_turns(WriterState& writer) {
    if (writer.turns == nullptr) return;
    Turns& turns = *writer.turns;
    {
        const std::lock_guard lock(turns.mutex);
        if (writer.waiting) {
            writer.waiting = false;
            --turns.people_waiting;
            turns.waiting.fetch_sub(1, std::memory_order_relaxed);
        }
        if (writer.holds_turn) {
            writer.holds_turn = false;
            if (turns.holder == &writer) turns.holder = nullptr;
            ++turns.given_back;
            note_lock_event(LockEvent::Kind::TurnGivenBack, &writer);
        }
    }
    turns.changed.notify_all();
    writer.turns = nullptr;
}

}  // namespace quillora::core::sqlite
