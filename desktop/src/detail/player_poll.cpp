// The player's side of the poll: the playback snapshot (what the engine wrote to the library is
// read again, the episodes it names and the short lists, only when the snapshot shows a write),
// the Now Playing record the media controls publish, and how far the playing episode has been
// heard as the library holds it.

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "detail_views.hpp"
#include "library/download_service.hpp"
#include "library/library_room.hpp"
#include "player_room.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/desktop/desktop.hpp"
#include "root/artwork_service.hpp"

namespace quillora::desktop {

namespace {

const core::EpisodeListing* find_episode(const ListedEpisodes& episodes, const std::string& id) {
    return episodes.find(id);
}

std::optional<std::string> path_text(const core::SharedPath& path) {
    if (!path) return std::nullopt;
    return base::to_utf8_lossy(path->native());
}

}  // namespace

std::optional<PlayerRoom::Redraw> PlayerRoom::poll_playback() {
    if (!playback_.player()) return std::nullopt;
    player::Playback snapshot = playback_.player()->snapshot();
    if (snapshot == playback_.playback()) return std::nullopt;
    const player::Playback& before = playback_.playback();
    const bool episode_changed = snapshot.episode_id != before.episode_id;
    bool writes_shown = false;
    if (episode_changed) {
        playback_.drop_seek_drag();
        // The engine saved where the episode before stopped; the new one's writes follow.
        if (before.episode_id) desktop_.downloads().note_episode_changed(*before.episode_id);
        writes_shown = true;
    } else {
        // The finished flag and the duration are stored in the library; a duration that could
        // not be saved at first and then was shows as its error going away. The engine's own
        // writes that the lists show (the episode made current, its first position) are counted
        // once stored.
        const bool duration_saved =
            before.error && before.error->starts_with("Save episode duration:") && !snapshot.error;
        writes_shown = snapshot.finished != before.finished ||
                       snapshot.duration_ms != before.duration_ms ||
                       snapshot.library_writes != before.library_writes || duration_saved;
    }
    // Only the episode's own rows and the short lists are read again, not the whole library.
    if (writes_shown && snapshot.episode_id)
        desktop_.downloads().note_episode_changed(*snapshot.episode_id);
    const Redraw redraw = episode_changed ? Redraw::Window : playback_redraw(before, snapshot);
    playback_.take_snapshot(std::move(snapshot));
    if (writes_shown) desktop_.library_room().reload_changes();
    if (episode_changed) desktop_.artwork().request_visible_artwork();
    return redraw;
}

void PlayerRoom::publish_now_playing() {
    playback_.now_playing()->write(build_now_playing());
}

player::NowPlaying PlayerRoom::build_now_playing() const {
    player::NowPlaying record;
    record.playback = playback_.playback();
    const bool active = playback_.playback().episode_id && !playback_.playback().finished;
    if (!active) {
        std::optional<std::string> candidate;
        if (!lists_.continue_listening().empty()) {
            candidate = lists_.continue_listening().front().id;
        } else if (!lists_.queue_ids().empty()) {
            candidate = lists_.queue_ids().front();
        } else if (playback_.playback().episode_id) {
            candidate = playback_.playback().episode_id;
        }
        if (candidate) {
            if (const auto* episode = find_episode(lists_.episodes(), *candidate)) {
                record.up_next = player::NowPlayingEpisode{
                    episode->duration_ms && *episode->duration_ms >= 0
                        ? std::optional<std::uint64_t>(
                              static_cast<std::uint64_t>(*episode->duration_ms))
                        : std::nullopt,
                    episode->id, episode->title, episode->show_title,
                    path_text(episode->artwork_path)};
            }
        }
    } else if (const auto* episode =
                   find_episode(lists_.episodes(), *playback_.playback().episode_id)) {
        record.show_title = episode->show_title;
        record.artwork_path = path_text(episode->artwork_path);
    }
    if (settings_.media_key_policy() == core::MediaKeyPolicy::Queue) {
        record.has_next = next_in_queue().has_value();
    } else {
        record.has_next = active;
    }
    return record;
}

ProgressLabel PlayerRoom::listened_progress(const core::EpisodeListing& episode) const {
    return desktop::listened_progress(episode, playback_.playback());
}

std::optional<std::int64_t> PlayerRoom::listened_length_ms(
    const core::EpisodeListing& episode) const {
    return desktop::listened_length_ms(episode, playback_.playback());
}

void PlayerRoom::reload_player_audio() {
    if (!playback_.player()) return;
    if (auto sent = playback_.player()->audio_settings_changed(); !sent) {
        desktop_.report_error(fmt::format("Apply audio settings: {}", sent.error().to_string()));
    }
}

}  // namespace quillora::desktop
