#pragma once

// A worker on a fake engine and a fake clock over a real library, stepped turn by turn.

#include <limits>
#include <memory>
#include <optional>

#include "fake_engine.hpp"
#include "quillora/player/worker.hpp"
#include "support.hpp"

namespace quillora::player::testing {

using namespace std::chrono_literals;

class Rig {
  public:
    explicit Rig(std::vector<EpisodeSpec> episodes = {{"a", "https://cdn.example.com/a.mp3"},
                                                      {"b", "https://cdn.example.com/b.mp3"}},
                 std::shared_ptr<SyncGate> gate = nullptr)
        : library(std::move(episodes)) {
        auto [sender, receiver] = base::channel<WorkerCommand>();
        sender_.emplace(std::move(sender));
        worker_ = std::make_unique<Worker>(std::make_unique<FakeEngine>(engine),
                                           must(core::Store::open(library.path())),
                                           std::move(receiver), std::make_shared<PlaybackSlot>(),
                                           std::move(gate), [this] { return now; });
        worker_->start();
    }

    Worker& worker() { return *worker_; }
    const Playback& playback() const { return worker_->playback(); }
    template <typename C>
    void handle(C command) {
        worker_->handle(WorkerCommand{std::move(command)});
    }
    // One turn, `after` from the previous one, with the engine at `position` seconds.
    void turn(std::chrono::milliseconds after = 150ms, std::optional<std::string> position = {}) {
        now += after;
        if (position) engine->properties["time-pos"] = *position;
        worker_->advance();
    }
    // Plays the episode and lets the engine report it loaded, at `position` seconds of a file of
    // `duration` seconds.
    void play_loaded(const std::string& publisher, std::string position = "0",
                     std::string duration = "60") {
        handle(WorkerCommand::Play{library.episode(publisher)});
        engine->properties["time-pos"] = std::move(position);
        engine->properties["duration"] = std::move(duration);
        engine->events.push_back(file_loaded());
        turn();
    }

    // Enrolls this library as "device-a" of a synced library.
    void enroll() { must(library.store().set_sync_meta_value("device_id", "device-a")); }
    // Another device's checkpoint of the episode arriving in the merged state, as a sync pass
    // brings it.
    sync::Stamp remote_checkpoint(const std::string& publisher, std::uint64_t position_ms,
                                  double speed = 1.0, const std::string& device = "device-b") {
        core::Store& store = library.store();
        sync::State state = must(store.load_sync_state());
        const sync::EpisodeKey key = *must(store.episode_sync_key(library.episode(publisher).id));
        sync::Op op;
        op.id = device + "-" + std::to_string(state.version.get(device) + 1);
        op.device = device;
        op.seq = state.version.get(device) + 1;
        op.context = state.version;
        op.context.set(device, op.seq - 1);
        op.kind = sync::OpKind{sync::OpKind::Checkpoint{key, "their-session", state.generation(key),
                                                        true, position_ms, speed}};
        EXPECT_TRUE(state.apply(op).has_value());
        must(store.save_sync_state(state));
        // What this device sent is acknowledged by the pass too.
        must(store.mark_operations_acked(std::numeric_limits<std::int64_t>::max()));
        return op.stamp();
    }

    Library library;
    std::shared_ptr<FakeEngineState> engine = std::make_shared<FakeEngineState>();
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};

  private:
    std::optional<base::Sender<WorkerCommand>> sender_;
    std::unique_ptr<Worker> worker_;
};

}  // namespace quillora::player::testing
