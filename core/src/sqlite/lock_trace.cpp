// A trace of the write lock's turns, kept in memory while it is on: when each connection asked
// for the lock, took it, let it go, waited behind a checkpoint. Benchmarks turn it on to tell
// what a person's slow write waited for; while it is off, every note is one relaxed load.

#include "sqlite/lock_trace.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace quillora::core::sqlite {

std::atomic<bool> lock_trace_on{false};

namespace {

std::mutex& trace_mutex() {
    static auto* const mutex = new std::mutex;
    return *mutex;
}

std::vector<LockEvent>& trace_events() {
    static auto* const events = new std::vector<LockEvent>;
    return *events;
}

std::atomic<int> threads_seen{0};

}  // namespace

int lock_trace_thread() {
    thread_local const int id = threads_seen.fetch_add(1, std::memory_order_relaxed) + 1;
    return id;
}

void record_lock_event(LockEvent::Kind kind, const void* connection, std::int64_t detail) {
    const LockEvent event{std::chrono::steady_clock::now(), lock_trace_thread(), connection, kind,
                          detail};
    const std::lock_guard lock(trace_mutex());
    trace_events().push_back(event);
}

void trace_write_lock(bool on) {
    lock_trace_on.store(on, std::memory_order_relaxed);
}

std::vector<LockEvent> take_write_lock_trace() {
    const std::lock_guard lock(trace_mutex());
    return std::exchange(trace_events(), {});
}

}  // namespace quillora::core::sqlite
