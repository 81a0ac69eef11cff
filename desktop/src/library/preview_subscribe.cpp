// Opening a show: the page of a subscribed show at a chosen episode, and the preview of a feed
// that is not subscribed. Subscribing from a preview keeps the user's intent (subscribe only,
// play or queue one episode) in one pending slot, imports the feed through the ordinary feed
// fetch path, and completes the intent once the import has produced the subscription.

#include <fmt/format.h>

#include <algorithm>

#include "detail/player_room.hpp"
#include "library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "root/status_room.hpp"

namespace quillora::desktop {

void Desktop::queue_preview_episode() {
    if (!library_lists_.show_preview() || !library_lists_.show_preview()->loaded ||
        !library_lists_.show_preview()->selected)
        return;
    const auto& episodes_of_feed = library_lists_.show_preview()->loaded->all_episodes;
    const std::size_t visible =
        library_lists_.show_preview()->show_all
            ? episodes_of_feed.size()
            : std::min(episodes_of_feed.size(), feed::FeedPreview::kNewestShown);
    const std::size_t index = *library_lists_.show_preview()->selected;
    if (index >= visible) return;
    library_room_->subscribe_from_preview(PreviewMode::Queue,
                                          episodes_of_feed[index].enclosure_url);
}

void Desktop::finish_preview_action(const PendingPreviewAction& action,
                                    const std::string& subscription_id) {
    // A copy: the caller's id may live in the lists.
    const std::string show_id = subscription_id;
    std::optional<std::string> episode_id;
    if (action.enclosure_url) {
        for (const auto& episode : library_lists_.episodes().of_show(show_id)) {
            if (episode.enclosure_url == *action.enclosure_url) {
                episode_id = episode.id;
                break;
            }
        }
    }
    const bool still_shown =
        library_lists_.show_preview() && library_lists_.show_preview()->feed_url == action.feed_url;
    switch (action.mode) {
        case PreviewMode::SubscribeOnly:
            break;
        case PreviewMode::Play:
            if (episode_id) {
                player_room_->play_episode(*episode_id);
            } else {
                status_room().set_notice("Subscribed, but that episode is no longer in the feed.");
            }
            break;
        case PreviewMode::Queue: {
            if (!episode_id) {
                status_room().set_notice("Subscribed, but that episode is no longer in the feed.");
                break;
            }
            // A failing test is no reason not to queue: enqueueing a queued episode changes
            // nothing.
            const auto queued = store().is_queued(*episode_id);
            if (!queued || !*queued) {
                if (auto added = store().enqueue(*episode_id); !added) {
                    status_room().replace_error(
                        fmt::format("Add to queue: {}", added.error().to_string()));
                }
            }
            library_room_->reload([](Desktop& d, const base::Status& loaded) {
                if (!loaded)
                    d.status_room().replace_error(
                        fmt::format("Add to queue: {}", loaded.error().to_string()));
                d.notify();
            });
            mark_local_change();
            break;
        }
    }
    if (still_shown) library_room_->open_show_page(show_id, episode_id);
    notify();
}

}  // namespace quillora::desktop
