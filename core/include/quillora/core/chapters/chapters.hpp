#pragma once

// Episode chapters: the chapters address a feed names for each episode, kept per episode.

#include <string_view>
#include <vector>

#include "quillora/base/result.hpp"
#include "quillora/feed/document.hpp"

namespace quillora::core {
class Store;
}

namespace quillora::core::chapters {

// Inside the feed import's transaction, for each feed episode that has a row in the show
// `subscription_id`: replaces its chapters link with the feed's address (or removes it) and
// drops chapters cached from another address.
base::Status store_chapter_link(Store& store, std::string_view subscription_id,
                                const std::vector<feed::FeedEpisode>& episodes);

}  // namespace quillora::core::chapters
