#pragma once

// What the player handle asks of the audio thread, and the slot through which the audio thread
// publishes the state of playback.

#include <cstdint>
#include <mutex>
#include <variant>

#include "quillora/core/episodes/episode.hpp"
#include "quillora/player/playback.hpp"

namespace quillora::player {

// What is handed to the player to load: the library's episode record. The engine uses its id,
// show, title, enclosure address and duration; the start position comes from the store.
using PlayRequest = core::Episode;

struct WorkerCommand {
    struct Play {
        PlayRequest request;
    };
    struct SyncFinished {};
    // A handoff from another device: start at `position_ms` (or the stored position when that is
    // larger) at `speed`.
    struct PlayFrom {
        PlayRequest request;
        std::uint64_t position_ms = 0;
        double speed = 1.0;
    };
    struct TogglePause {};
    struct Pause {};
    struct SeekBy {
        double seconds = 0;  // negative goes back
    };
    struct SeekTo {
        std::uint64_t position_ms = 0;
    };
    struct SetSpeed {
        double speed = 1.0;
    };
    struct AudioSettingsChanged {};
    struct Shutdown {};

    std::variant<Play, SyncFinished, PlayFrom, TogglePause, Pause, SeekBy, SeekTo, SetSpeed,
                 AudioSettingsChanged, Shutdown>
        change;
};

// The published Playback: the audio thread writes it, anyone copies it out.
class PlaybackSlot {
  public:
    Playback read() const {
        std::lock_guard lock(mutex_);
        return playback_;
    }
    void write(const Playback& playback) {
        std::lock_guard lock(mutex_);
        playback_ = playback;
    }

  private:
    mutable std::mutex mutex_;
    Playback playback_;
};

}  // namespace quillora::player
