#pragma once

// Playback in the window as a room of its own: the audio engine and the library it plays from,
// the snapshot the poll takes of it, a seek-bar drag, the gate that has a sync pass run before
// playing, and the media controls with the Now Playing record they publish. It answers every
// playback command (keys, menus, the palette, the player bar, the detail's times, the media keys
// and the handoff), draws the player bar with its seek bar, and tells how far an episode has been
// heard while it plays. Every other room reads its record through a const reference it is given
// (the views and tests through `Desktop::playback_state()`) and asks for playback through the
// functions below.
//
// Only this class writes the record. A line elsewhere that tries, such as
//     d.playback_state().drop_seek_drag();
// does not compile: `Desktop::playback_state()` and `state()` hand out a const reference, and
// the record is a private member (desktop/tests/room_guards checks both).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "quillora/base/channel.hpp"
#include "quillora/base/result.hpp"
#include "quillora/desktop/background.hpp"
#include "quillora/desktop/episode_row.hpp"
#include "quillora/desktop/focus_record.hpp"
#include "quillora/desktop/library_lists_record.hpp"
#include "quillora/desktop/media_controls.hpp"
#include "quillora/desktop/overlays_record.hpp"
#include "quillora/desktop/playback_record.hpp"
#include "quillora/desktop/settings_record.hpp"
#include "quillora/desktop/sync_record.hpp"
#include "quillora/player/handoff_presence.hpp"
#include "quillora/player/media_command.hpp"
#include "quillora/player/now_playing.hpp"
#include "quillora/player/playback.hpp"
#include "quillora/player/player.hpp"
#include "quillora/player/sleep.hpp"
#include "quillora/player/sync_gate.hpp"
#include "quillora/ui/element.hpp"
#include "quillora/ui/window.hpp"

namespace quillora::desktop {

class Desktop;

namespace testing {
struct TestSeam;
}  // namespace testing

class PlayerRoom {
  public:
    // Starts the engine of a library; none: the real engine on the library's database.
    using StartPlayer = std::function<base::Result<player::Player>(
        const std::filesystem::path& database, std::shared_ptr<player::SyncGate> gate)>;
    // What a new snapshot of the engine changed on screen: nothing (the Now Playing record still
    // follows it), the player bar alone (its time, seek bar or sleep countdown), or more.
    enum class Redraw : std::uint8_t { Nothing, PlayerBar, Window };

    // `desktop` asks for frames and reads again what the engine wrote, and reaches the rooms the
    // player asks things of (the status lines, sync and the handoff, the overlays, the detail's
    // chapters); `window` lays the seek bar out and tells the display's scale. The records are
    // the ones the room reads: the open library, its theme and the libraries, the sync status,
    // the lists with the selection and the queue, the open menu, and the root's focus; the
    // detail's chapters, of a room made after this one, come by read_records.
    PlayerRoom(Desktop& desktop, ui::Window& window, StartPlayer start_player,
               const SettingsRecord& settings, const SyncRecord& sync,
               const LibraryListsRecord& lists, const OverlaysRecord& overlays,
               const FocusRecord& focus);
    PlayerRoom(const PlayerRoom&) = delete;
    PlayerRoom& operator=(const PlayerRoom&) = delete;

    const PlaybackRecord& state() const { return playback_; }
    // The detail's record (its loaded chapters), handed over as soon as the detail room is made,
    // before anything is shown or run.
    void read_records(const DetailState& detail) { detail_ = &detail; }

    // ---- the engine ----
    // Starts the engine of the open library with its sync gate; the failure's text when it
    // could not.
    std::optional<std::string> start_engine();
    // The media keys and remote commands arrive on `commands`, which the poll hands back to
    // handle_media_command; the controls publish the Now Playing record.
    void connect_media_controls(base::Sender<player::MediaCommand> commands,
                                const mpris::Options& options);
    // The window goes on without media controls, for the reason `status` gives.
    void go_without_media_controls(std::string status);
    // Stops the engine and forgets the library it played from (that library is going away).
    void stop_player();
    // Before a show is removed: the engine lets go of an episode of it that it holds, stopping;
    // whether it did. Afterwards an empty engine on the open library takes its place.
    bool let_go_of_show(const std::string& show_id);
    void start_empty_engine();
    // The database of the library the engine plays from; none when it is not in the registry.
    std::optional<std::filesystem::path> player_database_path() const;
    // The stored settings changed (a show's, the global ones, a download of what plays).
    void reload_player_audio();

