// The playback room's engine: starting it on the open library (or on the library of a handoff),
// letting it go when its show or library goes, the media controls, and the last report of the
// window's playback.

#include "player_room.hpp"

#include <fmt/format.h>

#include "quillora/desktop/desktop.hpp"
#include "sync/sync_room.hpp"

namespace quillora::desktop {

PlayerRoom::PlayerRoom(Desktop& desktop, ui::Window& window, StartPlayer start_player,
                       const SettingsRecord& settings, const SyncRecord& sync,
                       const LibraryListsRecord& lists, const OverlaysRecord& overlays,
                       const FocusRecord& focus)
    : desktop_(desktop),
      window_(window),
      start_player_(std::move(start_player)),
      settings_(settings),
      sync_(sync),
      lists_(lists),
      overlays_(overlays),
      focus_(focus) {
    // Seeds the record with the open library before any engine exists. seek_to compares this id
    // with the open library's to choose which database a replay position is written to.
    playback_.note_playback_library(settings_.current_library_id());
}

base::Result<player::Player> PlayerRoom::start_player_on(
    const std::filesystem::path& database) const {
    // An empty start_player_ selects the real engine. Either way the engine receives whatever gate
    // the record holds at this moment, so the gate has to be installed first.
    return start_player_ ? start_player_(database, playback_.sync_gate())
                         : player::Player::with_sync_gate(database.string(), playback_.sync_gate());
}

std::optional<std::string> PlayerRoom::start_engine() {
    // The new gate goes in before start_player_on, which hands it to the engine. In the other
    // order the engine would hold the previous gate while the room used this one.
    playback_.use_sync_gate(std::make_shared<player::SyncGate>(sync_.sync_status().signed_in));
    auto started = start_player_on(settings_.database_path());
    if (!started) return fmt::format("Audio unavailable: {}", started.error().to_string());
    playback_.start_engine(std::move(*started));
    return std::nullopt;
}

void PlayerRoom::connect_media_controls(base::Sender<player::MediaCommand> commands,
                                        const mpris::Options& options) {
    auto controls =
        mpris::start_media_controls(std::move(commands), playback_.now_playing(), options);
    playback_.attach_media_controls(std::move(controls.service), std::move(controls.status));
}

void PlayerRoom::go_without_media_controls(std::string status) {
    playback_.note_media_controls_status(std::move(status));
}

bool PlayerRoom::let_go_of_show(const std::string& show_id) {
    if (!playback_.playback().episode_id) return false;
    // The show is found through the loaded lists, so an episode they do not hold counts as not
    // belonging to it: the answer is false and the engine keeps running.
    const core::EpisodeListing* playing = lists_.episodes().find(*playback_.playback().episode_id);
    if (!playing || playing->subscription_id != show_id) return false;
    playback_.stop_engine();
    return true;
}

void PlayerRoom::start_empty_engine() {
    if (playback_.player()) return;
    // Reuses the gate already in the record. On failure the room stays without a player, which
    // poll_playback and reload_player_audio take as nothing to do, and a later call tries again.
    auto started = start_player_on(settings_.database_path());
    if (started) {
        playback_.start_engine(std::move(*started));
    } else {
        desktop_.report_error(fmt::format("Restart audio engine: {}", started.error().to_string()));
    }
}

std::optional<std::thread> PlayerRoom::spawn_playback_report() {
    return desktop_.sync_room().spawn_playback_report(playback_);
}

}  // namespace quillora::desktop
