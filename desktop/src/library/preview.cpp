// The show preview page: opening it, its load and artwork, and subscribing from it. The answer
// to the preview's load, a request a user can overtake with a newer one, carries the generation
// of its request and is dropped unless the view still waits for exactly that one.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "detail/player_room.hpp"
#include "library/library_room.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/core/directory/directory.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/feed_failure_text.hpp"
#include "root/artwork_service.hpp"
#include "root/status_room.hpp"
#include "search/browse_room.hpp"
#include "search/search_room.hpp"
#include "shell/overlays_room.hpp"
#include "shell/shell_room.hpp"

namespace quillora::desktop {

namespace {

// The size, in points, at which the preview header shows its artwork.
constexpr float kPreviewHeaderArtwork = 76.0f;

const core::SubscriptionSummary* subscription_with_feed(
    const std::vector<core::SubscriptionSummary>& subscriptions, std::string_view feed_url) {
    for (const auto& show : subscriptions) {
        if (show.feed_url == feed_url) return &show;
    }
    return nullptr;
}

}  // namespace

void LibraryRoom::open_show_page(const std::string& subscription_id,
                                 const std::optional<std::string>& episode_id) {
    reset_list_position();
    open_view(View::Sources, subscription_id);
    // A show opened this way lists all of its episodes, so that the chosen one is there.
    lists_.show_current_only(false);
    rebuild_rows();
    if (!lists_.rows().empty()) {
        std::size_t chosen = 0;
        if (episode_id) {
            for (std::size_t i = 0; i < lists_.rows().size(); ++i) {
                if (lists_.rows()[i].id == *episode_id) {
                    chosen = i;
                    break;
                }
            }
        }
        lists_.select_episode(lists_.rows()[chosen].id);
        focus_state().episode_list_scroll().scroll_to_item(chosen, ui::ScrollStrategy::Center);
    }
    desktop_.shell_room().give_keyboard_to(Pane::List);
    desktop_.notify();
}

void LibraryRoom::load_show_preview(const std::string& feed_url, const std::string& title,
                                    const std::string& author) {
    if (const auto* show = subscription_with_feed(lists_.subscriptions(), feed_url)) {
        const std::string id = show->id;
        open_show_page(id, std::nullopt);
        return;
    }
    const std::uint64_t generation = lists_.open_preview(feed_url, title, author);
    focus_state().preview_scroll().set_offset({0, 0});
    const bool started = desktop_.worker_starts().start_worker<feed::FeedPreviewResult>(
        "Show preview", "feed-preview",
        [feed_url, generation](base::Sender<feed::FeedPreviewResult> results) mutable {
            feed::feed_preview_worker(std::move(results), std::move(feed_url), generation);
        },
        [](Desktop& d, feed::FeedPreviewResult result) {
            return d.library_room().take_preview_result(std::move(result));
        });
    if (!started && lists_.show_preview() && lists_.show_preview()->generation == generation) {
        // Nothing will answer this load: the page says so and offers a retry.
        lists_.preview_failed("could not start the preview worker");
    }
    desktop_.notify();
}

void LibraryRoom::subscribe_from_preview(PreviewMode mode,
                                         std::optional<std::string> enclosure_url) {
    if (!lists_.show_preview()) return;
    PendingPreviewAction action{lists_.show_preview()->feed_url, std::move(enclosure_url), mode};
    if (const auto* show = subscription_with_feed(lists_.subscriptions(), action.feed_url)) {
        const std::string id = show->id;
        finish_preview_action(action, id);
        return;
    }
    if (workers_.refreshing_ids().contains(action.feed_url)) {
        // The fetch that runs for this feed completes the action when it is imported.
        lists_.await_preview_import(std::move(action));
        return;
    }
    if (workers_.feed_fetches_in_flight() != 0) {
        desktop_.status_room().set_notice("Feeds are already loading.");
        desktop_.notify();
        return;
    }
    const std::string feed_url = action.feed_url;
    lists_.await_preview_import(std::move(action));
    std::optional<feed::FeedDocument> fetched = lists_.take_preview_document();
    if (!fetched) {
        start_feed_refresh({feed_url}, false);
        return;
    }
    // The preview fetched the feed already: it is handed to the poll as a fetch result, so that
    // it is imported exactly as a fetched feed would be, without fetching it again.
    workers_.begin_feed_refresh({feed_url}, false, {}, nullptr);
    desktop_.status_room().clear_error();
    desktop_.status_room().clear_notice();
    (void)desktop_.worker_starts()
        .jobs()
        .add<feed::FeedFetchResult>(
            "Refresh feeds",
            [](Desktop& d, feed::FeedFetchResult result) {
                return d.library_room().take_feed_fetch_result(std::move(result));
            })
        .send(
            feed::FeedFetchResult{feed_url, base::Result<feed::FeedDocument>(std::move(*fetched))});
    desktop_.notify();
}

bool LibraryRoom::take_preview_result(feed::FeedPreviewResult result) {
    if (!lists_.show_preview() || result.generation != lists_.show_preview()->generation)
        return false;
    if (!result.outcome) {
        // Said as a refresh of the address would say it; the preview is not fetched again by
        // itself.
        lists_.preview_failed(
            result.outcome.error().to_string(),
            std::string(feed_failure_sentence(feed_failure_kind(result.failure, false))));
        return true;
    }
    feed::PreviewedFeed& loaded = *result.outcome;
    const std::optional<std::string> image = loaded.preview.image_url;
    lists_.preview_loaded(std::move(loaded.document), std::move(loaded.preview));
    if (image && !lists_.preview_artwork().contains(*image))
        desktop_.artwork().request_preview_artwork({*image}, kPreviewHeaderArtwork);
    return true;
}

bool LibraryRoom::take_preview_artwork(core::artwork::PreviewArtworkResult result) {
    // A fetch that failed is not remembered, so that the image can be asked for again.
    if (!result.path) return false;
    lists_.keep_preview_artwork(result.url, std::move(*result.path));
    return true;
}

void LibraryRoom::show_all_preview_episodes() {
    lists_.show_all_preview_episodes();
    desktop_.notify();
}

void LibraryRoom::show_all_preview_episodes(ui::Window& window) {
    show_all_preview_episodes();
    focus_state().focus_handle().focus(window);
}

}  // namespace quillora::desktop
