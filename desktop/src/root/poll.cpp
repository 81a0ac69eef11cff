// The periodic poll: every 200 ms, measured from the end of one poll to the start of the next,
// so a slow poll delays the next one and ticks are never made up. It holds the root view weakly
// and ends silently once the view is gone.
//
// One poll is the only place where the results of background work enter the root view. It
// drains each worker channel in a fixed order, applying every message in arrival order, and asks
// for a redraw (and rewrites the Now Playing record) only when something changed, so that an
// idle window does not redraw five times a second.

#include <chrono>

#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(200);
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

Desktop::Clock::time_point Desktop::now() const {
    return window_->platform().executor().now();
}

void Desktop::poll_workers() {
    bool changed = false;
    // A finished reload first: what the steps below decide, they decide on the newest lists.
    changed |= poll_reload_results();
    changed |= poll_pairing_results();
    changed |= poll_refresh_all_results();
    // The outside palette file, about once a second; it matters only while System is chosen.
    if (settings_state_.poll_palette_file()) {
        settings_state_.mark_theme_dirty();
        changed = true;
    }
    changed |= poll_automatic_refresh();
    changed |= poll_feed_fetch_results();
    changed |= poll_feed_import_results();
    changed |= poll_opml_results();
    changed |= poll_artwork_results();
    changed |= poll_preview_artwork_results();
    changed |= poll_preview_results();
    changed |= poll_chart_results();
    changed |= poll_palette_results();
    changed |= poll_directory_results();
    changed |= poll_download_results();
    changed |= poll_playback();
    changed |= poll_media_commands();
    changed |= poll_detail_prefetch();
    changed |= poll_detail_results();
    changed |= poll_sign_in_results();
    changed |= poll_sync_results();
    // The automatic sync schedule, which also lets the handoff code handle its events.
    changed |= poll_automatic_sync();
    if (!changed) return;
    playback_state_.now_playing()->write(build_now_playing());
    notify();
}

}  // namespace quillora::desktop
