#pragma once

// The write lock trace's recording side (lock_trace.cpp): each note costs one relaxed load while
// the trace is off.

#include <atomic>
#include <cstdint>

#include "quillora/core/sqlite/sqlite.hpp"

namespace quillora::core::sqlite {

extern std::atomic<bool> lock_trace_on;

void record_lock_event(LockEvent::Kind kind, const void* connection, std::int64_t detail);

inline void note_lock_event(LockEvent::Kind kind, const void* connection, std::int64_t detail = 0) {
    if (lock_trace_on.load(std::memory_order_relaxed)) record_lock_event(kind, connection, detail);
}

}  // namespace quillora::core::sqlite
