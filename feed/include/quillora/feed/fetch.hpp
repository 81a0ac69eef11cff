#pragma once

// Downloading one podcast feed over HTTP(S): redirects followed by hand (at most five), a 10 MiB
// cap on the body, a 30-second limit per request, and up to three attempts when the body
// transfer breaks off. Blocking: called only from worker threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillora/base/http.hpp"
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
    // The digest of what the document was read from (body_digest): stored with an import, it
    // lets a later fetch of the same body skip reading it again.
    std::string body_digest;
};

// The server answered 304 to the conditional request.
struct NotModified {};

// The server sent the feed whole, and its body is the one whose digest the request named: the
// document is the one last taken in, so it is neither parsed nor imported again.
struct UnchangedBody {
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
};

using ConditionalFetch = std::variant<NotModified, FetchedFeed, UnchangedBody>;

// The digest of a feed body as it is read, of everything that decides the document read from
// it: the address it came from, the character set its answer named and the bytes. It tells a
// body sent again from a changed one, and is no defence against a server that means to deceive
// (which can send what it likes anyway): two XXH64 hashes of the bytes, seeded by the address
// and the character set, as 32 hexadecimal digits, so that taking in hundreds of large feeds
// costs little beside their transfer.
std::string body_digest(std::string_view final_url, std::optional<std::string_view> charset,
                        std::string_view body);
// The earlier form of the digest, which libraries store until their feed is next imported: the
// SHA-256, in 64 hexadecimal digits, of the address, "\n", "=" and the character set when one is
// named, "\n" and the bytes.
inline constexpr std::size_t kEarlierDigestLength = 64;
std::string earlier_body_digest(std::string_view final_url, std::optional<std::string_view> charset,
                                std::string_view body);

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

// What went wrong with a feed, one kind for each thing that can happen, so that each is told in
// words of its own.
enum class FeedFailure : std::uint8_t {
    BadAddress,        // not a usable http or https address
    HostNotFound,      // the host name has no address
    ConnectionFailed,  // no connection to the server
    Tls,               // the secure connection could not be set up or the server not verified
    Timeout,           // no complete answer within the time limit
    BrokenAnswer,      // the server's answer was not HTTP, or it closed the connection instead
    NotFound,          // HTTP 404
    Gone,              // HTTP 410
    ServerError,       // HTTP 5xx, or the server asked to come back later (408, 429)
    RefusedStatus,     // any other HTTP status, 304 to a plain request included
    RedirectLoop,      // more than five redirects
    BadRedirect,       // a redirect without a usable target
    TooLarge,          // more than the 10 MiB cap
    ShortBody,         // the body broke off, or did not decode, on every attempt
    EncodingRefused,   // a text encoding not read here, or bytes not valid in the one named
    NotAFeed,          // the text is not a podcast feed (a web page among others)
    DiskFull,          // the feed could not be stored: the disk is full
    Other,
};

// Whether the kind passes with time, so that a later attempt may well succeed.
bool is_transient(FeedFailure failure);

// A failed fetch: what happened, and the error with its chain.
struct FeedFetchError {
    FeedFailure kind;
    base::Error error;
};

// Fetches and parses the feed at `feed_url`, sending If-None-Match and If-Modified-Since with the
// validators given.
base::Result<ConditionalFetch> fetch_conditional(std::string_view feed_url,
                                                 std::optional<std::string> etag,
                                                 std::optional<std::string> last_modified);
// The same, with the kind of a failure. A body whose digest is `known_digest` (the one last taken
// in) gives UnchangedBody without being parsed.
base::Result<ConditionalFetch, FeedFetchError> fetch_feed_conditional(
    std::string_view feed_url, std::optional<std::string> etag,
    std::optional<std::string> last_modified,
    std::optional<std::string> known_digest = std::nullopt);

// Fetches feeds one after another on one thread, as a refresh does: the connections, DNS answers
// and TLS sessions of the feeds fetched so far are kept for the next, so that many feeds from one
// host take one connection and one TLS handshake rather than one each.
class FeedFetcher {
  public:
    FeedFetcher();
    // As fetch_feed_conditional.
    base::Result<ConditionalFetch, FeedFetchError> fetch(
        std::string_view feed_url, std::optional<std::string> etag,
        std::optional<std::string> last_modified,
        std::optional<std::string> known_digest = std::nullopt);

  private:
    base::http::Client client_;
};

// Fetches and parses the feed at `feed_url`.
base::Result<FeedDocument> fetch(std::string_view feed_url);

// The kind of a failure from its error text alone, as earlier versions stored it for a show
// (`feed encoding "UTF-32" is not supported`, "refresh {url}: feed request failed with HTTP
// status 404"); none for a text that names no kind.
std::optional<FeedFailure> stored_failure_kind(std::string_view error_text);

// A feed address the person gave, checked as fetching checks it (http_url); a failure is of the
// kind BadAddress.
base::Result<std::string, FeedFetchError> feed_address(std::string_view address);
// The same, with the kind of a failure.
base::Result<FeedDocument, FeedFetchError> fetch_feed(std::string_view feed_url);

}  // namespace quillora::feed
