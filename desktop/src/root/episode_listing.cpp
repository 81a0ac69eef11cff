// The listing of every episode that the start leaves for after the first frame, and the
// listing of the selected one.

#include <fmt/format.h>

#include <chrono>

#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

namespace {
// Time enough for the window to paint its first frame.
constexpr auto kListingDelay = std::chrono::milliseconds(200);
}  // namespace

void Desktop::schedule_episode_listing() {
    std::weak_ptr<Desktop> weak = weak_from_this();
    listing_task_ = window_->platform().executor().spawn_after(kListingDelay, [weak] {
        if (const auto desktop = weak.lock()) desktop->load_pending_episodes();
    });
}

void Desktop::load_pending_episodes() {
    if (!episodes_pending_) return;
    episodes_pending_ = false;
    auto listed = store.episode_listing();
    if (!listed) {
        error_line = fmt::format("Load library: {}", listed.error().to_string());
    } else {
        episodes = std::move(*listed);
        // The order of the sidebar's shows follows their newest episodes.
        rebuild_show_newest();
        rebuild_rows();
    }
    notify();
}

std::optional<core::EpisodeListing> Desktop::selected_listing() const {
    if (!selected_episode) return std::nullopt;
    for (const core::EpisodeListing& episode : episodes) {
        if (episode.id == *selected_episode) return episode;
    }
    return std::nullopt;
}

}  // namespace quillora::desktop
