/*
 * Measures how long one thread spends on a turn of work and on the nested sections inside it. The
 * outermost `begin` opens a turn, those within it add sections, and the `end` that empties the
 * stack fills in the totals and hands the turn to the sink if it took at least the threshold.
 * `enable` picks the calling thread as the traced one, and `begin` refuses all others, which is
 * why the shared tracer needs no lock.
 */
#include "quillora/ui/turn_trace.hpp"

#include <sys/resource.h>
#include <time.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace quillora::ui::turn_trace {

namespace detail {
// Stored with release after the tracer is set up and read with acquire in `begin`, so a thread
// that sees true also sees the threshold, sink and traced thread.
std::atomic<bool> tracing{false};
}  // namespace detail

namespace {

// A turn's sections past this many are counted, not kept.
constexpr std::size_t kMostSections = 512;

using Clock = std::chrono::steady_clock;

// Time asleep or preempted does not count: 2 s and 500000 ns of running give 2000.5.
double thread_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Running counts for the calling thread, meaningful only as the difference of two readings.
rusage thread_usage() {
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) != 0) return rusage{};
    return usage;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Open {
    std::size_t section;  // its place in the turn's sections; unused for the turn itself
    Clock::time_point wall;
    double cpu = 0;
};

// Only the traced thread touches these.
struct Tracer {
    std::chrono::microseconds threshold{};
    Sink sink;
    // A stack, innermost scope last; its size when a section begins is that section's depth.
    std::vector<Open> open;
    Turn turn;
    rusage usage_at_start{};
};

std::atomic<std::thread::id> traced_thread{};

Tracer& tracer() {
    static Tracer* t = new Tracer;  // lives as long as the process: scopes may end at its exit
    return *t;
}

}  // namespace

// Call it on the thread to be traced. Scopes still open from earlier tracing are dropped.
void enable(std::chrono::microseconds threshold, Sink sink) {
    Tracer& t = tracer();
    t.threshold = threshold;
    t.sink = std::move(sink);
    t.open.clear();
    traced_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    detail::tracing.store(true, std::memory_order_release);
}

// Open scopes stay on the stack so that their `end` still finds them; the turn is not reported.
void disable() {
    detail::tracing.store(false, std::memory_order_release);
    traced_thread.store(std::thread::id{}, std::memory_order_relaxed);
}

void enable_from_environment() {
    const char* value = std::getenv("QUILLORA_TURN_TRACE");
    if (value == nullptr || *value == '\0') return;
    double ms = 0;
    const char* end = value + std::char_traits<char>::length(value);
    const auto [rest, error] = std::from_chars(value, end, ms);
    // The whole value must be a number: "2.5" sets 2500 microseconds, "5ms" is refused and tracing
    // stays as it was.
    if (error != std::errc{} || rest != end || ms < 0) {
        std::fprintf(stderr, "QUILLORA_TURN_TRACE: not a number of milliseconds: %s\n", value);
        return;
    }
    enable(std::chrono::microseconds(static_cast<long long>(ms * 1000)), [](const Turn& turn) {
        const std::string text = describe(turn);
        std::fwrite(text.data(), 1, text.size(), stderr);
    });
}

// Sections shorter than `least_ms` are left out, and each formatted line is cut at 255 characters.
std::string describe(const Turn& turn, double least_ms) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "turn %.1f ms (own CPU %.1f ms, off the core %.1f ms; preempted %ld, waited "
                  "%ld, faults from disk %ld): %s\n",
                  turn.wall_ms, turn.cpu_ms, turn.wall_ms - turn.cpu_ms, turn.preempted,
                  turn.waited, turn.major_faults, turn.name.c_str());
    std::string text = line;
    for (const Section& s : turn.sections) {
        if (s.wall_ms < least_ms) continue;
        // A section directly inside the turn has depth 1 and is indented by two spaces, one inside
        // that by four.
        text.append(static_cast<std::size_t>(s.depth) * 2, ' ');
        std::snprintf(line, sizeof line, "%.2f ms (CPU %.2f) %s\n", s.wall_ms, s.cpu_ms,
                      s.name.c_str());
        text += line;
    }
    if (turn.sections_dropped > 0) {
        std::snprintf(line, sizeof line, "  and %zu more sections\n", turn.sections_dropped);
        text += line;
    }
    return text;
}

namespace detail {

// True means a scope was pushed and must be matched by one `end`; after false, `end` must not be
// called for it.
bool begin(std::string_view name) {
    if (!tracing.load(std::memory_order_acquire) ||
        traced_thread.load(std::memory_order_relaxed) != std::this_thread::get_id())
        return false;
    Tracer& t = tracer();
    Open open{0, Clock::now(), thread_cpu_ms()};
    if (t.open.empty()) {
        t.turn = Turn{};
        t.turn.name = name;
        t.usage_at_start = thread_usage();
    } else if (t.turn.sections.size() < kMostSections) {
        // Sections are stored in the order they begin, parents before children; the index lets
        // `end` fill in the times later.
        open.section = t.turn.sections.size();
        t.turn.sections.push_back(
            Section{std::string(name), static_cast<int>(t.open.size()), 0, 0});
    } else {
        // An index no kept section can have, so `end` skips the times. The scope is still pushed
        // to keep begins and ends paired.
        open.section = kMostSections;
        ++t.turn.sections_dropped;
    }
    t.open.push_back(open);
    return true;
}

void end() {
    Tracer& t = tracer();
    if (t.open.empty()) return;  // enabled again while this scope was open
    const Open open = t.open.back();
    t.open.pop_back();
    const double wall = ms_since(open.wall);
    const double cpu = thread_cpu_ms() - open.cpu;
    if (!t.open.empty()) {
        if (open.section < t.turn.sections.size()) {
            t.turn.sections[open.section].wall_ms = wall;
            t.turn.sections[open.section].cpu_ms = cpu;
        }
        // Other scopes are still open, so the turn goes on.
        return;
    }
    t.turn.wall_ms = wall;
    t.turn.cpu_ms = cpu;
    const rusage usage = thread_usage();
    t.turn.preempted = usage.ru_nivcsw - t.usage_at_start.ru_nivcsw;
    t.turn.waited = usage.ru_nvcsw - t.usage_at_start.ru_nvcsw;
    t.turn.major_faults = usage.ru_majflt - t.usage_at_start.ru_majflt;
    // Wall time is in milliseconds, the threshold in microseconds: 16.2 ms is compared as 16200.
    // The flag is read again because the turn may have disabled tracing itself.
    if (wall * 1000 >= static_cast<double>(t.threshold.count()) && t.sink &&
        tracing.load(std::memory_order_relaxed))
        t.sink(t.turn);
}

}  // namespace detail

}  // namespace quillora::ui::turn_trace
