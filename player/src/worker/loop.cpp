// The audio thread's loop: one turn takes the engine's events, reconciles with synced positions,
// probes, writes the periodic checkpoint, skips an outro, publishes, and handles one command.

#include <algorithm>
#include <cstdio>

#include "quillora/base/uuid.hpp"
#include "quillora/player/gap_speed.hpp"
#include "quillora/player/worker.hpp"

namespace quillora::player {

Worker::Worker(std::unique_ptr<Engine> engine, core::Store store,
               base::Receiver<WorkerCommand> commands, std::shared_ptr<PlaybackSlot> snapshot,
               std::shared_ptr<SyncGate> gate, Clock clock)
    : engine_(std::move(engine)),
      store_(std::move(store)),
      commands_(std::move(commands)),
      snapshot_(std::move(snapshot)),
      gate_(std::move(gate)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {
    auto [sender, receiver] = base::channel<pauses::AnalysisResult>();
    analysis_sender_.emplace(std::move(sender));
    analysis_results_.emplace(std::move(receiver));
}

Worker::~Worker() {
    // Nobody waits for an analysis any more.
    cancel_pause_analysis();
    // The engine goes before the store connection.
    engine_.reset();
    store_.reset();
}

void Worker::run() {
    start();
    while (true) {
        advance();
        publish();
        if (!wait_for_command()) break;
    }
    exit();
}

void Worker::start() {
    playback_ = Playback{};
    if (auto speed = store_->default_speed()) playback_.speed = *speed;
    session_id_ = base::new_uuid_v4();
    synced_check_pending_ = true;
    last_checkpoint_at_ = clock_();
    previous_turn_at_ = last_checkpoint_at_;
    if (auto filters = apply_audio_filters(); !filters) fail("Audio filters: ", filters.error());
}

void Worker::advance() {
    drain_events();
    if (synced_check_pending_) synced_check();
    if (file_loaded_) probe_duration();
    const TimePoint now = clock_();
    const auto dt = now - previous_turn_at_;
    if (sleep_.fired) sleep_.fired->age += dt;
    sleep_step(dt);
    periodic_checkpoint();
    outro_skip();
    pause_analysis_turn();
    previous_turn_at_ = now;
    if (auto shortened = apply_gap_speed(); !shortened) {
        fail("Shorten pauses: ", shortened.error());
    }
    refresh_status();
}

std::chrono::steady_clock::duration Worker::turn_wait() {
    std::chrono::steady_clock::duration wait = kTurn;
    if (sleep_.phase == SleepTimer::Phase::Fading) {
        wait = kFadeTurn;
    } else if (quick_until_ && clock_() < *quick_until_) {
        wait = kQuickTurn;
    } else {
        quick_until_.reset();
    }
    const auto* ready = std::get_if<pauses::Ready>(&analysis_);
    if (!ready || !file_loaded_ || playback_.paused) return wait;
    const double position = static_cast<double>(playback_.position_ms) / 1000.0;
    const auto next = next_gap_switch(*ready->gaps, position, playback_.speed, lag());
    if (!next) return wait;
    const auto until = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>((*next - position) / (playback_.speed * gap_factor_)));
    return std::clamp<std::chrono::steady_clock::duration>(until, kShortestTurn, wait);
}

bool Worker::resting() const {
    return !playback_.episode_id && !playback_.loading && !file_loaded_ && !waiting_for_device_ &&
           !synced_check_pending_ && !quick_until_ && sleep_.phase == SleepTimer::Phase::Off &&
           !sleep_.fired && std::holds_alternative<pauses::Off>(analysis_);
}

bool Worker::wait_for_command() {
    std::optional<WorkerCommand> command =
        resting() ? commands_.recv() : commands_.recv_for(turn_wait());
    if (!command) return !commands_.finished();  // a closed channel ends the loop like Shutdown
    const bool restarts_checkpoints =
        std::holds_alternative<WorkerCommand::Play>(command->change) ||
        std::holds_alternative<WorkerCommand::TogglePause>(command->change);
    if (!handle(std::move(*command))) return false;
    if (restarts_checkpoints) last_checkpoint_at_ = clock_();
    publish();
    return true;
}

bool Worker::handle(WorkerCommand command) {
    using C = WorkerCommand;
    const bool by_user = std::visit(
        [](const auto& change) {
            using T = std::decay_t<decltype(change)>;
            return std::is_same_v<T, C::Play> || std::is_same_v<T, C::PlayFrom> ||
                   std::is_same_v<T, C::TogglePause> || std::is_same_v<T, C::Pause> ||
                   std::is_same_v<T, C::SeekBy> || std::is_same_v<T, C::SeekTo> ||
                   std::is_same_v<T, C::SetSpeed>;
        },
        command.change);
    if (by_user) last_user_command_ = clock_();

    bool go_on = true;
    std::optional<SleepTimer::Fired> rearm;
    const Result<bool> used_up = sleep_before_command(command, rearm);
    const Status done = std::visit(
        [&](auto& change) -> Status {
            using T = std::decay_t<decltype(change)>;
            if (!used_up) return used_up.error();
            if (*used_up) return base::Ok{};  // the sleep timer took the command
            if constexpr (std::is_same_v<T, C::Play> || std::is_same_v<T, C::PlayFrom>) {
                return dispatch(change);
            } else if constexpr (std::is_same_v<T, C::SyncFinished>) {
                synced_check_pending_ = true;
                return base::Ok{};
            } else if constexpr (std::is_same_v<T, C::TogglePause>) {
                return toggle_pause();
            } else if constexpr (std::is_same_v<T, C::Pause>) {
                return pause();
            } else if constexpr (std::is_same_v<T, C::SeekBy>) {
                return seek(change.seconds, std::nullopt);
            } else if constexpr (std::is_same_v<T, C::SeekTo>) {
                return seek(std::nullopt, change.position_ms);
            } else if constexpr (std::is_same_v<T, C::SetSpeed>) {
                return set_speed(change.speed);
            } else if constexpr (std::is_same_v<T, C::AudioSettingsChanged>) {
                return audio_settings_changed();
            } else if constexpr (std::is_same_v<T, C::SetSleepTimer>) {
                return set_sleep_timer(change.choice);
            } else {
                static_assert(std::is_same_v<T, C::Shutdown>);
                go_on = false;
                return base::Ok{};
            }
        },
        command.change);
    if (rearm) sleep_rearm(*rearm);
    if (!done) {
        playback_.loading = false;
        set_error(done.error().to_string());
    }
    refresh_status();
    return go_on;
}

void Worker::exit() {
    if (file_loaded_ && !playback_.paused) {
        probe_duration();
        if (auto saved = save_checkpoint(); !saved) {
            std::fprintf(stderr, "Save playback on exit: %s\n", saved.error().to_string().c_str());
        }
    }
    engine_.reset();
    store_.reset();
}

void Worker::publish() {
    refresh_status();
    snapshot_->write(playback_);
}

void Worker::refresh_status() {
    playback_.sleep = sleep_status();
    playback_.pause_status = pause_status();
}

void Worker::fail(std::string_view prefix, const Error& error) {
    set_error(std::string(prefix) + error.to_string());
}

Status Worker::save_checkpoint() {
    if (!playback_.episode_id || checkpoints_suppressed_) return base::Ok{};
    // While the sleep timer fades, the listener is taken to stop where the fade began.
    const std::uint64_t position = sleep_.phase == SleepTimer::Phase::Fading && !playback_.finished
                                       ? sleep_.fade_origin_ms
                                       : playback_.position_ms;
    // The merged sync state is brought up to date before the write takes the write lock, so
    // that the write does not hold it through that read; a failure leaves the read to the write.
    (void)store_->read_sync_state_ahead();
    QUILLORA_CHECK(store_->save_checkpoint(*playback_.episode_id, session_id_,
                                           static_cast<std::int64_t>(position), playback_.speed));
    playback_.stored_position_ms = position;
    // The first position of a session makes an archived episode current again; a position past
    // the start puts the episode among those in progress, and one at the start takes it out. A
    // session's first save may come before the engine has moved from the start (a slow start, a
    // busy machine), so the step past it is a write the lists show as well.
    const bool in_progress = position > 0;
    if (stored_session_ != session_id_ || stored_in_progress_ != in_progress) {
        stored_session_ = session_id_;
        stored_in_progress_ = in_progress;
        ++playback_.library_writes;
    }
    return base::Ok{};
}

void Worker::periodic_checkpoint() {
    if (!file_loaded_ || playback_.paused) return;
    const TimePoint now = clock_();
    if (now - last_checkpoint_at_ < std::chrono::seconds(1)) return;
    if (auto saved = save_checkpoint(); !saved) fail("Save playback position: ", saved.error());
    last_checkpoint_at_ = now;
}

void Worker::outro_skip() {
    if (!file_loaded_ || playback_.finished || outro_skip_ms_ == 0 || !playback_.duration_ms ||
        outro_skip_ms_ >= *playback_.duration_ms ||
        playback_.position_ms < *playback_.duration_ms - outro_skip_ms_) {
        return;
    }
    Status done = engine_->command({"stop"});
    if (done) {
        discard_events();
        done = finish_episode();
    }
    if (!done) {
        playback_.loading = false;
        fail("Save finished episode: ", done.error());
    }
}

// --- Engine events ---

void Worker::drain_events() {
    while (auto event = engine_->next_event()) {
        switch (event->kind) {
            case EngineEvent::Kind::FileLoaded:
                on_file_loaded();
                break;
            case EngineEvent::Kind::EndFile:
                if (event->end_reason == EngineEvent::kEndOfFile) {
                    if (!file_loaded_) break;  // a file that never loaded did not end
                    if (stream_ended_early()) {
                        stop_failed("Could not play this episode: the stream ended early");
                        break;
                    }
                    if (auto finished = finish_episode(); !finished) {
                        playback_.loading = false;
                        fail("Save finished episode: ", finished.error());
                    }
                    return;  // the rest waits for the next turn
                }
                if (event->end_reason == EngineEvent::kEndError) on_end_of_file_error(*event);
                break;
            case EngineEvent::Kind::PropertyChange:
                if (event->reply_id == kDeviceListReply) on_device_list_change();
                break;
            case EngineEvent::Kind::Other:
                break;
        }
    }
}

void Worker::discard_events() {
    while (engine_->next_event()) {
    }
}

void Worker::on_file_loaded() {
    file_loaded_ = true;
    playback_.loading = false;
    const TimePoint now = clock_();
    if (pending_start_ms_) {
        const std::uint64_t start = *pending_start_ms_;
        pending_start_ms_.reset();
        if (engine_->command(seek_command(start))) {
            playback_.position_ms = start;
            ++playback_.seek_count;
            last_seek_ = SeekMark{start, now};
        }
    }
    const std::uint64_t intro = std::exchange(intro_skip_ms_, 0);
    if (intro > 0) {
        const auto duration = read_number(engine_->get_property("duration"));
        const std::uint64_t skips =
            intro > UINT64_MAX - outro_skip_ms_ ? UINT64_MAX : intro + outro_skip_ms_;
        if (duration && static_cast<double>(skips) < *duration * 1000.0 &&
            engine_->command(seek_command(intro))) {
            playback_.position_ms = intro;
            last_seek_ = SeekMark{intro, now};
        }
    }
    if (playback_.episode_id) {
        // Starting to play an episode makes it unplayed.
        (void)store_->read_sync_state_ahead();
        if (auto marked = mark_playing_unplayed(); !marked) {
            fail("Save playback state: ", marked.error());
        } else {
            ++playback_.library_writes;
        }
    }
}

Status Worker::mark_playing_unplayed() {
    // With sync on, the mark ends the episode's listening sessions in the merged state, and the
    // library's position row follows the state out. When it took the row, the place playback
    // starts from is stored again before the commit, so no reader ever finds the episode without
    // its position: it stays among those in progress while it plays, and an exit or a crash
    // keeps where it was. Without sync the row stays, and the first position follows as usual.
    const std::string& id = *playback_.episode_id;
    QUILLORA_TRY(auto transaction, store_->transaction(core::sqlite::TransactionMode::Immediate));
    QUILLORA_TRY(const auto before, store_->resume_position(id));
    QUILLORA_CHECK(store_->set_played(id, false));
    QUILLORA_TRY(const auto after, store_->resume_position(id));
    if (before && !after) QUILLORA_CHECK(save_checkpoint());
    return transaction.commit();
}

void Worker::on_end_of_file_error(const EngineEvent& event) {
    waiting_for_device_ = event.error_status == EngineEvent::kAudioOutputFailed;
    stop_failed(waiting_for_device_ ? std::string("No audio output device")
                                    : "Could not play this episode: " + event.error_text);
}

bool Worker::stream_ended_early() const {
    // The engine reports a connection that the server closed as the end of the file. An end well
    // before the duration is a lost stream, not the end of the episode: a small shortfall is
    // left to duration estimates of the engine.
    if (!streaming_ || !playback_.duration_ms) return false;
    const std::uint64_t duration = *playback_.duration_ms;
    const std::uint64_t tolerance = std::max<std::uint64_t>(10000, duration / 20);
    return duration > tolerance && playback_.position_ms < duration - tolerance;
}

void Worker::stop_failed(std::string error) {
    file_loaded_ = false;
    playback_.paused = true;
    playback_.loading = false;
    set_error(std::move(error));
    (void)save_checkpoint();  // the position stays; a failure here adds nothing for the user
}

void Worker::on_device_list_change() {
    if (!engine_->observes_devices()) return;
    std::optional<std::string> devices = engine_->get_property("audio-device-list");
    const bool changed = devices != device_list_;
    device_list_ = std::move(devices);
    if (!changed || !waiting_for_device_ || !current_request_) return;
    const PlayRequest request = *current_request_;
    if (auto loaded = load(request, std::nullopt); !loaded) {
        fail("No audio output device: ", loaded.error());
    }
}

}  // namespace quillora::player
