#pragma once

// Work on the UI thread: tasks that run after a delay (a debounce of 350 ms, a poll every
// 200 ms), and work that other threads hand to the UI thread. The system executor runs on the Qt
// event loop; `ManualExecutor` runs on a clock that a test moves by hand.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quillora::ui {

// A scheduled task, which can be cancelled until it runs. Copies refer to the same task.
class TaskHandle {
  public:
    TaskHandle() = default;

    // Keeps the task from running (no effect once it ran).
    void cancel();
    // Scheduled and neither run nor cancelled.
    bool pending() const;

    // For executors: a new pending task, and the claim made just before running it (false when
    // it was cancelled, and then it must not run).
    static TaskHandle create();
    bool start() const;

  private:
    enum class Status : std::uint8_t { Pending, Started, Cancelled };
    std::shared_ptr<Status> status_;
};

class Executor {
  public:
    using Clock = std::chrono::steady_clock;

    virtual ~Executor() = default;

    virtual Clock::time_point now() const = 0;
    // Runs `task` on the UI thread once `delay` has passed (UI thread only).
    virtual TaskHandle spawn_after(Clock::duration delay, std::function<void()> task) = 0;
    TaskHandle spawn(std::function<void()> task) {
        return spawn_after(Clock::duration::zero(), std::move(task));
    }
    // Runs `task` on the UI thread soon; callable from any thread.
    virtual void post(std::function<void()> task) = 0;
};

// An executor on a clock of its own that moves only when told: tasks run inside `advance` and
// `run_until_idle`, on the calling thread.
class ManualExecutor : public Executor {
  public:
    explicit ManualExecutor(Clock::time_point start = Clock::time_point(std::chrono::hours(1)));

    Clock::time_point now() const override { return now_; }
    TaskHandle spawn_after(Clock::duration delay, std::function<void()> task) override;
    void post(std::function<void()> task) override;

    // Moves the clock forward by `step`, running on the way every task that falls due, in the
    // order of their due times (equal times in the order they were scheduled), each with the
    // clock at its due time. Tasks scheduled meanwhile run too when they fall due in the step.
    void advance(Clock::duration step);
    // Runs what is posted and what is due now, until nothing is left.
    void run_until_idle();
    // Scheduled tasks not yet run or cancelled.
    std::size_t pending_tasks() const;

  private:
    struct Timer {
        Clock::time_point due;
        std::uint64_t sequence;
        TaskHandle handle;
        std::function<void()> task;
    };

    bool run_next_due(Clock::time_point limit);
    bool run_posted();

    Clock::time_point now_;
    std::uint64_t sequence_ = 0;
    std::vector<Timer> timers_;
    mutable std::mutex posted_mutex_;
    std::deque<std::function<void()>> posted_;
};

}  // namespace quillora::ui
