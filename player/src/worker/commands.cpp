// The play and pause commands, with the pause state table: what TogglePause does depends on
// whether a file is loaded, plays, has finished, or waits for an audio device.

#include <algorithm>

#include "quillora/player/worker.hpp"

namespace quillora::player {

// Plays without an explicit start, so load picks the position from the store. The rank is taken
// before loading and handed to start_catch_up only once the load has been accepted.
Status Worker::dispatch(WorkerCommand::Play& command) {
    const auto [rank, synced] = rank_and_wait(command.request.id);
    const std::string episode = command.request.id;
    QUILLORA_CHECK(load(command.request, std::nullopt));
    start_catch_up(episode, rank, synced);
    return base::Ok{};
}

// The caller names the position, so this path neither waits for a sync nor starts a catch-up, and
// it drops any left from before.
Status Worker::dispatch(WorkerCommand::PlayFrom& command) {
    catch_up_.reset();
    pending_start_ms_.reset();
    return load(command.request, ExplicitStart{command.position_ms, command.speed});
}

Status Worker::pause() {
    catch_up_.reset();
    pending_start_ms_.reset();
    QUILLORA_CHECK(engine_->set_property("pause", "yes"));
    probe_duration();
    playback_.paused = true;
    return save_checkpoint();
}

Status Worker::toggle_pause() {
    // After a lost audio device the toggle means try again. The request is copied because load
    // assigns current_request_ while still reading its argument.
    if (waiting_for_device_) {
        if (!current_request_) return base::Ok{};
        const PlayRequest request = *current_request_;
        return load(request, std::nullopt);
    }
    if (file_loaded_ && !playback_.paused) {
        catch_up_.reset();
        pending_start_ms_.reset();
        QUILLORA_CHECK(engine_->set_property("pause", "yes"));
        probe_duration();
        return save_checkpoint();
    }
    if (file_loaded_) {
        const std::string episode = playback_.episode_id.value_or(std::string());
        const auto [rank, synced] = rank_and_wait(episode);
        QUILLORA_TRY(const auto newer, store_->remote_checkpoint_outranking(episode, rank));
        if (newer) {
            // A negative stored position becomes 0 before the unsigned cast, and a known duration
            // caps it: 90000 in an episode of 60000 gives 60000.
            std::uint64_t target =
                static_cast<std::uint64_t>(std::max<std::int64_t>(newer->position_ms, 0));
            if (playback_.duration_ms) target = std::min(target, *playback_.duration_ms);
            QUILLORA_CHECK(engine_->command(seek_command(target)));
            // The new position is shown at once instead of waiting for the engine to report it.
            playback_.position_ms = target;
            ++playback_.seek_count;
            last_seek_ = SeekMark{target, clock_()};
            last_synced_checkpoint_ = *newer;
        }
        // Playback resumes only after the seek, so nothing is heard from the old place.
        QUILLORA_CHECK(engine_->set_property("pause", "no"));
        probe_duration();
        QUILLORA_CHECK(save_checkpoint());
        start_catch_up(episode, rank, synced);
        return base::Ok{};
    }
    // The end of an episode, or nothing to play, is no failure: the command does nothing.
    if (playback_.finished || !current_request_) return base::Ok{};

    // Adopted, failed, or loading: load again where the episode stands.
    const PlayRequest request = *current_request_;
    const auto [rank, synced] = rank_and_wait(request.id);
    QUILLORA_TRY(const auto newer, store_->remote_checkpoint_outranking(request.id, rank));
    // Passing the speed along keeps load from falling back to the show's or the library's speed. A
    // newer remote checkpoint replaces both position and speed.
    ExplicitStart start{playback_.position_ms, playback_.speed};
    if (newer) {
        last_synced_checkpoint_ = *newer;
        start =
            ExplicitStart{static_cast<std::uint64_t>(std::max<std::int64_t>(newer->position_ms, 0)),
                          newer->speed};
    }
    QUILLORA_CHECK(load(request, start));
    start_catch_up(request.id, rank, synced);
    return base::Ok{};
}

}  // namespace quillora::player
