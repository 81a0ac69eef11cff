#pragma once

// The two jobs that fetch feeds away from the user-interface thread. Each runs on a thread of its
// own, started for one request, and reports over a channel that the root view drains.

#include <cstdint>
#include <string>
#include <vector>

#include "quillora/base/channel.hpp"
#include "quillora/base/result.hpp"
#include "quillora/feed/document.hpp"
#include "quillora/feed/fetch.hpp"
#include "quillora/feed/preview.hpp"

namespace quillora::feed {

// One fetched address of a feed refresh.
struct FeedFetchResult {
    std::string feed_url;  // exactly as the worker was given it
    base::Result<FeedDocument> outcome;
    // What went wrong, when `outcome` is an error.
    FeedFailure failure = FeedFailure::Other;
};

struct PreviewedFeed {
    FeedPreview preview;
    FeedDocument document;  // the document the preview was built from
};

// The answer to one preview request.
struct FeedPreviewResult {
    std::uint64_t generation;  // the request number the root view gave the worker
    base::Result<PreviewedFeed> outcome;
    // What went wrong, when `outcome` is an error.
    FeedFailure failure = FeedFailure::Other;
};

// Fetches each address in order and sends one result per address as soon as it is fetched,
// failures included. Stops early when nobody receives the results any more.
void feed_fetch_worker(base::Sender<FeedFetchResult> results, std::vector<std::string> feed_urls);

// Fetches one feed and sends its preview, or the failure.
void feed_preview_worker(base::Sender<FeedPreviewResult> results, std::string feed_url,
                         std::uint64_t generation);

// Start the workers on detached threads named "feed-refresh" and "feed-preview".
void start_feed_fetch_worker(base::Sender<FeedFetchResult> results,
                             std::vector<std::string> feed_urls);
void start_feed_preview_worker(base::Sender<FeedPreviewResult> results, std::string feed_url,
                               std::uint64_t generation);

}  // namespace quillora::feed
