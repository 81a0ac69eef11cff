#pragma once

// Orders playback against sync. Before the audio thread loads or resumes an episode it gives a
// sync pass the chance to bring in a position that another device recorded, waiting a bounded
// time, so that playback does not start from a stale position and then jump. Shared by the root
// view (which starts passes), the sync worker (which reports their end) and the audio thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace quillora::player {

// The answer to the audio thread.
enum class SyncWait : std::uint8_t {
    // Sync is off or stopped, or succeeded recently.
    NotNeeded,
    // A pass finished during the wait with a new success.
    Synced,
    // No fresh success: in back-off, the wait limit passed, sync was switched off, or the pass
    // failed.
    NotSynced,
};

// The gate's time: the monotonic clock, and a wait on its condition variable. Tests give a fake.
class GateClock {
  public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~GateClock() = default;
    virtual TimePoint now() = 0;
    // Waits on `ready` (whose mutex `lock` holds) for a notification, at most `timeout`.
    virtual void wait(std::condition_variable& ready, std::unique_lock<std::mutex>& lock,
                      Duration timeout) = 0;
};

class SyncGate {
  public:
    using Duration = GateClock::Duration;
    using TimePoint = GateClock::TimePoint;

    static constexpr Duration kMinInterval = std::chrono::seconds(10);
    static constexpr Duration kWaitLimit = std::chrono::seconds(2);
    static constexpr Duration kDefaultRetryDelay = std::chrono::seconds(30);

    // `configured`: sync is set up for the library. Without a clock, the steady clock.
    explicit SyncGate(bool configured, std::shared_ptr<GateClock> clock = nullptr);

    // Sync switched on or off (or signed in again): every timing field and the stop are reset.
    // Switching off also ends a pass in progress and wakes every waiter.
    void set_configured(bool configured);
    // Whether a pass is due: set up, not stopped, past the retry deadline and no success in the
    // last 10 s. Passes in progress are the caller's to check.
    bool needs_sync();
    void begin_sync();
    // The end of a pass. A failure sets the retry deadline to now plus `retry_delay` (30 s when
    // none); `stop` keeps automatic sync off until set_configured.
    void finish_sync(bool success, bool stop, std::optional<Duration> retry_delay);
    // Whether the audio thread asked for a pass since the last call (or begin_sync).
    bool take_sync_request();
    // On the audio thread before it loads or resumes: waits at most 2 s for a pass to finish.
    SyncWait wait_for_sync();

  private:
    std::shared_ptr<GateClock> clock_;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool configured_;
    bool stopped_ = false;
    bool in_progress_ = false;
    bool requested_ = false;
    std::uint64_t completed_ = 0;
    std::optional<TimePoint> last_success_;
    std::optional<TimePoint> retry_at_;
};

}  // namespace quillora::player
