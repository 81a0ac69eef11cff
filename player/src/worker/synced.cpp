// Reconciling with listening positions that other devices recorded and a sync pass brought in:
// the catch-up right after a play, and the adoption of another device's playback while idle.

#include <algorithm>
#include <limits>

#include "quillora/base/uuid.hpp"
#include "quillora/player/worker.hpp"

namespace quillora::player {
namespace {

// Measured from the moment the catch-up was armed, and inclusive: a check exactly 15 s later still
// applies.
constexpr auto kCatchUpWindow = std::chrono::seconds(15);

// A synced position as a target within the episode: never negative, never past its end.
std::uint64_t synced_target(const core::SyncedPosition& position,
                            std::optional<std::uint64_t> duration_ms) {
    // Clamped before the cast: -1 would otherwise wrap to the largest 64-bit value and land at the
    // episode's end instead of at 0.
    const auto target = static_cast<std::uint64_t>(std::max<std::int64_t>(position.position_ms, 0));
    return duration_ms ? std::min(target, *duration_ms) : target;
}

std::uint64_t saturating_ms(std::chrono::steady_clock::duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// The rank is read before the wait, so a checkpoint that arrives during it or later can still
// outrank what was known at the start. Without a gate there is no wait, and the result counts as
// not synced.
std::pair<std::uint64_t, bool> Worker::rank_and_wait(const std::string& episode_id) {
    const std::uint64_t rank = store_->episode_checkpoint_rank(episode_id).value_or(0);
    const bool synced = gate_ && gate_->wait_for_sync() == SyncWait::Synced;
    return {rank, synced};
}

void Worker::start_catch_up(const std::string& episode_id, std::uint64_t rank, bool synced) {
    // A pass that finished during the wait brought the newest position in already.
    if (synced) {
        catch_up_.reset();
    } else {
        catch_up_ = CatchUp{episode_id, clock_(), rank};
    }
}

// Tries the catch-up first and the adoption second. The returns for active playback and for a
// recent user command leave synced_check_pending_ set, so the question stays open; the paths that
// reach an answer or an error clear it.
void Worker::synced_check() {
    const TimePoint now = clock_();
    if (catch_up_) {
        // A paused playback that is still loading counts as under way. Once one condition fails,
        // the catch-up is dropped, not suspended.
        const bool applies = playback_.episode_id == catch_up_->episode_id &&
                             (!playback_.paused || playback_.loading) && !playback_.finished &&
                             now - catch_up_->at <= kCatchUpWindow;
        if (!applies) catch_up_.reset();
    }
    if (catch_up_) {
        auto newer = store_->remote_checkpoint_outranking(catch_up_->episode_id, catch_up_->rank);
        if (!newer) {
            synced_check_pending_ = false;
            fail("Adopt synced playback: ", newer.error());
            return;
        }
        if (*newer) {
            const core::SyncedPosition& position = **newer;
            const std::uint64_t target = synced_target(position, playback_.duration_ms);
            // With no file loaded there is nothing to seek in yet, so the target is kept as the
            // pending start.
            if (!file_loaded_) {
                pending_start_ms_ = target;
            } else {
                // The seek is sent only if the speed reset worked, and the position, seek count
                // and rank below change only if both did.
                Status sought = reset_gap_speed();
                if (sought) sought = engine_->command(seek_command(target));
                if (!sought) {
                    synced_check_pending_ = false;
                    fail("Adopt synced playback: ", sought.error());
                    return;
                }
                last_seek_ = SeekMark{target, now};
                was_playing_ = false;
            }
            playback_.position_ms = target;
            sleep_follow_position();
            ++playback_.seek_count;
            // Raises the bar but keeps the window's start: after rank 5 gave way to 7, the next
            // position has to outrank 7 within the same 15 s.
            catch_up_->rank = position.rank;
            last_synced_checkpoint_ = position;
            synced_check_pending_ = false;
            return;
        }
    }

    const bool active =
        playback_.episode_id && !(playback_.paused && !playback_.loading) && !playback_.finished;
    if (active) return;  // looked at again once playback stops
    if (last_user_command_ &&
        now - *last_user_command_ < std::chrono::milliseconds(core::kAdoptionQuietMs)) {
        return;
    }
    synced_check_pending_ = false;
    std::optional<std::uint64_t> since;
    if (last_user_command_) since = saturating_ms(now - *last_user_command_);
    auto candidate = store_->synced_playback_candidate(
        core::CandidateContext{false, since, last_synced_checkpoint_});
    if (!candidate) {
        fail("Adopt synced playback: ", candidate.error());
        return;
    }
    if (*candidate) adopt(std::move(**candidate));
}

// Takes over the candidate without loading its audio: the engine is stopped and the episode is
// shown paused at the synced position. If a step up to the stop fails, the episode, session and
// position stay as they were.
void Worker::adopt(core::PlaybackCandidate candidate) {
    Status stopped = sleep_off();
    sleep_.fired.reset();
    if (stopped) stopped = engine_->set_property("pause", "yes");
    if (stopped) stopped = engine_->command({"stop"});
    if (!stopped) {
        fail("Adopt synced playback: ", stopped.error());
        return;
    }
    // Events still queued belong to the stopped playback and must not be applied to the adopted
    // episode.
    discard_events();
    cancel_pause_analysis();
    analysis_ = pauses::Off{};
    file_loaded_ = false;
    checkpoints_suppressed_ = true;
    waiting_for_device_ = false;
    gap_factor_ = 1.0;
    was_playing_ = false;
    speed_change_.reset();
    session_id_ = base::new_uuid_v4();
    show_id_ = candidate.episode.subscription_id;

    const core::SyncedPosition& position = candidate.position;
    playback_.episode_id = candidate.episode.id;
    playback_.title = candidate.episode.title;
    playback_.duration_ms.reset();
    // A negative duration is treated as unknown, since the cast would turn it into a huge length.
    if (candidate.episode.duration_ms && *candidate.episode.duration_ms >= 0) {
        playback_.duration_ms = static_cast<std::uint64_t>(*candidate.episode.duration_ms);
    }
    playback_.position_ms =
        static_cast<std::uint64_t>(std::max<std::int64_t>(position.position_ms, 0));
    ++playback_.seek_count;
    playback_.stored_position_ms.reset();
    playback_.speed = position.speed;
    playback_.adopted = true;
    playback_.paused = true;
    playback_.loading = false;
    playback_.finished = false;
    playback_.sleep_stopped = false;
    playback_.sleep.reset();
    playback_.pause_status = PauseStatus{};
    playback_.error.reset();
    last_synced_checkpoint_ = position;
    // Moved last, because the assignments above still read the episode.
    current_request_ = std::move(candidate.episode);
}

}  // namespace quillora::player
