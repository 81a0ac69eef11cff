#pragma once

// A trace of the window thread's turns, for finding what a late frame was busy with. A turn is
// one outermost scope on the traced thread (an event the application delivers, a timer's task, a
// paint); the scopes inside it are its sections, timed by the wall clock and by the thread's own
// processor time, so that a turn can be told apart as work of its own or as time the core spent
// on other threads. Turns at least as long as the threshold go to the sink once they end.
//
// Off unless asked for: `enable`, or QUILLORA_TURN_TRACE=<milliseconds> in the environment of an
// application (`enable_from_environment`, which writes each such turn to standard error). While
// off, a scope costs one relaxed load of a flag.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::ui::turn_trace {

struct Section {
    std::string name;
    int depth = 0;  // 1: a section of the turn itself; 2: one inside it; ...
    double wall_ms = 0;
    double cpu_ms = 0;
};

struct Turn {
    std::string name;  // of its outermost scope
    double wall_ms = 0;
    double cpu_ms = 0;  // the thread's own processor time in the turn
    // Times the thread was taken off its core while it could have run on (involuntary context
    // switches).
    long preempted = 0;
    // Times the thread gave its core up to wait (a lock, a page read from disk, ...), and the
    // page faults that had to read from disk.
    long waited = 0;
    long major_faults = 0;
    std::vector<Section> sections;  // in the order they began
    std::size_t sections_dropped = 0;
};

using Sink = std::function<void(const Turn&)>;

// Traces the calling thread from now on: each turn at least `threshold` long goes to `sink`, on
// this thread, as it ends. Replaces an earlier enable.
void enable(std::chrono::microseconds threshold, Sink sink);
// Stops tracing; scopes open now end untraced.
void disable();
// Enables the trace of the calling thread when QUILLORA_TURN_TRACE holds a number of
// milliseconds, writing each turn that long or longer to standard error.
void enable_from_environment();
// The turn as a line of text, and its sections of at least `least_ms` one a line below it.
std::string describe(const Turn& turn, double least_ms = 0.2);

namespace detail {
extern std::atomic<bool> tracing;
// Whether the scope was opened on the traced thread (and must be ended).
bool begin(std::string_view name);
void end();
}  // namespace detail

// One turn or section, from here to the end of the enclosing block.
class Scope {
  public:
    explicit Scope(std::string_view name)
        : open_(detail::tracing.load(std::memory_order_relaxed) && detail::begin(name)) {}
    ~Scope() {
        if (open_) detail::end();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

  private:
    bool open_;
};

}  // namespace quillora::ui::turn_trace
