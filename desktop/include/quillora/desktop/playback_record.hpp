#pragma once

// Playback: the engine and the library it plays from, the last snapshot the poll took of it, a
// seek bar being dragged, the gate that has a sync pass run before playing, and the media
// controls with what they show. It is the private member of the playback room
// (src/detail/player_room.hpp), which alone changes it; the poll's engine snapshots go through
// that room too.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "quillora/desktop/media_controls.hpp"
#include "quillora/player/handoff_presence.hpp"
#include "quillora/player/now_playing.hpp"
#include "quillora/player/playback.hpp"
#include "quillora/player/player.hpp"
#include "quillora/player/sync_gate.hpp"
#include "quillora/ui/geometry.hpp"

namespace quillora::desktop {

namespace testing {
struct TestSeam;
}  // namespace testing

class PlaybackRecord {
  public:
    // Orders playback against sync; shared with the engine and the sync worker.
    const std::shared_ptr<player::SyncGate>& sync_gate() const { return sync_gate_; }
    // The engine, when one runs. It is a handle to the engine's own thread: playing, seeking and
    // taking snapshots go through it; which engine the window holds changes only below.
    player::Player* player() { return player_ ? &*player_ : nullptr; }
    const player::Player* player() const { return player_ ? &*player_ : nullptr; }
    // The id of the library the engine plays from.
    const std::optional<std::string>& playback_library_id() const { return playback_library_id_; }
    // The engine's state as the poll last took it.
    const player::Playback& playback() const { return playback_; }
    // Where a seek-bar drag in progress would seek to.
    const std::optional<std::uint64_t>& seek_drag() const { return seek_drag_; }
    // Where the seek bar was laid out in the last frame (written by the layout).
    const std::shared_ptr<std::optional<ui::Bounds>>& seek_bar_bounds() const {
        return seek_bar_bounds_;
    }
    // What the media controls show, rewritten by the poll.
    const std::shared_ptr<player::SharedNowPlaying>& now_playing() const { return now_playing_; }
    const std::string& media_controls_status() const { return media_controls_status_; }

    void use_sync_gate(std::shared_ptr<player::SyncGate> gate) { sync_gate_ = std::move(gate); }

    // Holds a started engine in place of the one before.
    void start_engine(player::Player engine) { player_.emplace(std::move(engine)); }
    // Drops the engine (which saves its position) and forgets what it showed, with a drag of its
    // seek bar.
    void stop_engine() {
        player_.reset();
        playback_ = player::Playback{};
        seek_drag_.reset();
    }
    void note_playback_library(std::optional<std::string> library_id) {
        playback_library_id_ = std::move(library_id);
    }

    // The engine's newest snapshot.
    void take_snapshot(player::Playback snapshot) { playback_ = std::move(snapshot); }
    // Shows a seek's new place before the engine's next snapshot does.
    void place_position(std::uint64_t position_ms) { playback_.position_ms = position_ms; }

    void drag_seek_to(std::uint64_t position_ms) { seek_drag_ = position_ms; }
    void drop_seek_drag() { seek_drag_.reset(); }
    // Ends a drag of the seek bar, giving where it would seek to.
    std::optional<std::uint64_t> end_seek_drag() { return std::exchange(seek_drag_, std::nullopt); }

    void attach_media_controls(std::unique_ptr<mpris::Service> controls, std::string status) {
        media_controls_ = std::move(controls);
        media_controls_status_ = std::move(status);
    }
    void note_media_controls_status(std::string status) {
        media_controls_status_ = std::move(status);
    }

    // Starts the last report of the window, which takes the engine when a report is due
    // (player::handoff::spawn_playback_report).
    std::optional<std::thread> spawn_playback_report(player::handoff::HandoffFields& handoff) {
        return player::handoff::spawn_playback_report(handoff, player_, playback_);
    }

  private:
    // The tests' stand-in for engine snapshots (desktop/tests/test_seam.hpp).
    friend struct testing::TestSeam;

    std::shared_ptr<player::SyncGate> sync_gate_;
    std::optional<player::Player> player_;
    std::optional<std::string> playback_library_id_;
    player::Playback playback_;
    std::optional<std::uint64_t> seek_drag_;
    std::shared_ptr<std::optional<ui::Bounds>> seek_bar_bounds_ =
        std::make_shared<std::optional<ui::Bounds>>();
    std::shared_ptr<player::SharedNowPlaying> now_playing_ =
        std::make_shared<player::SharedNowPlaying>();
    // The media controls, when a session bus was there.
    std::unique_ptr<mpris::Service> media_controls_;
    std::string media_controls_status_;
};

}  // namespace quillora::desktop
