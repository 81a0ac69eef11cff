#pragma once

// The Now Playing record: what the desktop's media controls show about playback (title, show,
// artwork, duration, position, rate and whether playback runs). The root view rewrites the shared
// record from the player's snapshot on its poll; the "now-playing" thread looks at it every
// 250 ms and hands a copy to the media controls only when it changed in a way a user could
// notice, so that the controls are not rewritten while the position merely advances as they
// predict it themselves.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quillora/player/playback.hpp"

namespace quillora::player {

// The episode offered while nothing plays.
struct NowPlayingEpisode {
    std::optional<std::uint64_t> duration_ms;
    std::string episode_id;
    std::string title;
    std::string show_title;
    std::optional<std::string> artwork_path;

    bool operator==(const NowPlayingEpisode&) const = default;
};

struct NowPlaying {
    // Copy of the player's snapshot.
    Playback playback;
    // Shown when no episode is loaded or the loaded one has finished.
    std::optional<NowPlayingEpisode> up_next;
    // Show title and artwork file of the loaded episode.
    std::optional<std::string> show_title;
    std::optional<std::string> artwork_path;
    // A next episode exists: the next-track control is enabled by it.
    bool has_next = false;

    bool operator==(const NowPlaying&) const = default;
};

// The playback state as the media controls name it.
enum class NowPlayingState : std::uint8_t { Playing, Paused, Stopped };

// "Playing", "Paused" or "Stopped".
std::string_view state_text(NowPlayingState state);

// An episode is loaded and has not finished.
bool is_active(const NowPlaying& record);
// Stopped when nothing is loaded, the episode has finished or playback failed; else paused or
// playing.
NowPlayingState state_of(const NowPlaying& record);
// The speed limited to 0.5..3.0; a speed that is not a finite number counts as 1.0.
double clamp_rate(double speed);
inline double rate_of(const NowPlaying& record) {
    return clamp_rate(record.playback.speed);
}

// The record shared by the root view, which writes it, and the publisher thread, which copies it
// out; the lock is held only for the copy.
class SharedNowPlaying {
  public:
    NowPlaying read() const {
        std::lock_guard lock(mutex_);
        return record_;
    }
    void write(NowPlaying record) {
        std::lock_guard lock(mutex_);
        record_ = std::move(record);
    }

  private:
    mutable std::mutex mutex_;
    NowPlaying record_;
};

namespace mpris {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kPublishInterval{250};
// How far the position may stray from the one projected from the last publish.
inline constexpr std::uint64_t kPositionToleranceMs = 500;

// What the media controls show of a record: the loaded episode while it is active, else the
// up-next episode, else nothing.
struct Track {
    std::string episode_id;
    std::string title;
    std::optional<std::string> artist;  // never empty
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::string> artwork_path;

    bool operator==(const Track&) const = default;
};
struct NowPlayingInfo {
    std::optional<Track> track;
    std::uint64_t elapsed_ms = 0;  // 0 unless active
    NowPlayingState state = NowPlayingState::Stopped;
    double rate = 1.0;  // clamped, also while paused
    bool has_next = false;

    bool operator==(const NowPlayingInfo&) const = default;
};
NowPlayingInfo info_of(const NowPlaying& record);

// The position `last` predicts for `now` when it was published at `at`: its position, plus the
// time since then at its rate while it plays.
std::uint64_t projected_position_ms(const NowPlaying& last, Clock::time_point at,
                                    Clock::time_point now);

// Whether `current` must be published, `last` having been published at `at`: when the state,
// episode, title, duration, rate, show title, artwork, up-next episode or next flag differ, or when
// the position strays more than 500 ms from the projection.
bool needs_publish(const NowPlaying& last, Clock::time_point at, const NowPlaying& current,
                   Clock::time_point now);

// The publisher thread's stop flag: setting it wakes the thread at once.
class StopFlag {
  public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }
    bool is_set() const {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    // Waits up to `timeout`; gives whether the flag is set.
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return stopped_; });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
};

// The body of the "now-playing" thread: until `stop` is set, copies the shared record every
// `interval` and hands the copy to `post` the first time and whenever needs_publish says so.
// `post` must not wait for the thread that publishes (it only queues the copy).
void now_playing_publisher(std::shared_ptr<StopFlag> stop,
                           std::shared_ptr<const SharedNowPlaying> record,
                           std::function<void(NowPlaying)> post,
                           std::chrono::milliseconds interval = kPublishInterval);

}  // namespace mpris

}  // namespace quillora::player
