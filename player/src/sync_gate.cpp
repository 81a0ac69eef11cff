/*
 * Decides when a library sync is due and lets a thread wait a limited time for one. A waiter that
 * finds no sync running leaves a request, which the syncing side collects with take_sync_request;
 * that side brackets its work with begin_sync and finish_sync. All of this state sits behind one
 * mutex, and finish_sync wakes the waiters through the condition variable.
 */
#include "quillora/player/sync_gate.hpp"

namespace quillora::player {
namespace {

class SteadyClock final : public GateClock {
  public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void wait(std::condition_variable& ready, std::unique_lock<std::mutex>& lock,
              Duration timeout) override {
        ready.wait_for(lock, timeout);
    }
};

}  // namespace

SyncGate::SyncGate(bool configured, std::shared_ptr<GateClock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<SteadyClock>()), configured_(configured) {}

// Clears the history of earlier syncs, so a newly configured gate is due at once. Switching off
// also wakes waiters, which then return NotSynced.
void SyncGate::set_configured(bool configured) {
    std::lock_guard lock(mutex_);
    configured_ = configured;
    stopped_ = false;
    last_success_.reset();
    retry_at_.reset();
    requested_ = false;
    if (!configured) {
        in_progress_ = false;
        ready_.notify_all();
    }
}

bool SyncGate::needs_sync() {
    std::lock_guard lock(mutex_);
    const TimePoint now = clock_->now();
    return configured_ && !stopped_ && (!retry_at_ || now >= *retry_at_) &&
           (!last_success_ || now - *last_success_ > kMinInterval);
}

void SyncGate::begin_sync() {
    std::lock_guard lock(mutex_);
    in_progress_ = true;
    requested_ = false;
}

void SyncGate::finish_sync(bool success, bool stop, std::optional<Duration> retry_delay) {
    std::lock_guard lock(mutex_);
    const TimePoint now = clock_->now();
    in_progress_ = false;
    ++completed_;
    stopped_ = stop;
    // A failure leaves last_success_ alone and only sets the earliest retry; a success clears that
    // retry time.
    if (success) {
        last_success_ = now;
        retry_at_.reset();
    } else {
        retry_at_ = now + retry_delay.value_or(kDefaultRetryDelay);
    }
    ready_.notify_all();
}

bool SyncGate::take_sync_request() {
    std::lock_guard lock(mutex_);
    const bool requested = requested_;
    requested_ = false;
    return requested;
}

SyncWait SyncGate::wait_for_sync() {
    // Taken before the lock, so time spent waiting for the mutex counts against the limit.
    const TimePoint deadline = clock_->now() + kWaitLimit;
    std::unique_lock lock(mutex_);
    if (!configured_ || stopped_) return SyncWait::NotNeeded;
    const TimePoint now = clock_->now();
    if (retry_at_ && now < *retry_at_) return SyncWait::NotSynced;
    if (last_success_ && now - *last_success_ <= kMinInterval) return SyncWait::NotNeeded;

    // The count and the last success are remembered so the loop can tell that a sync has finished
    // since, and whether it succeeded.
    const std::uint64_t completed = completed_;
    const std::optional<TimePoint> success = last_success_;
    if (!in_progress_) requested_ = true;
    while (true) {
        if (!configured_ || stopped_) return SyncWait::NotSynced;
        if (completed_ != completed) {
            return last_success_ && last_success_ != success ? SyncWait::Synced
                                                             : SyncWait::NotSynced;
        }
        const TimePoint current = clock_->now();
        if (current >= deadline) return SyncWait::NotSynced;
        // A wake-up, spurious or not, and a time-out both lead back to the checks above, which
        // end the wait once the deadline has passed.
        clock_->wait(ready_, lock, deadline - current);
    }
}

}  // namespace quillora::player
