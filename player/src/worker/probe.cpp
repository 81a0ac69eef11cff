// The audio filters, and the probe that brings the engine's clock into the published state:
// position (with seek settling), the lag of speed changes, duration and pause state.

#include <algorithm>
#include <cmath>

#include "quillora/player/worker.hpp"

namespace quillora::player {
namespace {

// How far a reading may be from a seek's target before it counts as one from before the seek,
// and for how long after the seek such readings are ignored.
constexpr std::uint64_t kSeekSettleMs = 750;
constexpr auto kSeekSettleTime = std::chrono::seconds(3);
// A speed change whose effect shows later than this is given up.
constexpr double kSpeedChangeLimit = 3.0;
constexpr std::size_t kLagSamples = 5;

}  // namespace

double speed_change_lag(const std::deque<double>& samples) {
    if (samples.empty()) return 0.6;
    const double largest = *std::max_element(samples.begin(), samples.end());
    return std::clamp(largest + 0.05, 0.2, 1.0);
}

std::optional<double> upper_median(std::vector<double> samples) {
    if (samples.empty()) return std::nullopt;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

Status Worker::apply_audio_filters() {
    const std::string chain = level_speech_ ? std::string(kSpeechLevelFilter) : std::string();
    if (chain == applied_filters_) return base::Ok{};
    QUILLORA_CHECK(engine_->set_property("af", chain));
    applied_filters_ = chain;
    return base::Ok{};
}

Status Worker::audio_settings_changed() {
    if (!show_id_) return base::Ok{};  // the next load reads the switches
    QUILLORA_TRY(const core::ShowSettings show, store_->show_settings(*show_id_));
    QUILLORA_TRY(const bool level_speech, store_->setting_flag(core::setting_keys::level_speech));
    level_speech_ = show.level_speech.value_or(level_speech);
    return apply_audio_filters();
}

void Worker::probe_duration() {
    const bool playing = file_loaded_ && !playback_.paused;
    const TimePoint now = clock_();
    const double dt =
        previous_probe_ ? std::chrono::duration<double>(now - *previous_probe_).count() : 0.0;
    previous_probe_ = now;

    if (const auto time = read_number(engine_->get_property("time-pos"))) {
        double seconds = *time;
        if (speed_change_) {
            SpeedChange& change = *speed_change_;
            if (playing) change.elapsed += dt;
            const double predicted = change.start_position + change.elapsed * change.from_speed;
            bool ended = false;
            if (change.to_speed > change.from_speed) {
                if (predicted - *time > 0.03) {
                    change.samples.push_back(change.elapsed +
                                             (predicted - *time) /
                                                 (change.to_speed - change.from_speed));
                }
                ended = *time >= predicted || change.elapsed > kSpeedChangeLimit;
            } else {
                ended = *time <= predicted || change.elapsed > kSpeedChangeLimit;
            }
            if (ended) {
                const auto lag = upper_median(std::move(change.samples));
                if (lag && *lag >= 0.02 && *lag < 2.0) {
                    lag_samples_.push_back(*lag);
                    if (lag_samples_.size() > kLagSamples) lag_samples_.pop_front();
                }
                speed_change_.reset();
            } else {
                seconds = predicted;
            }
        }

        const std::uint64_t position =
            seconds <= 0 ? 0 : static_cast<std::uint64_t>(seconds * 1000.0);
        // Right after a seek the engine may still report where it was: keep the target.
        const bool unsettled =
            last_seek_ && now - last_seek_->at <= kSeekSettleTime &&
            (position > last_seek_->target_ms ? position - last_seek_->target_ms
                                              : last_seek_->target_ms - position) >= kSeekSettleMs;
        if (!unsettled) {
            if (playing && position != playback_.position_ms) quick_until_.reset();
            playback_.position_ms = position;
            last_seek_.reset();
        }
    }

    if (const auto duration = read_number(engine_->get_property("duration"));
        duration && *duration > 0) {
        playback_.duration_ms = static_cast<std::uint64_t>(*duration * 1000.0);
        write_measured_duration();
    }
    if (const auto paused = engine_->get_property("pause")) playback_.paused = *paused == "yes";
}

void Worker::write_measured_duration() {
    const std::uint64_t duration = *playback_.duration_ms;
    if (measured_duration_written_ == duration || !playback_.episode_id) return;
    const TimePoint now = clock_();
    if (last_duration_attempt_ && now - *last_duration_attempt_ < std::chrono::seconds(1)) return;
    last_duration_attempt_ = now;
    const auto clamped = static_cast<std::int64_t>(std::min<std::uint64_t>(duration, INT64_MAX));
    if (auto saved = store_->save_measured_duration(*playback_.episode_id, enclosure_url_, clamped);
        !saved) {
        fail("Save episode duration: ", saved.error());
        return;
    }
    measured_duration_written_ = duration;
    if (playback_.error && playback_.error->starts_with("Save episode duration:")) {
        playback_.error.reset();
    }
}

}  // namespace quillora::player
