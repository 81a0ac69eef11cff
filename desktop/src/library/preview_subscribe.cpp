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
#include "sync/sync_room.hpp"

namespace quillora::desktop {

void LibraryRoom::queue_preview_episode() {
    if (!lists_.show_preview() || !lists_.show_preview()->loaded ||
        !lists_.show_preview()->selected)
        return;
    const auto& episodes_of_feed = lists_.show_preview()->loaded->all_episodes;
    const std::size_t visible =
        lists_.show_preview()->show_all
            ? episodes_of_feed.size()
            : std::min(episodes_of_feed.size(), feed::FeedPreview::kNewestShown);
    const std::size_t index = *lists_.show_preview()->selected;
    if (index >= visible) return;
    subscribe_from_preview(PreviewMode::Queue, episodes_of_feed[index].enclosure_url);
}

void LibraryRoom::finish_preview_action(const PendingPreviewAction& action,
                                        const std::string& subscription_id) {
    // A copy: the caller's id may live in the lists.
    const std::string show_id = subscription_id;
    std::optional<std::string> episode_id;
    if (action.enclosure_url) {
        for (const auto& episode : lists_.episodes().of_show(show_id)) {
            if (episode.enclosure_url == *action.enclosure_url) {
                episode_id = episode.id;
                break;
            }
        }
    }
    const bool still_shown =
        lists_.show_preview() && lists_.show_preview()->feed_url == action.feed_url;
    switch (action.mode) {
        case PreviewMode::SubscribeOnly:
            break;
        case PreviewMode::Play:
            if (episode_id) {
                desktop_.player_room().play_episode(*episode_id);
            } else {
                desktop_.status_room().set_notice(
                    "Subscribed, but that episode is no longer in the feed.");
            }
            break;
        case PreviewMode::Queue: {
            if (!episode_id) {
                desktop_.status_room().set_notice(
                    "Subscribed, but that episode is no longer in the feed.");
                break;
            }
            // A failing test is no reason not to queue: enqueueing a queued episode changes
            // nothing.
            const auto queued = desktop_.store().is_queued(*episode_id);
            if (!queued || !*queued) {
                if (auto added = desktop_.store().enqueue(*episode_id); !added) {
                    desktop_.status_room().replace_error(
                        fmt::format("Add to queue: {}", added.error().to_string()));
                }
            }
            reload([](Desktop& d, const base::Status& loaded) {
                if (!loaded)
                    d.status_room().replace_error(
                        fmt::format("Add to queue: {}", loaded.error().to_string()));
                d.notify();
            });
            desktop_.sync_room().mark_local_change();
            break;
        }
    }
    if (still_shown) open_show_page(show_id, episode_id);
    desktop_.notify();
}

}  // namespace quillora::desktop
