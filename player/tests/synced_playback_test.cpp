// The worker against positions that other devices recorded: adoption while idle, the catch-up
// right after a play, and resuming past a newer remote position. Fake engine and clock, real
// library with a merged sync state.

#include <gtest/gtest.h>

#include "worker_rig.hpp"

namespace quillora::player {
namespace {

using namespace std::chrono_literals;
using testing::must;
using testing::Rig;

TEST(SyncedPlayback, AnIdlePlayerAdoptsAnotherDevicesPosition) {
    Rig rig;
    rig.enroll();
    rig.remote_checkpoint("b", 42000, 1.5);
    rig.turn();

    const Playback& adopted = rig.playback();
    EXPECT_EQ(adopted.episode_id, rig.library.episode("b").id);
    EXPECT_EQ(adopted.title, "Episode b");
    EXPECT_EQ(adopted.position_ms, 42000u);
    EXPECT_EQ(adopted.speed, 1.5);
    EXPECT_TRUE(adopted.adopted);
    EXPECT_TRUE(adopted.paused);
    EXPECT_EQ(adopted.seek_count, 1u);
    EXPECT_EQ(rig.engine->commands.back(), (std::vector<std::string>{"stop"}));
    // The adoption itself writes no checkpoint.
    EXPECT_EQ(must(rig.library.store().resume_position(rig.library.episode("b").id)), std::nullopt);

    // Play starts the adopted episode where the other device was, at its speed.
    rig.handle(WorkerCommand::TogglePause{});
    EXPECT_EQ(rig.engine->commands.back(),
              (std::vector<std::string>{"loadfile", "https://cdn.example.com/b.mp3", "replace",
                                        "-1", "start=42"}));
    EXPECT_EQ(rig.engine->sets_of("speed").back(), "1.5");
    EXPECT_FALSE(rig.playback().adopted);
}

TEST(SyncedPlayback, AdoptionWaitsForPlaybackToStopAndForQuiet) {
    Rig rig;
    rig.enroll();
    rig.play_loaded("a", "5");
    rig.remote_checkpoint("b", 42000);
    rig.handle(WorkerCommand::SyncFinished{});
    rig.turn(6s, "11");
    EXPECT_EQ(rig.playback().episode_id, rig.library.episode("a").id) << "playing: no adoption";

    rig.handle(WorkerCommand::Pause{});
    rig.turn(4999ms);
    EXPECT_EQ(rig.playback().episode_id, rig.library.episode("a").id) << "a command 4,999 ms ago";
    // This device's own paused position waits in the outbox until the next pass sends it.
    rig.remote_checkpoint("b", 43000);
    rig.turn(1ms);
    EXPECT_EQ(rig.playback().episode_id, rig.library.episode("b").id);
    EXPECT_EQ(rig.playback().position_ms, 43000u);
}

TEST(SyncedPlayback, ANewerPositionRightAfterAPlayMovesPlaybackThere) {
    const struct {
        std::chrono::milliseconds after_play;
        bool moved;
    } cases[] = {{14s, true}, {16s, false}};
    for (const auto& c : cases) {
        Rig rig;
        rig.enroll();
        rig.turn();  // the start's check: nothing to adopt
        rig.play_loaded("a", "5", "600");
        rig.now += c.after_play;
        rig.remote_checkpoint("a", 300000);
        rig.handle(WorkerCommand::SyncFinished{});
        rig.turn(1ms, "19");
        if (c.moved) {
            EXPECT_EQ(rig.engine->commands.back(),
                      (std::vector<std::string>{"seek", "300", "absolute+exact"}));
            EXPECT_EQ(rig.playback().position_ms, 300000u);
            EXPECT_EQ(rig.playback().seek_count, 1u);
        } else {
            EXPECT_EQ(rig.engine->commands_named("seek").size(), 0u);
            EXPECT_EQ(rig.playback().position_ms, 19000u);
        }
    }
}

// A gate on which a sync pass runs, and runs `pass`, whenever the audio thread waits.
class PassDuringWait final : public GateClock {
  public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void wait(std::condition_variable&, std::unique_lock<std::mutex>& lock, Duration) override {
        lock.unlock();
        gate->begin_sync();
        if (pass) pass();
        gate->finish_sync(true, false, std::nullopt);
        lock.lock();
    }
    SyncGate* gate = nullptr;
    std::function<void()> pass;
};

TEST(SyncedPlayback, ResumingGoesToAPositionThatTheWaitBroughtIn) {
    auto clock = std::make_shared<PassDuringWait>();
    auto gate = std::make_shared<SyncGate>(true, clock);
    clock->gate = gate.get();
    Rig rig({{"a", "https://cdn.example.com/a.mp3"}}, gate);
    rig.enroll();
    rig.turn();
    rig.play_loaded("a", "5", "600");
    rig.handle(WorkerCommand::Pause{});
    gate->set_configured(true);  // the play's pass is recent: the resume must wait again
    clock->pass = [&] { rig.remote_checkpoint("a", 900000); };  // beyond the end
    rig.handle(WorkerCommand::TogglePause{});
    EXPECT_EQ(rig.engine->commands_named("seek").back(),
              (std::vector<std::string>{"seek", "600", "absolute+exact"}));
    EXPECT_EQ(rig.engine->sets_of("pause").back(), "no");
    EXPECT_EQ(rig.playback().position_ms, 600000u);
}

}  // namespace
}  // namespace quillora::player
