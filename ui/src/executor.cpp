/*
 * Runs posted and timed tasks by hand, on a clock that advance moves. Posting takes a lock and so
 * may come from another thread; the timers have none and belong to the thread running the
 * executor. A timer shares its status with the handle given out, so cancelling works until the
 * task starts.
 */
#include "quillora/ui/executor.hpp"

#include <algorithm>

namespace quillora::ui {

TaskHandle TaskHandle::create() {
    TaskHandle handle;
    handle.status_ = std::make_shared<Status>(Status::Pending);
    return handle;
}

void TaskHandle::cancel() {
    if (status_ && *status_ == Status::Pending) *status_ = Status::Cancelled;
}

bool TaskHandle::pending() const {
    return status_ && *status_ == Status::Pending;
}

bool TaskHandle::start() const {
    if (!pending()) return false;
    *status_ = Status::Started;
    return true;
}

ManualExecutor::ManualExecutor(Clock::time_point start) : now_(start) {}

TaskHandle ManualExecutor::spawn_after(Clock::duration delay, std::function<void()> task) {
    TaskHandle handle = TaskHandle::create();
    // The sequence number keeps timers due at the same moment in the order they were made.
    timers_.push_back(
        {now_ + std::max(delay, Clock::duration::zero()), sequence_++, handle, std::move(task)});
    return handle;
}

void ManualExecutor::post(std::function<void()> task) {
    const std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(task));
}

bool ManualExecutor::run_posted() {
    std::function<void()> task;
    {
        const std::lock_guard lock(posted_mutex_);
        if (posted_.empty()) return false;
        task = std::move(posted_.front());
        posted_.pop_front();
    }
    // Runs after the lock is released, so the task may post again without deadlocking.
    task();
    return true;
}

bool ManualExecutor::run_next_due(Clock::time_point limit) {
    std::erase_if(timers_, [](const Timer& t) { return !t.handle.pending(); });
    const auto next = std::min_element(timers_.begin(), timers_.end(), [](auto& a, auto& b) {
        return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
    });
    if (next == timers_.end() || next->due > limit) return false;
    // Taken out before it runs, because the task may add timers and move the vector's storage.
    Timer timer = std::move(*next);
    timers_.erase(next);
    now_ = std::max(now_, timer.due);
    if (timer.handle.start()) timer.task();
    return true;
}

void ManualExecutor::advance(Clock::duration step) {
    // With timers at 10 and 30 ms, advancing by 20 runs the first with the clock at 10, then
    // leaves the clock at 20.
    const Clock::time_point target = now_ + std::max(step, Clock::duration::zero());
    run_until_idle();
    while (run_next_due(target))
        run_until_idle();
    now_ = target;
}

void ManualExecutor::run_until_idle() {
    while (run_posted() || run_next_due(now_)) {
    }
}

std::size_t ManualExecutor::pending_tasks() const {
    return static_cast<std::size_t>(std::count_if(
        timers_.begin(), timers_.end(), [](const Timer& t) { return t.handle.pending(); }));
}

}  // namespace quillora::ui