    // ---- playback commands ----
    // Starts an episode of the open library, on an engine started anew on the open library when
    // the current one plays from another. Returns whether the start went to another device.
    bool play_episode(const std::string& episode_id);
    // Seeks when that episode is loaded and not finished, else starts it at the position.
    void play_episode_at(const std::string& episode_id, std::int64_t position_ms);
    // Pauses, resumes, or starts what the Continue list or the queue offers.
    void toggle_play_pause();
    // Pauses or resumes what is loaded, and nothing else.
    void send_toggle_pause();
    void skip_back();
    void skip_forward();
    // One step up or down the speed cycle 1, 1.25, 1.5, 2.
    void step_speed(bool faster);
    // Sets the engine's sleep timer, or switches it off with none.
    void set_sleep_timer(std::optional<player::SleepChoice> choice);
    // Sets the sleep choice after the current one.
    void cycle_sleep_timer();
    // Opens or closes the sleep-timer menu at `anchor`.
    void toggle_sleep_timer_menu(ui::Point anchor);
    // The chapter commands.
    void step_chapter(bool forward);
    // Moves the loaded episode to a position, clamped to the length the bar shows; a finished
    // episode replays from there.
    void seek_to(std::int64_t position_ms);
    // A media key or a remote command.
    void handle_media_command(const player::MediaCommand& command);

    // ---- the seek bar's drag, which the root's pointer listeners follow ----
    // The seek position under a pointer x, when the seek bar is laid out and a duration known.
    std::optional<std::uint64_t> seek_position_at(float x) const;
    // The pointer moved with the button held: the drag follows it.
    void drag_seek_bar_to(float x);
    // The drag ends and seeks: where the pointer was let go (`x`), else where the drag was last.
    void end_seek_drag(std::optional<float> x);

    // ---- what sync and handoff ask of playback ----
    // A pass ended: the player may store positions again.
    void engine_sync_finished();
    // Another device took playback over: the engine pauses; whether it did.
    bool pause_playback();
    // Playback handed over from another device starts here, on an engine of `library` (started
    // in place of one that plays another library).
    base::Status play_handed_over(const std::filesystem::path& library,
                                  const player::handoff::HandoffStart& start);
    // The last report, when one is due: the player moves to a thread that pauses it and publishes
    // the not-playing presence, whose handle is returned. The handoff thread stops in any case.
    std::optional<std::thread> spawn_playback_report();

    // ---- the poll's part ----
    // Takes the engine's newest snapshot and asks for the reads of what it wrote to the library;
    // none when the snapshot is the one before.
    std::optional<Redraw> poll_playback();
    // Writes the Now Playing record for the media controls from the current state.
    void publish_now_playing();
    // The Now Playing record for the media controls, built from the current state.
    player::NowPlaying build_now_playing() const;
    // Asks for a frame in which only the player bar changes.
    void notify_player_bar();

    // ---- what the window draws of playback ----
    // The player bar, when one is shown: what plays, or what another device offers.
    std::optional<ui::Element> render_player_bar() const;
    // How far the episode has been heard as the library holds it now: for the episode that
    // plays, the position the player last stored, which the loaded lists do not follow.
    ProgressLabel listened_progress(const core::EpisodeListing& episode) const;
    // The episode's length as its row and the detail header show it: for the episode that plays,
    // the length the engine reports for its file once it does; none while no length is known.
    std::optional<std::int64_t> listened_length_ms(const core::EpisodeListing& episode) const;

  private:
    // The tests' stand-in for engine snapshots and the seek bar's layout.
    friend struct testing::TestSeam;

    // An engine of `database` with the room's sync gate.
    base::Result<player::Player> start_player_on(const std::filesystem::path& database) const;
    // Drops an engine that plays from another library than the open one and starts one on the
    // open library, so that positions are written where the episode lives.
    void ensure_player_for_open_library();
    // Before a start or a resume: a pass when the gate says one is due and nothing holds it back.
    void sync_before_playing();
    // Whether the lists hold the episode. Right after a library opened they hold only the
    // episodes of its short lists: then `start` runs again once every episode is in.
    bool listed_for_playing(const std::string& episode_id,
                            std::function<void(Desktop&, const base::Status&)> start);
    // The queue entry after (before) the loaded episode.
    std::optional<std::string> next_in_queue() const;
    std::optional<std::string> previous_in_queue() const;
    // What differs on screen between two snapshots: the bar's time in whole seconds, its seek bar
    // by the pixel, the state, the chapter and transcript row.
    Redraw playback_redraw(const player::Playback& before, const player::Playback& after) const;

    // The parts of the player bar: the offer of another device's playback, what plays here, its
    // state line (the state word, the chapter or show, and the other library), and the seek bar.
    ui::Element render_handoff_offer(const core::sync_client::handoff::NowPlaying& offer) const;
    ui::Element render_now_playing(const player::Playback& state) const;
    std::string player_state_line() const;
    // The state line with the title of what plays, as a screen reader is given it.
    std::string spoken_player_state(const player::Playback& state) const;
    // The seek bar at `shown` of `duration_ms` (none: no length known, nothing to drag).
    ui::Element render_seek_bar(std::uint64_t shown,
                                std::optional<std::uint64_t> duration_ms) const;
    // A press on the seek bar at pointer x starts a drag there.
    void begin_seek_drag(float x);

    Desktop& desktop_;
    ui::Window& window_;
    StartPlayer start_player_;
    const SettingsRecord& settings_;
    const SyncRecord& sync_;
    const LibraryListsRecord& lists_;
    const OverlaysRecord& overlays_;
    const FocusRecord& focus_;
    const DetailState* detail_ = nullptr;
    PlaybackRecord playback_;
};

}  // namespace quillora::desktop
