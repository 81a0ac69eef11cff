// The player handle and the start of the audio thread.

#include "quillora/player/player.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "quillora/base/thread.hpp"
#include "quillora/feed/address.hpp"
#include "quillora/player/sleep.hpp"
#include "quillora/player/worker.hpp"

namespace quillora::player {
namespace {

// The handshake's answer: none for success, else the error text.
using StartAnswer = std::optional<std::string>;

// The phrase of an error that names what failed at the outermost level.
std::string outermost(const Error& error) {
    // The last context is the outermost one; an error without contexts falls back to its own
    // message, so the answer carries some phrase either way.
    return error.contexts().empty() ? error.message() : error.contexts().back();
}

// Builds the engine and the store on the audio thread itself and hands both to a Worker that lives
// on this stack. Each way out first sends one handshake answer, because with_engine_factory blocks
// until one arrives or the sender is gone.
void audio_engine_thread(base::Sender<StartAnswer> handshake,
                         base::Receiver<WorkerCommand> commands, std::string database_path,
                         std::shared_ptr<PlaybackSlot> snapshot, std::shared_ptr<SyncGate> gate,
                         EngineFactory factory) {
    auto engine = factory();
    if (!engine) {
        (void)handshake.send(outermost(engine.error()));
        return;
    }
    auto store = core::Store::open_existing(database_path);
    if (!store) {
        // The engine is destroyed before the answer goes out, so the caller hears of the failure
        // only once the engine has been released.
        engine->reset();
        (void)handshake.send(outermost(store.error()));
        return;
    }
    Worker worker(std::move(*engine), std::move(*store), std::move(commands), std::move(snapshot),
                  std::move(gate));
    // Success is reported only after the Worker exists. If the receiver is gone, nobody will send
    // commands, so the thread returns and the Worker's destructor releases the engine and the
    // store.
    if (!handshake.send(std::nullopt)) return;
    worker.run();
}

}  // namespace

// Only the exact value "null" selects mpv's null output, which plays to no device; an unset
// variable or other text adds no option.
std::vector<EngineOption> audio_output_options() {
    const char* output = std::getenv("QUILLORA_AUDIO_OUTPUT");
    if (output != nullptr && std::string_view(output) == "null") return {{"ao", "null"}};
    return {};
}

Result<Player> Player::with_sync_gate(const std::string& database_path,
                                      std::shared_ptr<SyncGate> gate) {
    // The factory runs later, on the audio thread, so the environment variable is read there too.
    EngineFactory factory = []() -> Result<std::unique_ptr<Engine>> {
        return std::unique_ptr<Engine>(std::make_unique<DeferredMpv>(audio_output_options()));
    };
    return with_engine_factory(std::move(factory), database_path, std::move(gate));
}

Result<Player> Player::with_options(const std::string& database_path,
                                    std::shared_ptr<SyncGate> gate,
                                    std::vector<EngineOption> extra) {
    // The options are moved into the factory because it outlives this call's arguments. An error
    // from Mpv::create travels back through the handshake and becomes the result of this function.
    EngineFactory factory = [extra = std::move(extra)]() -> Result<std::unique_ptr<Engine>> {
        QUILLORA_TRY(std::unique_ptr<Mpv> mpv, Mpv::create(extra));
        return std::unique_ptr<Engine>(std::move(mpv));
    };
    return with_engine_factory(std::move(factory), database_path, std::move(gate));
}

// Starts the audio thread and blocks until it reports whether the engine and the store opened, so
// a returned Player has a worker behind it. Commands go one way through a channel; state comes
// back through the shared snapshot slot.
Result<Player> Player::with_engine_factory(EngineFactory factory, const std::string& database_path,
                                           std::shared_ptr<SyncGate> gate) {
    auto [command_sender, command_receiver] = base::channel<WorkerCommand>();
    auto [handshake_sender, handshake_receiver] = base::channel<StartAnswer>();
    auto snapshot = std::make_shared<PlaybackSlot>();

    // Declared outside the try block because the join and the move into the Player come after it.
    std::thread thread;
    try {
        thread = base::named_thread(
            "quillora-audio", [handshake = std::move(handshake_sender),
                               commands = std::move(command_receiver), database_path, snapshot,
                               gate = std::move(gate), factory = std::move(factory)]() mutable {
                audio_engine_thread(std::move(handshake), std::move(commands),
                                    std::move(database_path), std::move(snapshot), std::move(gate),
                                    std::move(factory));
            });
    } catch (const std::system_error& error) {
        return Error(std::string("start audio thread: ") + error.what());
    }

    // There are two levels here: an empty outer value means the thread ended without answering,
    // while a filled inner value is the error text. Only an answer that holds no text is success.
    const std::optional<StartAnswer> answer = handshake_receiver.recv();
    if (!answer || *answer) {
        // The thread has ended or is ending: wait for it, so that none stays behind.
        thread.join();
        if (!answer) return Error("audio worker stopped during initialization");
        return Error(**answer);
    }
    return Player(std::move(command_sender), std::move(snapshot), std::move(thread));
}

Player::~Player() {
    // A joinable thread marks the handle that still owns the worker. Shutdown is queued and then
    // the join waits for Worker::run to save and leave, so destruction can block for as long as
    // the worker's current turn takes.
    if (!thread_.joinable()) return;  // moved from
    (void)commands_.send(WorkerCommand{WorkerCommand::Shutdown{}});
    thread_.join();
}

// Success means the command was queued, not that it was carried out. A failure while the worker
// handles it shows up later as the error in the snapshot.
Status Player::send(WorkerCommand command) {
    if (!commands_.send(std::move(command))) return Error("audio worker is unavailable");
    return base::Ok{};
}

Status Player::play(PlayRequest request) {
    // The address is checked on the caller's thread, so a bad one is returned at once and nothing
    // is queued.
    QUILLORA_CHECK(feed::http_url(request.enclosure_url));
    return send(WorkerCommand{WorkerCommand::Play{std::move(request)}});
}

Status Player::play_from(PlayRequest request, std::uint64_t position_ms, double speed) {
    // The worker stores positions as signed 64-bit values, so a larger one would not survive the
    // cast in save_checkpoint.
    constexpr auto kMaxPosition =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The isfinite test is needed for NaN, which would pass both range comparisons.
    if (position_ms > kMaxPosition || !std::isfinite(speed) || speed < 0.5 || speed > 3.0) {
        return Error("invalid handoff position or speed");
    }
    QUILLORA_CHECK(feed::http_url(request.enclosure_url));
    return send(WorkerCommand{WorkerCommand::PlayFrom{std::move(request), position_ms, speed}});
}

Status Player::toggle_pause() {
    return send(WorkerCommand{WorkerCommand::TogglePause{}});
}

Status Player::pause() {
    return send(WorkerCommand{WorkerCommand::Pause{}});
}

Status Player::seek_by(double seconds) {
    // Negative seconds are valid and move back; the worker limits the result to the episode.
    if (!std::isfinite(seconds)) return Error("invalid seek");
    return send(WorkerCommand{WorkerCommand::SeekBy{seconds}});
}

Status Player::seek_to(std::uint64_t position_ms) {
    return send(WorkerCommand{WorkerCommand::SeekTo{position_ms}});
}

Status Player::set_speed(double speed) {
    // The range is written as a negated condition so that NaN, which fails both comparisons, is
    // refused as well.
    if (!(speed >= 0.5 && speed <= 3.0)) return Error("speed must be between 0.5 and 3");
    return send(WorkerCommand{WorkerCommand::SetSpeed{speed}});
}

Status Player::set_sleep_timer(std::optional<SleepChoice> choice) {
    // An empty choice skips the check and is passed on as it is.
    if (choice && !sleep::is_offered(*choice)) return Error("unsupported sleep timer length");
    return send(WorkerCommand{WorkerCommand::SetSleepTimer{choice}});
}

Status Player::audio_settings_changed() {
    return send(WorkerCommand{WorkerCommand::AudioSettingsChanged{}});
}

Status Player::sync_finished() {
    return send(WorkerCommand{WorkerCommand::SyncFinished{}});
}

Playback Player::snapshot() const {
    // Reads what the worker last published without going through the command queue, so a command
    // just sent may not show yet.
    return snapshot_->read();
}

}  // namespace quillora::player
