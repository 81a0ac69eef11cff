// The periodic poll: every 200 ms, measured from the end of one poll to the start of the next,
// so a slow poll delays the next one and ticks are never made up. Until the library's first
// lists are in, a watch between polls takes them in as soon as they are read. It holds the root
// view weakly and ends silently once the view is gone.
//
// One poll is the only place where the results of background work enter the root view. It hands
// every result sent so far to the handler its worker's start bound (the workers record's jobs, a
// finished reload first), then runs the steps those results call for and the periodic checks,
// and asks for a redraw (and rewrites the Now Playing record) only when something changed, so
// that an idle window does not redraw five times a second. While an episode plays, a frame is
// asked for only when something drawn moved, mostly the player bar alone, once a second.

#include <chrono>
#include <optional>

#include "detail/detail_room.hpp"
#include "detail/player_room.hpp"
#include "library/library_room.hpp"
#include "library/person_writes.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/ui/turn_trace.hpp"
#include "settings/settings_room.hpp"
#include "sync/sync_room.hpp"

namespace quillora::desktop {

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(200);
// How often the first lists are looked for until they are in: about once a frame. The window
// shows nothing of the library meanwhile, and the lists, once read, should not wait most of a
// poll to be shown.
constexpr auto kFirstListsInterval = std::chrono::milliseconds(16);
}  // namespace

void Desktop::start_poll_loop() {
    std::weak_ptr<Desktop> weak = weak_self();
    poll_task_ = window_->platform().executor().spawn_after(kPollInterval, [weak] {
        const auto desktop = weak.lock();
        if (!desktop) return;
        desktop->poll_workers();
        desktop->start_poll_loop();
    });
}

void Desktop::watch_first_lists() {
    if (!library_lists_.library_loading()) return;
    std::weak_ptr<Desktop> weak = weak_self();
    window_->platform().executor().spawn_after(kFirstListsInterval, [weak] {
        const auto desktop = weak.lock();
        if (!desktop || !desktop->library_lists_.library_loading()) return;
        const ui::turn_trace::Scope traced("first lists watch");
        if (desktop->library_room().poll_reload_results()) {
            desktop->player_room_->publish_now_playing();
            desktop->notify();
        }
        desktop->watch_first_lists();
    });
}

Desktop::Clock::time_point Desktop::now() const {
    return window_->platform().executor().now();
}

void Desktop::poll_workers() {
    using ui::turn_trace::Scope;
    const Scope traced("poll");
    std::optional<Scope> step(std::in_place, "results");
    bool changed = workers_.jobs().drain(*this);
    step.emplace("person's write answers");
    changed |= library_room_->take_person_write_answers();
    // What the results call for: the reload whose turn has come, the memory a finished refresh
    // freed, and the imports of the feeds just fetched.
    step.emplace("reload when due");
    library_room_->start_reload_when_due();
    step.emplace("release refresh memory");
    library_room_->release_refresh_memory();
    step.emplace("continue feed imports");
    library_room_->continue_feed_imports();
    // The outside palette file, about once a second; it matters only while System is chosen.
    step.emplace("palette file");
    changed |= settings_room_->follow_palette_file();
    step.emplace("automatic refresh");
    changed |= library_room_->poll_automatic_refresh();
    // The status bar's download progress moves while a download runs.
    changed |= !workers_.downloading_ids().empty();
    step.emplace("playback");
    const std::optional<PlayerRoom::Redraw> playback = player_room_->poll_playback();
    changed |= playback == PlayerRoom::Redraw::Window;
    step.emplace("detail loads");
    changed |= detail_room().poll_loads();
    detail_room().forget_old_transcripts();
    // The automatic sync schedule, which also lets the handoff code handle its events.
    step.emplace("automatic sync");
    changed |= sync_room().poll_automatic_sync();
    step.reset();
    // The media controls follow every snapshot; a frame is asked for only when something drawn
    // changed, and of the player bar alone when nothing else did.
    if (!changed && !playback) return;
    const Scope publishing("now playing and notify");
    player_room_->publish_now_playing();
    if (changed) {
        notify();
    } else if (playback == PlayerRoom::Redraw::PlayerBar) {
        player_room_->notify_player_bar();
    }
}

}  // namespace quillora::desktop
