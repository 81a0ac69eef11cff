// The Now Playing record's derived values, the publishing throttle and the publisher thread.

#include "quillora/player/now_playing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillora::player {

std::string_view state_text(NowPlayingState state) {
    switch (state) {
        case NowPlayingState::Playing:
            return "Playing";
        case NowPlayingState::Paused:
            return "Paused";
        case NowPlayingState::Stopped:
            break;
    }
    return "Stopped";
}

bool is_active(const NowPlaying& record) {
    return record.playback.episode_id.has_value() && !record.playback.finished;
}

// An error counts as Stopped even while the record is still active, so info_of can give a stopped
// state together with the loaded episode's track.
NowPlayingState state_of(const NowPlaying& record) {
    if (!is_active(record) || record.playback.error) return NowPlayingState::Stopped;
    return record.playback.paused ? NowPlayingState::Paused : NowPlayingState::Playing;
}

double clamp_rate(double speed) {
    // This test has to come before the clamp: NaN would pass through std::clamp unchanged.
    // Infinity also gives 1.0, not the upper bound of 3.0.
    if (!std::isfinite(speed)) return 1.0;
    return std::clamp(speed, 0.5, 3.0);
}

namespace mpris {

// An active record describes the loaded episode and its position. Otherwise the track comes from
// up_next, if there is one, and elapsed_ms is left as NowPlayingInfo initialises it.
NowPlayingInfo info_of(const NowPlaying& record) {
    NowPlayingInfo info;
    info.state = state_of(record);
    info.rate = rate_of(record);
    info.has_next = record.has_next;
    const auto artist = [](const std::optional<std::string>& show) -> std::optional<std::string> {
        if (!show || show->empty()) return std::nullopt;
        return show;
    };
    if (is_active(record)) {
        const Playback& playback = record.playback;
        info.track = Track{*playback.episode_id, playback.title, artist(record.show_title),
                           playback.duration_ms, record.artwork_path};
        info.elapsed_ms = playback.position_ms;
    } else if (record.up_next) {
        const NowPlayingEpisode& item = *record.up_next;
        info.track = Track{item.episode_id, item.title, artist(item.show_title), item.duration_ms,
                           item.artwork_path};
    }
    return info;
}

// Estimates where playback stands at `now` if it ran on undisturbed since `at`. From 10,000 ms at
// rate 1.5, 2,001 ms later, the advance of 3,001.5 is truncated and the result is 13,001. Unless
// the state is Playing, the position stays put.
std::uint64_t projected_position_ms(const NowPlaying& last, Clock::time_point at,
                                    Clock::time_point now) {
    const std::uint64_t from = last.playback.position_ms;
    if (state_of(last) != NowPlayingState::Playing || now <= at) return from;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - at).count();
    const double advance = std::trunc(static_cast<double>(elapsed) * rate_of(last));
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Saturates at the maximum: the sum would wrap round, and casting a double beyond the
    // integer's range is undefined.
    if (advance >= static_cast<double>(kMax - from)) return kMax;
    return from + static_cast<std::uint64_t>(advance);
}

bool needs_publish(const NowPlaying& last, Clock::time_point at, const NowPlaying& current,
                   Clock::time_point now) {
    const Playback& a = last.playback;
    const Playback& b = current.playback;
    if (state_of(last) != state_of(current) || a.episode_id != b.episode_id || a.title != b.title ||
        a.duration_ms != b.duration_ms || rate_of(last) != rate_of(current) ||
        last.show_title != current.show_title || last.artwork_path != current.artwork_path ||
        last.up_next != current.up_next || last.has_next != current.has_next) {
        return true;
    }
    // Ordinary playback moves as projected and needs no new post; a seek or a stall shows up as
    // drift beyond the tolerance. The values are unsigned, so the smaller is subtracted from the
    // larger.
    const std::uint64_t projected = projected_position_ms(last, at, now);
    const std::uint64_t position = b.position_ms;
    const std::uint64_t drift = position > projected ? position - projected : projected - position;
    return drift > kPositionToleranceMs;
}

// Posts the first record it reads, then only those that needs_publish picks out. `last` and
// `last_at` change together and only on a post, so small drifts add up against the last posted
// record until they exceed the tolerance.
void now_playing_publisher(std::shared_ptr<StopFlag> stop,
                           std::shared_ptr<const SharedNowPlaying> record,
                           std::function<void(NowPlaying)> post,
                           std::chrono::milliseconds interval) {
    std::optional<NowPlaying> last;
    Clock::time_point last_at;
    while (!stop->is_set()) {
        NowPlaying current = record->read();
        const Clock::time_point now = Clock::now();
        if (!last || needs_publish(*last, last_at, current, now)) {
            // The copy must be made before `current` is moved into post.
            last = current;
            last_at = now;
            post(std::move(current));
        }
        if (stop->wait_for(interval)) break;
    }
}

}  // namespace mpris

}  // namespace quillora::player
