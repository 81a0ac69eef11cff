#pragma once

// The state of playback that the audio thread publishes after every loop turn, and the records
// it is made of.

#include <cstdint>
#include <optional>
#include <string>

namespace quillora::player {

// What the sleep timer was set to: a number of minutes, the end of the episode or of the
// current chapter.
struct SleepChoice {
    enum class Kind : std::uint8_t { Minutes, EndOfEpisode, EndOfChapter };

    Kind kind = Kind::EndOfEpisode;
    std::uint32_t minutes = 0;  // Minutes only

    static SleepChoice after_minutes(std::uint32_t minutes) { return {Kind::Minutes, minutes}; }
    static SleepChoice end_of_episode() { return {Kind::EndOfEpisode, 0}; }
    static SleepChoice end_of_chapter() { return {Kind::EndOfChapter, 0}; }

    bool operator==(const SleepChoice&) const = default;
};

// A running sleep timer as published.
struct SleepStatus {
    SleepChoice choice;
    std::optional<std::uint64_t> remaining_ms;  // minutes timers only
    bool fading = false;                        // the volume fade of the last 10 s runs

    bool operator==(const SleepStatus&) const = default;
};

// The pause analysis of the loaded episode as published.
struct PauseStatus {
    enum class Kind : std::uint8_t { Off, WaitingForDownload, Analysing, Ready, Failed };

    Kind kind = Kind::Off;
    std::uint64_t saved_ms = 0;  // Ready: the listening time saved so far
    std::string message;         // Failed

    bool operator==(const PauseStatus&) const = default;
};

// Positions and durations in milliseconds.
struct Playback {
    // The episode loaded, being loaded, or shown after adoption from another device.
    std::optional<std::string> episode_id;
    std::string title;
    // The episode record's duration until the engine reports one.
    std::optional<std::uint64_t> duration_ms;
    std::uint64_t position_ms = 0;
    // Counts every move of the position other than by playing; 0 after a load.
    std::uint64_t seek_count = 0;
    // The user's speed.
    double speed = 1.0;
    // Taken over from another device while idle, untouched since.
    bool adopted = false;
    bool paused = true;
    bool loading = false;
    bool finished = false;
    // The sleep timer ended playback at the end of an episode.
    bool sleep_stopped = false;
    std::optional<SleepStatus> sleep;
    PauseStatus pause_status;
    // The last playback error for the user; cleared when a new episode loads.
    std::optional<std::string> error;
    // Counts the engine's writes to the library that its lists show, after the write: the
    // unplayed mark of an episode that starts to play, the first listening position of each
    // session, which also makes an archived episode current, and a stored position that moves
    // past the start or back to it (in progress or not). Whoever shows those lists reads them
    // again when it changes.
    std::uint64_t library_writes = 0;
    // The listening position this session last wrote to the library for the loaded episode; none
    // until the session writes one. The lists read once per session show what the library holds
    // for the episode through it, without reading the library every second.
    std::optional<std::uint64_t> stored_position_ms;

    bool operator==(const Playback&) const = default;
};

}  // namespace quillora::player
