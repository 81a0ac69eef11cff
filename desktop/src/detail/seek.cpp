// Moving the loaded episode to a chosen position (a drag of the seek bar, chapter steps, times in
// the detail), and replaying a finished episode from there.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "detail_views.hpp"
#include "library/library_room.hpp"
#include "player_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/theme.hpp"
#include "root/status_room.hpp"

namespace quillora::desktop {

namespace {

constexpr std::string_view kReplaySession = "seek-replay";
// A step back within this long of a chapter's start goes to the chapter before.
constexpr std::int64_t kChapterRestartMs = 3'000;

base::Error no_engine() {
    return base::Error("audio engine is unavailable");
}

}  // namespace

void PlayerRoom::seek_to(std::int64_t position_ms) {
    const std::uint64_t duration = shown_duration_ms(playback_.playback()).value_or(0);
    if (duration == 0) return;
    const auto clamped = static_cast<std::uint64_t>(
        std::clamp<std::int64_t>(position_ms, 0, static_cast<std::int64_t>(duration)));
    if (!playback_.playback().finished) {
        const std::uint64_t remembered = playback_.playback().position_ms;
        // The bar shows the new place before the next poll.
        playback_.place_position(clamped);
        base::Status sent = no_engine();
        if (playback_.player()) {
            // The engine moves relative to where the snapshot last placed it.
            const double seconds =
                (static_cast<double>(clamped) - static_cast<double>(remembered)) / 1000.0;
            sent = std::isfinite(seconds) ? playback_.player()->seek_by(seconds)
                                          : base::Error("invalid seek");
        }
        if (!sent)
            desktop_.status_room().replace_error(
                fmt::format("Playback: {}", sent.error().to_string()));
        desktop_.notify();
        return;
    }
    // A finished episode replays from the chosen place: its position and unplayed state go to
    // the library the engine plays from, then it starts again.
    if (!playback_.playback().episode_id) return;
    const std::string id = *playback_.playback().episode_id;
    const double speed = std::clamp(playback_.playback().speed, 0.5, 3.0);
    // The write goes to the person's writer; the replay starts once it is made. A failure is
    // told and only costs the replay its starting place.
    const auto position = static_cast<std::int64_t>(clamped);
    // The unplayed mark goes first: with sync on it ends the episode's listening sessions, and
    // the library's position row with them, so the chosen place is stored after it. Both go in
    // one transaction: no reader sees the episode unplayed without its place.
    auto save = [id, position, speed](core::Store& target) -> base::Status {
        QUILLORA_TRY(auto transaction,
                     target.transaction(core::sqlite::TransactionMode::Immediate));
        QUILLORA_CHECK(target.set_played(id, false));
        QUILLORA_CHECK(target.save_checkpoint(id, kReplaySession, position, speed));
        return transaction.commit();
    };
    // The lists are read again when they are of the library written to.
    const auto replay = [id](bool open_library) {
        return [id, open_library](Desktop& d, const base::Status& saved) {
            if (!saved)
                d.report_error(fmt::format("Save replay position: {}", saved.error().to_string()));
            if (open_library) d.library_room().reload();
            d.player_room().play_episode(id);
        };
    };
    if (playback_.playback_library_id() &&
        *playback_.playback_library_id() == settings_.current_library_id()) {
        desktop_.library_room().write_person_change(
            settings_.database_path(), std::move(save),
            [id](Desktop& d) {
                d.library_room().patch_listed(id,
                                              [](core::EpisodeListing& e) { e.played = false; });
            },
            replay(true));
    } else if (const auto other = player_database_path()) {
        desktop_.library_room().write_person_change(*other, std::move(save), {}, replay(false));
    } else {
        play_episode(id);
    }
}

std::optional<std::uint64_t> PlayerRoom::seek_position_at(float x) const {
    // Along the length the bar shows, so that the knob and the picked place agree.
    const std::uint64_t duration = shown_duration_ms(playback_.playback()).value_or(0);
    if (duration == 0 || !*playback_.seek_bar_bounds()) return std::nullopt;
    const ui::Bounds& bar = **playback_.seek_bar_bounds();
    if (!(bar.width > settings_.theme().metric(metric::seek_bar_min_width))) return std::nullopt;
    const float fraction = std::clamp((x - bar.x) / bar.width, 0.0f, 1.0f);
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(duration) * fraction));
}

void PlayerRoom::begin_seek_drag(float x) {
    if (const auto position = seek_position_at(x)) {
        playback_.drag_seek_to(*position);
        desktop_.notify();
    }
}

void PlayerRoom::drag_seek_bar_to(float x) {
    if (!playback_.seek_drag()) return;
    if (const auto position = seek_position_at(x)) {
        playback_.drag_seek_to(*position);
        desktop_.notify();
    }
}

void PlayerRoom::end_seek_drag(std::optional<float> x) {
    if (!playback_.seek_drag()) return;
    std::uint64_t target = *playback_.seek_drag();
    if (x) target = seek_position_at(*x).value_or(target);
    playback_.drop_seek_drag();
    seek_to(static_cast<std::int64_t>(target));
}

void PlayerRoom::step_chapter(bool forward) {
    if (!playback_.playback().episode_id) return;
    const auto& chapters = loaded_chapters(*detail_, *playback_.playback().episode_id);
    const auto p = static_cast<std::int64_t>(playback_.playback().position_ms);
    const std::size_t k = chapters_started(chapters, p);
    if (forward) {
        if (k < chapters.size()) seek_to(chapters[k].start_ms);
        return;
    }
    if (k == 0) return;
    const std::size_t c = k - 1;
    if (p - chapters[c].start_ms > kChapterRestartMs || c == 0) {
        seek_to(chapters[c].start_ms);
    } else {
        seek_to(chapters[c - 1].start_ms);
    }
}

}  // namespace quillora::desktop
