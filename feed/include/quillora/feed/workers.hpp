#pragma once

// The two jobs that fetch feeds away from the user-interface thread. Each runs on a thread of its
// own, started for one request, and reports over a channel that the root view drains.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillora/base/channel.hpp"
#include "quillora/base/result.hpp"
#include "quillora/feed/document.hpp"
#include "quillora/feed/fetch.hpp"
#include "quillora/feed/preview.hpp"

namespace quillora::feed {

// One address of a feed refresh, with the validators of the body last taken in from it (none for
// a feed never fetched, or whose server gave none) and that body's digest (body_digest).
struct FeedRequest {
    std::string feed_url;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::optional<std::string> body_digest = std::nullopt;
};

// One fetched address of a feed refresh.
struct FeedFetchResult {
    std::string feed_url;  // exactly as the worker was given it
    // The document; an empty one when the server answered that the feed has not changed since
    // the validators of the request (`not_modified`).
    base::Result<FeedDocument> outcome;
    // What went wrong, when `outcome` is an error.
    FeedFailure failure = FeedFailure::Other;
    // The feed has not changed since the body last taken in: the server answered 304 Not
    // Modified to the request's validators, or sent a body equal to the one whose digest the
    // request named. Nothing to take in.
    bool not_modified = false;
    // The validators the server gave with the document.
    std::optional<std::string> etag = std::nullopt;
    std::optional<std::string> last_modified = std::nullopt;
    // The digest of the body the document was read from (body_digest).
    std::optional<std::string> body_digest = std::nullopt;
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

// Bounds how many fetched feeds wait to be taken in. A refresh of hundreds of shows fetches
// faster than it imports, and every fetched document holds its episodes until its import: the
// fetch waits while `most` of them wait.
class FetchBacklog {
  public:
    explicit FetchBacklog(std::size_t most) : most_(most) {}

    // Waits until fewer than `most` fetched feeds wait; false once the backlog is closed.
    bool wait_for_room();
    // A fetched feed (or its failure) is handed over.
    void add();
    // A fetched feed was taken in: imported, or its failure told.
    void take();
    // Nobody takes fetched feeds any more: a fetch that waits ends.
    void close();

  private:
    const std::size_t most_;
    std::mutex mutex_;
    std::condition_variable room_;
    std::size_t waiting_ = 0;
    bool closed_ = false;
};

// Fetches each address in order and sends one result per address as soon as it is fetched,
// failures included. Stops early when nobody receives the results any more, or when `backlog`
// (if given) is closed while the fetch waits for room in it.
void feed_fetch_worker(base::Sender<FeedFetchResult> results, std::vector<std::string> feed_urls,
                       std::shared_ptr<FetchBacklog> backlog = nullptr);
// The same for requests that may carry validators: a request with one asks the server whether
// the feed changed since (If-None-Match, If-Modified-Since), and a 304 answer is sent as
// `not_modified`, as is a body whose digest is the request's. A 304 to a request without
// validators is the error "feed request unexpectedly returned 304".
void feed_fetch_worker(base::Sender<FeedFetchResult> results, std::vector<FeedRequest> requests,
                       std::shared_ptr<FetchBacklog> backlog = nullptr);

// Fetches one feed and sends its preview, or the failure.
void feed_preview_worker(base::Sender<FeedPreviewResult> results, std::string feed_url,
                         std::uint64_t generation);

// Start the workers on detached threads named "feed-refresh" and "feed-preview".
void start_feed_fetch_worker(base::Sender<FeedFetchResult> results,
                             std::vector<std::string> feed_urls);
void start_feed_preview_worker(base::Sender<FeedPreviewResult> results, std::string feed_url,
                               std::uint64_t generation);

}  // namespace quillora::feed
