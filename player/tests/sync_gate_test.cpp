/*
 * Checks when a sync gate wants a pass, how long a caller waits for one and which answer it gets.
 * Gate pairs the gate with a clock that both share, so a test can move through back-offs and
 * time-outs without real delay; the last test alone waits in real time. A callback run inside the
 * fake wait plays the part of the syncing side, on the waiting thread itself, so no second thread
 * is needed. A pass is reported as begin_sync followed by finish_sync, whose arguments decide what
 * the gate answers next.
 */
#include "quillora/player/sync_gate.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quillora::player {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when told to. A wait lets the test act while the waiter has let go of
// the gate's lock, then moves the clock by the whole time-out unless the action woke the waiter.
class FakeClock final : public GateClock {
  public:
    TimePoint now() override { return now_; }
    void wait(std::condition_variable&, std::unique_lock<std::mutex>& lock,
              Duration timeout) override {
        ++waits;
        // The callback calls the gate on this same thread, and a std::mutex must not be locked
        // twice by one thread, so the lock is released first and taken again before returning to
        // the waiter.
        lock.unlock();
        bool woken = false;
        if (during_wait) woken = during_wait(timeout);
        lock.lock();
        if (!woken) now_ += timeout;
    }
    void advance(Duration by) { now_ += by; }
    Duration since_start() const { return now_ - TimePoint{}; }

    // Runs inside a wait; returns true when it woke the waiter (the rest of the time-out is
    // not spent).
    std::function<bool(Duration)> during_wait;
    int waits = 0;

  private:
    TimePoint now_{};
};

struct Gate {
    // Declared before the gate because members are initialized in this order and the gate's
    // constructor takes the clock.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    SyncGate gate;
    explicit Gate(bool configured) : gate(configured, clock) {}
};

TEST(SyncGate, UnconfiguredGateNeverWaits) {
    Gate g(false);
    EXPECT_FALSE(g.gate.needs_sync());
    EXPECT_EQ(g.gate.wait_for_sync(), SyncWait::NotNeeded);
    EXPECT_FALSE(g.gate.take_sync_request());
    EXPECT_EQ(g.clock->waits, 0);
}

TEST(SyncGate, ARecentSuccessMakesAPassUnnecessaryForTenSeconds) {
    Gate g(true);
    EXPECT_TRUE(g.gate.needs_sync());
    g.gate.begin_sync();
    g.gate.finish_sync(true, false, std::nullopt);
    // The limit is inclusive: at exactly 10 s the success still counts, at 10.001 s a pass is
    // needed.
    g.clock->advance(10s);
    EXPECT_FALSE(g.gate.needs_sync());
    EXPECT_EQ(g.gate.wait_for_sync(), SyncWait::NotNeeded);
    EXPECT_FALSE(g.gate.take_sync_request());
    g.clock->advance(1ms);
    EXPECT_TRUE(g.gate.needs_sync());
}

TEST(SyncGate, AFailureBacksOffForItsRetryDelay) {
    const struct {
        std::optional<SyncGate::Duration> delay;
        SyncGate::Duration back_off;
    } cases[] = {{std::nullopt, 30s}, {5s, 5s}, {120s, 120s}};
    for (const auto& c : cases) {
        Gate g(true);
        g.gate.begin_sync();
        g.gate.finish_sync(false, false, c.delay);
        // Unlike the success window, the back-off ends exactly at its length: with 120 s, 119.999
        // s is still too early and 120 s needs a pass.
        g.clock->advance(c.back_off - 1ms);
        EXPECT_FALSE(g.gate.needs_sync());
        EXPECT_EQ(g.gate.wait_for_sync(), SyncWait::NotSynced);
        EXPECT_EQ(g.clock->waits, 0) << "no wait during the back-off";
        g.clock->advance(1ms);
        EXPECT_TRUE(g.gate.needs_sync());
    }
}

TEST(SyncGate, AStoppingFailureHoldsUntilConfiguredAgain) {
    Gate g(true);
    g.gate.begin_sync();
    g.gate.finish_sync(false, true, std::nullopt);
    // Far longer than the back-offs tested above, so only the stopping flag can still hold the
    // gate.
    g.clock->advance(1h);
    EXPECT_FALSE(g.gate.needs_sync());
    EXPECT_EQ(g.gate.wait_for_sync(), SyncWait::NotNeeded);
    g.gate.set_configured(true);
    EXPECT_TRUE(g.gate.needs_sync());
}

TEST(SyncGate, AWaitWithNobodySyncingEndsAfterTwoSeconds) {
    Gate g(true);
    EXPECT_EQ(g.gate.wait_for_sync(), SyncWait::NotSynced);
    EXPECT_EQ(g.clock->since_start(), SyncGate::kWaitLimit);
    // The request outlives the wait that timed out, and taking it clears it.
    EXPECT_TRUE(g.gate.take_sync_request());
    EXPECT_FALSE(g.gate.take_sync_request());
}

TEST(SyncGate, APassThatEndsDuringTheWaitEndsIt) {
    const struct {
        bool success;
        SyncWait answer;
    } cases[] = {{true, SyncWait::Synced}, {false, SyncWait::NotSynced}};
    for (const auto& c : cases) {
        Gate g(true);
        g.clock->during_wait = [&](SyncGate::Duration) {
            EXPECT_TRUE(g.gate.take_sync_request());
            g.gate.begin_sync();
            g.clock->advance(500ms);
            g.gate.finish_sync(c.success, false, std::nullopt);
            return true;
        };
        EXPECT_EQ(g.gate.wait_for_sync(), c.answer);
        // Only the callback's 500 ms passed: returning true keeps the fake clock from adding the
        // time-out.
        EXPECT_EQ(g.clock->since_start(), 500ms);
    }
}

TEST(SyncGate, APassInProgressIsWaitedForWithoutANewRequest) {
    Gate g(true);
    g.gate.begin_sync();
    g.clock->during_wait = [&](SyncGate::Duration) {
        g.gate.finish_sync(true, false, std::nullopt);
        return true;
    };
    EXPECT_EQ(g.gate.wait_for_sync(), SyncWait::Synced);
    EXPECT_FALSE(g.gate.take_sync_request());
}

TEST(SyncGate, SwitchingSyncOffWakesTheWaiter) {
    Gate g(true);
    g.clock->during_wait = [&](SyncGate::Duration) {
        g.gate.set_configured(false);
        return true;
    };
    EXPECT_EQ(g.gate.wait_for_sync(), SyncWait::NotSynced);
    EXPECT_EQ(g.clock->since_start(), SyncGate::Duration::zero());
}

TEST(SyncGate, BeginningAPassTakesThePendingRequest) {
    Gate g(true);
    // The timed-out wait is what leaves a request pending for begin_sync to clear.
    EXPECT_EQ(g.gate.wait_for_sync(), SyncWait::NotSynced);
    g.gate.begin_sync();
    EXPECT_FALSE(g.gate.take_sync_request());
}

TEST(SyncGate, TheRealClockBoundsTheWait) {
    SyncGate gate(true);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(gate.wait_for_sync(), SyncWait::NotSynced);
    // Only a lower bound, so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - started, SyncGate::kWaitLimit);
}

}  // namespace
}  // namespace quillora::player
