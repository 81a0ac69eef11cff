/*
 * Builds a feed's preview: the episodes are ordered newest first through pointers, leaving the
 * document as it is, then copied with a summary of their notes into the full list, whose first
 * entries are copied again as the short list.
 */
#include "quillora/feed/preview.hpp"

#include <algorithm>

#include "quillora/feed/summary.hpp"

namespace quillora::feed {

FeedPreview FeedPreview::from_feed(const FeedDocument& document) {
    std::vector<const FeedEpisode*> order;
    order.reserve(document.episodes.size());
    for (const auto& episode : document.episodes)
        order.push_back(&episode);
    // The stored publication text sorts chronologically, so comparing it as bytes is enough.
    std::stable_sort(order.begin(), order.end(), [](const FeedEpisode* a, const FeedEpisode* b) {
        // A dated episode goes before an undated one. Two undated ones compare false both ways, so
        // the stable sort leaves them in feed order.
        if (!a->published_at || !b->published_at) return a->published_at && !b->published_at;
        return *a->published_at > *b->published_at;
    });

    FeedPreview preview;
    preview.title = document.title;
    preview.author = document.author;
    preview.description = document.description;
    preview.image_url = document.image_url;
    preview.episode_count = document.episodes.size();
    preview.all_episodes.reserve(order.size());
    for (const FeedEpisode* episode : order) {
        preview.all_episodes.push_back(
            FeedPreviewEpisode{episode->title, episode->enclosure_url, episode->duration_ms,
                               episode->published_at, summary::from_notes(episode->show_notes)});
    }
    // With fewer episodes than kNewestShown, the short list holds them all; without the minimum,
    // the end iterator would pass the end of the list.
    auto shown = std::min(kNewestShown, preview.all_episodes.size());
    preview.episodes.assign(preview.all_episodes.begin(),
                            preview.all_episodes.begin() + static_cast<std::ptrdiff_t>(shown));
    return preview;
}

}  // namespace quillora::feed
