// Opening a show: the page of a subscribed show at a chosen episode, and the preview of a feed
// that is not subscribed. Subscribing from a preview keeps the user's intent (subscribe only,
// play or queue one episode) in one pending slot, imports the feed through the ordinary feed
// fetch path, and completes the intent once the import has produced the subscription.

#include <fmt/format.h>

#include <algorithm>

#include "detail/player_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "root/status_room.hpp"

namespace quillora::desktop {

namespace {

const core::SubscriptionSummary* subscription_with_feed(
    const std::vector<core::SubscriptionSummary>& subscriptions, std::string_view feed_url) {
    for (const auto& show : subscriptions) {
        if (show.feed_url == feed_url) return &show;
    }
    return nullptr;
}

}  // namespace

void Desktop::open_show_page(const std::string& subscription_id,
                             const std::optional<std::string>& episode_id) {
    reset_list_position();
    open_view(View::Sources, subscription_id);
    // A show opened this way lists all of its episodes, so that the chosen one is there.
    library_lists_.show_current_only(false);
    rebuild_rows();
    if (!library_lists_.rows().empty()) {
        std::size_t chosen = 0;
        if (episode_id) {
            for (std::size_t i = 0; i < library_lists_.rows().size(); ++i) {
                if (library_lists_.rows()[i].id == *episode_id) {
                    chosen = i;
                    break;
                }
            }
        }
        library_lists_.select_episode(library_lists_.rows()[chosen].id);
        focus_state_.episode_list_scroll().scroll_to_item(chosen, ui::ScrollStrategy::Center);
    }
    focus_state_.focus_pane(Pane::List);
    notify();
}

void Desktop::load_show_preview(const std::string& feed_url, const std::string& title,
                                const std::string& author) {
    if (const auto* show = subscription_with_feed(library_lists_.subscriptions(), feed_url)) {
        const std::string id = show->id;
        open_show_page(id, std::nullopt);
        return;
    }
    const std::uint64_t generation = library_lists_.open_preview(feed_url, title, author);
    focus_state_.preview_scroll().set_offset({0, 0});
    const bool started = start_worker<feed::FeedPreviewResult>(
        "Show preview", "feed-preview",
        [feed_url, generation](base::Sender<feed::FeedPreviewResult> results) mutable {
            feed::feed_preview_worker(std::move(results), std::move(feed_url), generation);
        },
        &Desktop::take_preview_result);
    if (!started && library_lists_.show_preview() &&
        library_lists_.show_preview()->generation == generation) {
        // Nothing will answer this load: the page says so and offers a retry.
        library_lists_.preview_failed("could not start the preview worker");
    }
    notify();
}

void Desktop::subscribe_from_preview(PreviewMode mode, std::optional<std::string> enclosure_url) {
    if (!library_lists_.show_preview()) return;
    PendingPreviewAction action{library_lists_.show_preview()->feed_url, std::move(enclosure_url),
                                mode};
    if (const auto* show =
            subscription_with_feed(library_lists_.subscriptions(), action.feed_url)) {
        const std::string id = show->id;
        finish_preview_action(action, id);
        return;
    }
    if (workers_.refreshing_ids().contains(action.feed_url)) {
        // The fetch that runs for this feed completes the action when it is imported.
        library_lists_.await_preview_import(std::move(action));
        return;
    }
    if (workers_.feed_fetches_in_flight() != 0) {
        status_room().set_notice("Feeds are already loading.");
        notify();
        return;
    }
    const std::string feed_url = action.feed_url;
    library_lists_.await_preview_import(std::move(action));
    std::optional<feed::FeedDocument> fetched = library_lists_.take_preview_document();
    if (!fetched) {
        start_feed_refresh({feed_url}, false);
        return;
    }
    // The preview fetched the feed already: it is handed to the poll as a fetch result, so that
    // it is imported exactly as a fetched feed would be, without fetching it again.
    workers_.begin_feed_refresh({feed_url}, false, {}, nullptr);
    status_room().clear_error();
    status_room().clear_notice();
    (void)workers_.jobs()
        .add<feed::FeedFetchResult>("Refresh feeds", &Desktop::take_feed_fetch_result)
        .send(
            feed::FeedFetchResult{feed_url, base::Result<feed::FeedDocument>(std::move(*fetched))});
    notify();
}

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
    subscribe_from_preview(PreviewMode::Queue, episodes_of_feed[index].enclosure_url);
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
            reload([](Desktop& d, const base::Status& loaded) {
                if (!loaded)
                    d.status_room().replace_error(
                        fmt::format("Add to queue: {}", loaded.error().to_string()));
                d.notify();
            });
            mark_local_change();
            break;
        }
    }
    if (still_shown) open_show_page(show_id, episode_id);
    notify();
}

}  // namespace quillora::desktop
