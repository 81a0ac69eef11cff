#pragma once

// Episode transcripts: the transcripts a feed offers for each episode, kept per episode in the
// feed's order.

#include <string_view>
#include <vector>

#include "quillora/base/result.hpp"
#include "quillora/feed/document.hpp"

namespace quillora::core {
class Store;
}

namespace quillora::core::transcripts {

// Inside the feed import's transaction, for each feed episode that has a row in the show
// `subscription_id`: replaces its transcript links with the feed's offers and drops cached
// transcripts of addresses no longer offered.
base::Status store_transcript_links(Store& store, std::string_view subscription_id,
                                    const std::vector<feed::FeedEpisode>& episodes);

}  // namespace quillora::core::transcripts
