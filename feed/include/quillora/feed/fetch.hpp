#pragma once

// Downloading one podcast feed over HTTP(S): redirects followed by hand (at most five), a 10 MiB
// cap on the body, a 30-second limit per request, and up to three attempts when the body
// transfer breaks off. Blocking: called only from worker threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillora/base/result.hpp"
#include "quillora/feed/document.hpp"

namespace quillora::feed {

// The largest feed body read from the network.
inline constexpr std::uint64_t kMaxFeedDownloadBytes = 10 * 1024 * 1024;

struct FetchedFeed {
    FeedDocument document;
    std::optional<std::string> new_feed_url;  // the feed's own announcement of a new address
    std::string final_url;                    // the address of the last request, after redirects
    bool permanent_redirect = false;          // a redirect of the successful attempt was 301 or 308
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
};

// The server answered 304 to the conditional request.
struct NotModified {};

using ConditionalFetch = std::variant<NotModified, FetchedFeed>;

// A body transfer that broke off (a reset or dropped connection, a body shorter than announced,
// a compressed body that failed to decode): worth another attempt.
struct TransientTransferError {
    base::Error source;  // the transfer failure
    std::uint64_t attempts = 1;

    // "feed transfer failed after {} attempt(s)"
    std::string message() const;
    // The type and both fields, for logs.
    std::string debug_string() const;
    // The failure as an error value: this message over the source's chain.
    base::Error to_error() const;
};

// Fetches and parses the feed at `feed_url`, sending If-None-Match and If-Modified-Since with the
// validators given.
base::Result<ConditionalFetch> fetch_conditional(std::string_view feed_url,
                                                 std::optional<std::string> etag,
                                                 std::optional<std::string> last_modified);

// Fetches and parses the feed at `feed_url`.
base::Result<FeedDocument> fetch(std::string_view feed_url);

}  // namespace quillora::feed
