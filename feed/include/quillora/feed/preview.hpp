#pragma once

// The preview of a show the user is not subscribed to: the show's fields and its episodes newest
// first, with summaries ready for the preview page.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillora/feed/document.hpp"

namespace quillora::feed {

struct FeedPreviewEpisode {
    std::string title;
    std::string enclosure_url;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> published_at;
    std::string summary;  // one paragraph of plain text from the notes

    bool operator==(const FeedPreviewEpisode&) const = default;
};

struct FeedPreview {
    // How many episodes the preview page shows before it is expanded.
    static constexpr std::size_t kNewestShown = 10;

    std::string title;
    std::string author;
    std::string description;
    std::optional<std::string> image_url;
    std::vector<FeedPreviewEpisode> episodes;      // the first entries of all_episodes
    std::vector<FeedPreviewEpisode> all_episodes;  // newest first, undated last
    std::uint64_t episode_count = 0;

    // Dated episodes come first, newest first; undated ones follow in document order.
    static FeedPreview from_feed(const FeedDocument& document);

    bool operator==(const FeedPreview&) const = default;
};

}  // namespace quillora::feed
