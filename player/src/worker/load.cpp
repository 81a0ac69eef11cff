// Loading an episode with its start position, speed and skips; seeking; changing the speed; and
// moving on when an episode ends.

#include <algorithm>
#include <cmath>
#include <limits>

#include "quillora/base/unicode.hpp"
#include "quillora/base/uuid.hpp"
#include "quillora/player/worker.hpp"

namespace quillora::player {
namespace {

constexpr std::uint64_t kMaxPosition = std::numeric_limits<std::int64_t>::max();

// Stops at the largest value instead of wrapping, so a huge sum still compares as too long in
// plan_start.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

std::optional<std::uint64_t> record_duration(const PlayRequest& request) {
    // A negative duration counts as unknown; cast to unsigned it would become an enormous length.
    if (!request.duration_ms || *request.duration_ms < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*request.duration_ms);
}

std::uint64_t stored_position(const std::optional<std::int64_t>& position) {
    return position && *position > 0 ? static_cast<std::uint64_t>(*position) : 0;
}

}  // namespace

// Chooses the start and the skips. A resume position wins over the intro; with a known duration
// the start is the intro's end; otherwise the intro is deferred until on_file_loaded can ask the
// engine for the length.
StartPlan plan_start(std::optional<std::uint64_t> resume_ms, std::uint32_t skip_intro_seconds,
                     std::uint32_t skip_outro_seconds, std::optional<std::uint64_t> duration_ms) {
    // Seconds of 32 bits times 1,000 always fit 64 bits.
    std::uint64_t intro = std::uint64_t{skip_intro_seconds} * 1000;
    std::uint64_t outro = std::uint64_t{skip_outro_seconds} * 1000;
    // Skips that would leave nothing to play are both dropped. Intro 30 s and outro 20 s in 60000
    // ms start at 30000 and keep the outro; in 50000 ms the sum reaches the duration and both
    // become 0.
    if (duration_ms && saturating_add(intro, outro) >= *duration_ms) intro = outro = 0;
    if (resume_ms) return StartPlan{*resume_ms, 0, outro};
    if (duration_ms) return StartPlan{intro, 0, outro};
    return StartPlan{0, intro, outro};
}

// Replaces whatever plays with the requested episode. Settings and positions are read and the old
// episode is saved before the engine is stopped, so an error up to there leaves the current file
// playing. Success means the engine took the load command; on_file_loaded completes the start.
Status Worker::load(const PlayRequest& request, std::optional<ExplicitStart> start) {
    QUILLORA_TRY(const core::ShowSettings show, store_->show_settings(request.subscription_id));
    double speed = 0;
    if (start) {
        speed = start->speed;
    } else if (show.playback_speed) {
        speed = *show.playback_speed;
    } else {
        QUILLORA_TRY(speed, store_->default_speed());
    }

    std::optional<std::uint64_t> resume;
    if (start) {
        QUILLORA_TRY(const auto stored, store_->resume_position(request.id));
        // The later of the two positions wins: a start at 40000 with 55000 stored begins at 55000.
        resume = std::max(start->position_ms, stored_position(stored));
    } else {
        QUILLORA_TRY(const bool played, store_->is_played(request.id));
        // A played episode gets no resume position and so starts afresh with its intro skip. A
        // stored 0 still counts as a resume position and suppresses that skip.
        if (!played) {
            QUILLORA_TRY(const auto stored, store_->resume_position(request.id));
            if (stored) resume = stored_position(stored);
        }
    }
    const std::optional<std::uint64_t> duration = record_duration(request);
    StartPlan plan = plan_start(resume, show.skip_intro_seconds.value_or(0),
                                show.skip_outro_seconds.value_or(0), duration);

    // The episode being replaced keeps where it was.
    if (file_loaded_) probe_duration();
    const bool same = playback_.episode_id == request.id;
    // Must run before playback_ and session_id_ are overwritten below, because save_checkpoint
    // takes the episode, position and session from them.
    if (!same || (file_loaded_ && !playback_.paused)) QUILLORA_CHECK(save_checkpoint());
    if (start) {
        // Read again because the save above may just have moved this same episode's position
        // forward.
        QUILLORA_TRY(const auto stored, store_->resume_position(request.id));
        plan.start_ms = std::max(plan.start_ms, stored_position(stored));
    }

    current_request_ = request;
    enclosure_url_ = request.enclosure_url;
    measured_duration_written_.reset();
    last_duration_attempt_.reset();
    waiting_for_device_ = false;
    device_list_.reset();
    // This list is the baseline that on_device_list_change compares with, so only a later
    // difference triggers another attempt.
    if (engine_->observes_devices()) device_list_ = engine_->get_property("audio-device-list");

    QUILLORA_TRY(const auto local_file, store_->ready_download_path(request.id));
    const std::string address =
        local_file ? base::to_utf8_lossy(local_file->native()) : request.enclosure_url;
    // Only a streamed episode can be judged to have ended early; a downloaded file's end is taken
    // as it comes.
    streaming_ = !local_file;

    QUILLORA_CHECK(engine_->command({"stop"}));
    // Events left from the old file must go, or its error could be taken for a failure of the new
    // episode.
    discard_events();
    file_loaded_ = false;
    last_seek_.reset();
    pending_start_ms_.reset();

    playback_.episode_id = request.id;
    playback_.title = request.title;
    playback_.duration_ms = duration;
    playback_.position_ms = plan.start_ms;
    playback_.seek_count = 0;
    playback_.stored_position_ms.reset();
    playback_.speed = speed;
    playback_.loading = true;
    playback_.paused = false;
    playback_.adopted = false;
    playback_.finished = false;
    playback_.sleep_stopped = false;
    playback_.error.reset();
    playback_.pause_status = PauseStatus{};
    checkpoints_suppressed_ = false;
    // A new session makes the next save_checkpoint count as a library write, so the lists pick up
    // the change.
    session_id_ = base::new_uuid_v4();
    intro_skip_ms_ = plan.deferred_intro_ms;
    quick_until_ = clock_() + kQuickPhase;
    sleep_fired_ = false;
    was_playing_ = false;

    // The sleep timer follows the new episode.
    if (sleep_.phase == SleepTimer::Phase::Fading) sleep_.fade_origin_ms = plan.start_ms;
    // During a fade save_checkpoint stores the fade origin instead of the position, which is why
    // the origin had to move to the new start first.
    sleep_follow_position();

    QUILLORA_TRY(const core::AudioProcessing audio,
                 store_->audio_processing(request.subscription_id));
    level_speech_ = audio.level_speech;
    shorten_pauses_ = audio.shorten_pauses;
    show_id_ = request.subscription_id;
    outro_skip_ms_ = plan.outro_ms;
    // With the factor back at 1, the plain speed sent to the engine below matches playback_.speed.
    gap_factor_ = 1.0;
    saved_time_ = 0;
    speed_change_.reset();
    QUILLORA_CHECK(apply_audio_filters());
    start_pause_analysis(local_file);

    QUILLORA_CHECK(engine_->set_property("speed", number_text(speed)));
    QUILLORA_CHECK(engine_->set_property("pause", "no"));
    return engine_->command(loadfile_command(*engine_, address, plan.start_ms));
}

Status Worker::seek_to(std::uint64_t position_ms) {
    QUILLORA_CHECK(reset_gap_speed());
    sleep_fired_ = false;
    was_playing_ = false;
    const std::uint64_t target = position_ms > kMaxPosition ? 0 : position_ms;
    QUILLORA_CHECK(engine_->command(seek_command(target)));
    playback_.position_ms = target;
    ++playback_.seek_count;
    last_seek_ = SeekMark{target, clock_()};
    return save_checkpoint();
}

// Takes either a relative or an absolute target; without by_seconds, to_ms must be set because it
// is dereferenced. With a file loaded the engine seeks, otherwise only the remembered position
// changes.
Status Worker::seek(std::optional<double> by_seconds, std::optional<std::uint64_t> to_ms) {
    const auto within_duration = [&](std::uint64_t target) {
        return playback_.duration_ms ? std::min(target, *playback_.duration_ms) : target;
    };
    if (file_loaded_) {
        catch_up_.reset();
        pending_start_ms_.reset();
        std::uint64_t target = 0;
        if (by_seconds) {
            double seconds = static_cast<double>(playback_.position_ms) / 1000.0 + *by_seconds;
            seconds = std::max(seconds, 0.0);
            if (playback_.duration_ms) {
                seconds = std::min(seconds, static_cast<double>(*playback_.duration_ms) / 1000.0);
            }
            const double ms = std::round(seconds * 1000.0);
            // The limit is tested before the cast, since converting a double outside the integer's
            // range is undefined. From 1500 ms, a step of 0.25 s gives 1750.
            target = ms >= static_cast<double>(kMaxPosition) ? kMaxPosition
                                                             : static_cast<std::uint64_t>(ms);
        } else {
            target = within_duration(*to_ms);
            // Seeking to the current place sends nothing to the engine and writes no checkpoint.
            if (target == playback_.position_ms) return base::Ok{};
        }
        QUILLORA_CHECK(seek_to(target));
        sleep_follow_position();
        return base::Ok{};
    }
    // Nothing to seek in, or an episode that has ended: the seek does nothing and fails nothing
    // (a replay from a position is the window's to start).
    if (!current_request_ || playback_.finished) return base::Ok{};

    // Adopted, failed or still loading: only the position moves; the next load starts there.
    catch_up_.reset();
    pending_start_ms_.reset();
    std::uint64_t target = 0;
    if (by_seconds) {
        const double moved =
            static_cast<double>(playback_.position_ms) + std::trunc(*by_seconds * 1000.0);
        // At 5000 ms a step of -10 s gives -5000, which becomes 0 here.
        target = moved <= 0                                   ? 0
                 : moved >= static_cast<double>(kMaxPosition) ? kMaxPosition
                                                              : static_cast<std::uint64_t>(moved);
    } else {
        target = *to_ms;
    }
    // toggle_pause passes this position to load as an explicit start.
    playback_.position_ms = within_duration(target);
    ++playback_.seek_count;
    // Lifted before the save, which would otherwise return without writing.
    checkpoints_suppressed_ = false;
    playback_.adopted = false;
    return save_checkpoint();
}

Status Worker::set_speed(double speed) {
    catch_up_.reset();
    pending_start_ms_.reset();
    checkpoints_suppressed_ = false;
    playback_.adopted = false;
    // Pause shortening's factor stays on top of the new speed.
    QUILLORA_CHECK(engine_->set_property("speed", number_text(speed * gap_factor_)));
    // The change is recorded only when a loaded file's effective speed differs. With a factor of
    // 1.2, going from 1.0 to 1.5 records 1.2 to 1.8.
    if (playback_.speed * gap_factor_ != speed * gap_factor_ && file_loaded_) {
        speed_change_ = SpeedChange{{},
                                    playback_.speed * gap_factor_,
                                    speed * gap_factor_,
                                    static_cast<double>(playback_.position_ms) / 1000.0};
    } else {
        speed_change_.reset();
    }
    // Assigned only now because the comparison above needs the old speed.
    playback_.speed = speed;
    // A speed change is also the library's new default speed.
    QUILLORA_CHECK(store_->set_default_speed(speed));
    if (playback_.episode_id && !playback_.finished) return save_checkpoint();
    return base::Ok{};
}

// Ends the current episode once and moves on to the next. Both the engine's end of file and
// outro_skip lead here, and the finished flag makes a second call do nothing.
Status Worker::finish_episode() {
    if (playback_.finished) return base::Ok{};
    // An outro skip arrives here early, so the position is moved to the end: an episode of 1800000
    // ms cut at 1770000 is saved as 1800000.
    if (playback_.duration_ms) playback_.position_ms = *playback_.duration_ms;
    playback_.finished = true;
    playback_.paused = true;
    file_loaded_ = false;
    catch_up_.reset();
    pending_start_ms_.reset();
    QUILLORA_CHECK(save_checkpoint());
    if (!playback_.episode_id) return base::Ok{};

    const std::string episode = *playback_.episode_id;
    // The show's own mode takes precedence; the library's mode is read only when the show has
    // none.
    std::optional<core::NextEpisodeMode> mode;
    if (show_id_) {
        QUILLORA_TRY(const core::ShowSettings show, store_->show_settings(*show_id_));
        mode = show.next_episode_mode;
    }
    if (!mode) {
        QUILLORA_TRY(mode, store_->next_episode_mode());
    }
    // Asked before advance_queue works on the queue, since the answer decides below whether to
    // follow the queue from this episode or take its head.
    QUILLORA_TRY(const bool was_queued, store_->is_queued(episode));
    QUILLORA_TRY(auto after_in_queue, store_->advance_queue(episode));

    std::optional<core::Episode> next;
    if (*mode == core::NextEpisodeMode::SamePodcast) {
        QUILLORA_TRY(next, store_->next_unplayed_in_show(episode));
    } else if (was_queued) {
        next = std::move(after_in_queue);
    } else {
        QUILLORA_TRY(auto head, store_->queue_head());
        if (head) next = std::move(head->episode);
    }
    // An episode or chapter timer ends playback here.
    if (sleep_stops_at_end()) return base::Ok{};
    // With no next episode the state stays finished and paused, and toggle_pause then does
    // nothing.
    if (!next) return base::Ok{};
    return load(*next, std::nullopt);
}

}  // namespace quillora::player
