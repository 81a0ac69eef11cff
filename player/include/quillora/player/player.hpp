#pragma once

// The one handle through which the application drives playback. It owns the audio thread
// ("quillora-audio"), which holds the media engine, its own library store connection and the
// worker state; the handle never touches the engine itself: every request becomes one command
// sent to the audio thread, and the state comes back as a Playback copy. Dropping the handle
// stops the thread, which saves the listening position first, and joins it.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quillora/base/channel.hpp"
#include "quillora/base/result.hpp"
#include "quillora/player/commands.hpp"
#include "quillora/player/engine.hpp"
#include "quillora/player/mpv.hpp"
#include "quillora/player/sync_gate.hpp"

namespace quillora::player {

class Player {
  public:
    // A player on `database_path`. With QUILLORA_AUDIO_OUTPUT set to exactly "null" the engine
    // plays without an audio device. `gate` may be null (no sync ordering). Its engine is made
    // when playback first needs it (DeferredMpv): until then the process loads no libmpv, and an
    // engine that cannot be made is the error of the command that needed it.
    static Result<Player> with_sync_gate(const std::string& database_path,
                                         std::shared_ptr<SyncGate> gate);
    // A player whose engines get `extra` after the fixed options, made at once: options that
    // libmpv refuses fail the start.
    static Result<Player> with_options(const std::string& database_path,
                                       std::shared_ptr<SyncGate> gate,
                                       std::vector<EngineOption> extra);
    // Starts the audio thread, which creates its engine with `factory` and opens the store, and
    // waits until it has done both. Their failure is returned and no thread stays behind.
    static Result<Player> with_engine_factory(EngineFactory factory,
                                              const std::string& database_path,
                                              std::shared_ptr<SyncGate> gate);

    Player(Player&&) noexcept = default;
    Player& operator=(Player&&) = delete;
    ~Player();

    // Commands: checked here, carried out in order on the audio thread; none waits for it. After
    // the audio thread has ended each fails with "audio worker is unavailable".
    Status play(PlayRequest request);
    // "invalid handoff position or speed" unless the position fits 63 bits and 0.5 <= speed <= 3.
    Status play_from(PlayRequest request, std::uint64_t position_ms, double speed);
    Status toggle_pause();
    Status pause();
    // "invalid seek" unless finite.
    Status seek_by(double seconds);
    Status seek_to(std::uint64_t position_ms);
    // "speed must be between 0.5 and 3" otherwise.
    Status set_speed(double speed);
    // Sets the sleep timer, or turns it off with none. "unsupported sleep timer length" for a
    // number of minutes other than 5, 10, 15, 30, 45 or 60.
    Status set_sleep_timer(std::optional<SleepChoice> choice);
    // The library's audio switches or the show's changed.
    Status audio_settings_changed();
    // A sync pass finished: look for positions it brought in.
    Status sync_finished();

    // A copy of the state last published.
    Playback snapshot() const;

  private:
    Player(base::Sender<WorkerCommand> commands, std::shared_ptr<PlaybackSlot> snapshot,
           std::thread thread)
        : commands_(std::move(commands)),
          snapshot_(std::move(snapshot)),
          thread_(std::move(thread)) {}

    Status send(WorkerCommand command);

    base::Sender<WorkerCommand> commands_;
    std::shared_ptr<PlaybackSlot> snapshot_;
    std::thread thread_;
};

// The engine option list that QUILLORA_AUDIO_OUTPUT asks for: "ao" = "null" for "null".
std::vector<EngineOption> audio_output_options();

}  // namespace quillora::player
