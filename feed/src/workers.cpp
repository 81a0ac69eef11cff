/*
 * Fetches feeds on background threads and sends the outcomes through a channel. A refresh takes
 * its requests in order, one at a time, and ends early once the backlog is closed or a send fails.
 * The backlog holds it back: the worker waits for room before a fetch and calls add() before
 * sending, and each take() frees a place. A preview makes a single fetch and sends one result
 * tagged with its generation.
 */
#include "quillora/feed/workers.hpp"

#include <utility>

#include "quillora/base/thread.hpp"
#include "quillora/feed/fetch.hpp"

namespace quillora::feed {

bool FetchBacklog::wait_for_room() {
    std::unique_lock lock(mutex_);
    // With most_ at 2, a caller sleeps while waiting_ is 2 and goes on once take() makes it 1.
    // Closing wakes it too, and then the answer is false even if there is room.
    room_.wait(lock, [this] { return closed_ || waiting_ < most_; });
    return !closed_;
}

void FetchBacklog::add() {
    const std::lock_guard lock(mutex_);
    waiting_ += 1;
}

void FetchBacklog::take() {
    {
        const std::lock_guard lock(mutex_);
        // An extra take() leaves the count at zero instead of going below it.
        if (waiting_ > 0) waiting_ -= 1;
    }
    // Notified after the lock is released, so a woken thread need not block on the mutex again.
    room_.notify_all();
}

void FetchBacklog::close() {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    room_.notify_all();
}

void feed_fetch_worker(base::Sender<FeedFetchResult> results, std::vector<std::string> feed_urls,
                       std::shared_ptr<FetchBacklog> backlog) {
    std::vector<FeedRequest> requests;
    requests.reserve(feed_urls.size());
    for (auto& feed_url : feed_urls)
        requests.push_back(FeedRequest{std::move(feed_url), std::nullopt, std::nullopt});
    feed_fetch_worker(std::move(results), std::move(requests), std::move(backlog));
}

void feed_fetch_worker(base::Sender<FeedFetchResult> results, std::vector<FeedRequest> requests,
                       std::shared_ptr<FetchBacklog> backlog) {
    // One fetcher for every request: feeds of one host share its connections.
    FeedFetcher fetcher;
    for (auto& request : requests) {
        // A null backlog means no limit.
        if (backlog && !backlog->wait_for_room()) return;
        // Read before the fetch, because the validators are moved into it.
        const bool conditional = request.etag || request.last_modified;
        auto fetched =
            fetcher.fetch(request.feed_url, std::move(request.etag),
                          std::move(request.last_modified), std::move(request.body_digest));
        FeedFetchResult result{std::move(request.feed_url), base::Error(""), FeedFailure::Other};
        if (!fetched) {
            result.failure = fetched.error().kind;
            result.outcome = std::move(fetched).error().error;
        } else if (std::holds_alternative<NotModified>(*fetched)) {
            // A 304 only makes sense as an answer to a validator; without one there is no earlier
            // copy to keep, so it becomes a failure.
            if (conditional) {
                result.not_modified = true;
                result.outcome = FeedDocument{};
            } else {
                result.failure = FeedFailure::RefusedStatus;
                result.outcome = base::Error("feed request unexpectedly returned 304");
            }
        } else if (std::holds_alternative<UnchangedBody>(*fetched)) {
            result.not_modified = true;
            result.outcome = FeedDocument{};
        } else {
            auto& feed = std::get<FetchedFeed>(*fetched);
            result.outcome = std::move(feed.document);
            result.etag = std::move(feed.etag);
            result.last_modified = std::move(feed.last_modified);
            result.body_digest = std::move(feed.body_digest);
        }
        // Counted before sending: a receiver calling take() first would find zero, and the later
        // add() would then hold a place for good.
        if (backlog) backlog->add();
        if (!results.send(std::move(result))) return;
    }
}

void feed_preview_worker(base::Sender<FeedPreviewResult> results, std::string feed_url,
                         std::uint64_t generation) {
    auto fetched = fetch_feed(feed_url);
    FeedPreviewResult result{generation, base::Error(""), FeedFailure::Other};
    if (fetched) {
        // Braced initialisers run left to right, so the preview is built before the feed is moved
        // away.
        result.outcome = PreviewedFeed{FeedPreview::from_feed(*fetched), std::move(*fetched)};
    } else {
        result.failure = fetched.error().kind;
        result.outcome = std::move(fetched).error().error;
    }
    // Nobody waits any more when the send fails; the answer is simply dropped.
    (void)results.send(std::move(result));
}

void start_feed_fetch_worker(base::Sender<FeedFetchResult> results,
                             std::vector<std::string> feed_urls) {
    // The detached thread is never joined, so it owns everything it uses; mutable lets it move its
    // captures on.
    base::named_thread("feed-refresh", [results = std::move(results),
                                        feed_urls = std::move(feed_urls)]() mutable {
        feed_fetch_worker(std::move(results), std::move(feed_urls));
    }).detach();
}

void start_feed_preview_worker(base::Sender<FeedPreviewResult> results, std::string feed_url,
                               std::uint64_t generation) {
    base::named_thread("feed-preview", [results = std::move(results),
                                        feed_url = std::move(feed_url), generation]() mutable {
        feed_preview_worker(std::move(results), std::move(feed_url), generation);
    }).detach();
}

}  // namespace quillora::feed
