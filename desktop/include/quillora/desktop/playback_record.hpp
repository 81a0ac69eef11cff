#pragma once

// Playback: the engine and the library it plays from, the last snapshot the poll took of it, a
// seek bar being dragged, the gate that has a sync pass run before playing, and the media
// controls with what they show. The playback room (src/detail) changes it, with the poll that
// takes the engine's snapshots (src/root).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quillora/desktop/media_controls.hpp"
#include "quillora/player/now_playing.hpp"
#include "quillora/player/playback.hpp"
#include "quillora/player/player.hpp"
#include "quillora/player/sync_gate.hpp"
#include "quillora/ui/geometry.hpp"

namespace quillora::desktop {

struct PlaybackRecord {
    // Orders playback against sync; shared with the engine and the sync worker.
    std::shared_ptr<player::SyncGate> sync_gate;
    std::optional<player::Player> player;
    // The id of the library the engine plays from.
    std::optional<std::string> playback_library_id;
    player::Playback playback;
    std::optional<std::uint64_t> seek_drag;
    // Where the seek bar was laid out in the last frame.
    std::shared_ptr<std::optional<ui::Bounds>> seek_bar_bounds =
        std::make_shared<std::optional<ui::Bounds>>();
    // What the media controls show, rewritten by the poll; and the controls themselves, when a
    // session bus was there.
    std::shared_ptr<player::SharedNowPlaying> now_playing =
        std::make_shared<player::SharedNowPlaying>();
    std::unique_ptr<mpris::Service> media_controls;
    std::string media_controls_status;
};

}  // namespace quillora::desktop
