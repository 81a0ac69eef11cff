/*
 * Downloads a podcast feed over HTTP and turns it into a parsed document, or reports that nothing
 * changed. An address is checked once, then tried in up to three request modes; each attempt
 * follows redirects, judges the status, reads the body under a size cap and compares its digest
 * with the known one before parsing. Only a broken body transfer moves on to the next mode, while
 * other failures end the fetch at once. The public functions share this path and differ in whose
 * HTTP client they use and how much of the outcome they pass on.
 */
#include "quillora/feed/fetch.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

#include "quillora/base/ascii.hpp"
#include "quillora/base/hash.hpp"
#include "quillora/base/http.hpp"
#include "quillora/base/never_destroyed.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/feed/address.hpp"
#include "quillora/feed/redirects.hpp"
#include "quillora/feed/user_agent.hpp"
#include "text_encoding.hpp"

namespace quillora::feed {

namespace {

using base::Error;
using base::Result;
namespace http = base::http;

// A timeout is not marked transient in an attempt, so it ends the fetch instead of starting the
// next mode.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// The size is written out here and in the messages of read_feed_text, so these texts have to
// change together with kMaxFeedDownloadBytes.
constexpr std::string_view kReadContext = "read feed (10 MiB maximum)";

// The three ways a feed is asked for, in the order they are tried: with the caller's validators,
// plainly, and asking for an uncompressed body in case decoding was what broke.
enum class Mode { Conditional, Plain, Identity };

// A failed attempt. A transient failure (the body transfer broke off) is worth the next mode.
struct AttemptFailure {
    FeedFailure kind;
    Error error;
    // Drives the retry loop of fetch_with_kind only; it is separate from is_transient(), which
    // judges the kind the caller receives.
    bool transient = false;
};

using AttemptResult = Result<ConditionalFetch, AttemptFailure>;

// Builds a final failure, one that stops the retry loop. Retryable failures are built by hand in
// read_feed_text.
AttemptFailure failure(FeedFailure kind, Error error) {
    return AttemptFailure{kind, std::move(error), false};
}

// What a failure of the HTTP client means for the feed.
FeedFailure client_failure(http::ErrorKind kind) {
    // A connection reset counts as a broken answer here, but read_feed_text catches a reset during
    // the body first and reports it as ShortBody.
    switch (kind) {
        case http::ErrorKind::InvalidUrl:
            return FeedFailure::BadAddress;
        case http::ErrorKind::HostNotFound:
            return FeedFailure::HostNotFound;
        case http::ErrorKind::ConnectionFailed:
            return FeedFailure::ConnectionFailed;
        case http::ErrorKind::Tls:
            return FeedFailure::Tls;
        case http::ErrorKind::Timeout:
            return FeedFailure::Timeout;
        case http::ErrorKind::MalformedResponse:
        case http::ErrorKind::ConnectionReset:
            return FeedFailure::BrokenAnswer;
        case http::ErrorKind::UnexpectedEnd:
        case http::ErrorKind::Decompression:
            return FeedFailure::ShortBody;
        case http::ErrorKind::BodyTooLarge:
            return FeedFailure::TooLarge;
        case http::ErrorKind::Other:
            break;
    }
    return FeedFailure::Other;
}

FeedFailure status_failure(int status) {
    if (status == 404) return FeedFailure::NotFound;
    if (status == 410) return FeedFailure::Gone;
    // These statuses map to a kind that is_transient() accepts: 503 or 429 becomes ServerError,
    // while 403 falls through to RefusedStatus. None of them is retried within the same fetch.
    if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
        return FeedFailure::ServerError;
    }
    return FeedFailure::RefusedStatus;
}

// A header value with characters outside visible ASCII is treated as absent, so such a validator
// is not handed to the caller.
std::optional<std::string> visible_header(const http::Response& response, std::string_view name) {
    auto value = response.header(name);
    if (!value || !http::is_visible_ascii(*value)) return std::nullopt;
    return std::string(*value);
}

// The announced body length, when it describes the body as read: Content-Length counts the bytes
// on the wire, which for a compressed body are not the decoded bytes.
std::optional<std::uint64_t> counted_length(const http::Response& response) {
    // With "Content-Encoding: gzip" the length is withheld and only the cap in read_body applies.
    // An empty coding or "identity" in any letter case leaves the bytes as sent, so the length
    // still counts.
    if (auto encoding = response.header("Content-Encoding")) {
        std::string_view coding = base::trim_white_space(*encoding);
        if (!coding.empty() && !base::equals_ignoring_ascii_case(coding, "identity")) {
            return std::nullopt;
        }
    }
    return response.content_length();
}

http::Headers request_headers(Mode mode, const std::optional<std::string>& etag,
                              const std::optional<std::string>& last_modified) {
    http::Headers headers{{"User-Agent", user_agent::app()}};
    // Validators go out in the first mode only. The later modes must get a full body, since the
    // first one has already broken off.
    if (mode == Mode::Conditional) {
        if (etag) headers.push_back({"If-None-Match", *etag});
        if (last_modified) headers.push_back({"If-Modified-Since", *last_modified});
    } else if (mode == Mode::Identity) {
        headers.push_back({"Accept-Encoding", "identity"});
    }
    return headers;
}

// The body of a 2xx response, read under the cap, as the feed text.
Result<std::string, AttemptFailure> read_feed_text(http::Response& response) {
    auto declared = counted_length(response);
    // An announced size over the cap is refused before any of the body is read; a size exactly at
    // the cap passes. The cap is given to read_body as well, because the length may be missing or
    // withheld.
    if (declared && *declared > kMaxFeedDownloadBytes) {
        return failure(FeedFailure::TooLarge, Error("feed exceeds the 10 MiB maximum"));
    }
    auto body = response.read_body(kMaxFeedDownloadBytes);
    if (!body) {
        const http::HttpError& cause = body.error();
        switch (cause.kind) {
            case http::ErrorKind::BodyTooLarge:
                return failure(FeedFailure::TooLarge, Error("feed exceeds the 10 MiB maximum"));
            case http::ErrorKind::UnexpectedEnd:  // also a body shorter than its Content-Length
            case http::ErrorKind::ConnectionReset:
            case http::ErrorKind::Decompression:
                // The only place that marks a failure transient: the answer had begun well, so
                // asking again, at last without compression, may bring the whole body.
                return AttemptFailure{FeedFailure::ShortBody, cause.to_error(), true};
            default:
                return failure(client_failure(cause.kind),
                               cause.to_error().context(std::string(kReadContext)));
        }
    }
    return std::move(*body);
}

// Every redirect of the chain was permanent, so the final address can replace the one asked
// for; a single temporary hop means the original address stays the one to use.
bool all_permanent(const std::vector<int>& redirect_statuses) {
    // Without a redirect there is no new address to adopt. Statuses 301, 308 give true; 301, 302
    // give false.
    if (redirect_statuses.empty()) return false;
    for (int status : redirect_statuses) {
        if (status != 301 && status != 308) return false;
    }
    return true;
}

// Runs one request in the given mode through to a result. The steps go from cheap to costly:
// status, body, digest, and parsing only when the digest shows a body not seen before.
AttemptResult attempt(http::Client& client, const std::string& start_url, Mode mode,
                      const std::optional<std::string>& etag,
                      const std::optional<std::string>& last_modified,
                      const std::optional<std::string>& known_digest) {
    // Built on the first call and shared by all later ones.
    static const base::NeverDestroyed<RedirectPolicy> kPolicy(
        5u, "download podcast feed", "feed redirects more than five times",
        "feed redirect target is not a usable http/https address");
    auto followed =
        follow_redirects(client, start_url, request_headers(mode, etag, last_modified), *kPolicy);
    if (!followed) {
        RedirectFailure& failed = followed.error();
        switch (failed.kind) {
            // No answer came at all, so the client's own error kind decides. This is final even
            // for a reset connection, as only body failures are retried.
            case RedirectFailure::Kind::NoAnswer:
                return failure(client_failure(failed.client), std::move(failed.error));
            case RedirectFailure::Kind::TooMany:
                return failure(FeedFailure::RedirectLoop, std::move(failed.error));
            case RedirectFailure::Kind::UnusableTarget:
                break;
        }
        return failure(FeedFailure::BadRedirect, std::move(failed.error));
    }
    http::Response& response = followed->response;
    const int status = response.status();
    // Has to come before the 2xx check, which would report 304 as a failed request. Outside the
    // conditional mode no validators were sent, so there is nothing the answer could refer to.
    if (status == 304) {
        if (mode == Mode::Conditional) return ConditionalFetch(NotModified{});
        return failure(FeedFailure::RefusedStatus,
                       Error("unconditional feed retry unexpectedly returned HTTP status 304"));
    }
    if (status < 200 || status > 299) {
        return failure(status_failure(status),
                       Error::format("feed request failed with HTTP status {}", status));
    }
    FetchedFeed fetched;
    // Read before the body so that the unchanged results below can carry fresh validators too, not
    // just a newly parsed feed.
    fetched.etag = visible_header(response, "etag");
    fetched.last_modified = visible_header(response, "last-modified");
    auto text = read_feed_text(response);
    if (!text) return std::move(text).error();
    // The reader decodes the bytes: UTF-8, or the encoding the feed or this header names.
    std::optional<std::string_view> charset;
    if (auto content_type = response.header("Content-Type")) {
        charset = encoding::charset_of(*content_type);
    }
    // A digest stored in the earlier form is compared in that form: the body it names is not
    // read again either. The digest stored with the next import is of the current form.
    const bool earlier_form = known_digest && known_digest->size() == kEarlierDigestLength;
    if (earlier_form && *known_digest == earlier_body_digest(followed->final_url, charset, *text)) {
        return ConditionalFetch(
            UnchangedBody{std::move(fetched.etag), std::move(fetched.last_modified)});
    }
    // Computed even when the earlier form was compared and differed, because a newly parsed feed
    // always carries the current form.
    std::string digest = body_digest(followed->final_url, charset, *text);
    if (known_digest && *known_digest == digest) {
        return ConditionalFetch(
            UnchangedBody{std::move(fetched.etag), std::move(fetched.last_modified)});
    }
    auto parsed = parse_feed_text(*text, followed->final_url, charset);
    if (!parsed) {
        DocumentFailure& refused = parsed.error();
        return failure(
            refused.encoding_refused ? FeedFailure::EncodingRefused : FeedFailure::NotAFeed,
            std::move(refused.error));
    }
    fetched.document = std::move(parsed->document);
    fetched.new_feed_url = std::move(parsed->new_feed_url);
    // Moved out only now, since the digests and the parser above still needed the address.
    fetched.final_url = std::move(followed->final_url);
    fetched.permanent_redirect = all_permanent(followed->redirect_statuses);
    fetched.body_digest = std::move(digest);
    return ConditionalFetch(std::move(fetched));
}

}  // namespace

std::string body_digest(std::string_view final_url, std::optional<std::string_view> charset,
                        std::string_view body) {
    // The address and the character set end in a byte that neither holds, so that no two
    // different pairs read alike; their hash seeds the two hashes of the body, so that the body,
    // often hundreds of kilobytes, is never copied to be joined to them.
    std::string named;
    // Room for the address, two line breaks and, with a character set, "=" plus its name. The "="
    // keeps an empty character set ("\n=\n") apart from none ("\n\n").
    named.reserve(final_url.size() + 2 + (charset ? charset->size() + 1 : 0));
    named.append(final_url).append("\n");
    if (charset) named.append("=").append(*charset);
    named.append("\n");
    const std::uint64_t seeds[] = {base::xxh64(named, 0), base::xxh64(named, 1)};
    std::string digest;
    digest.reserve(32);
    // Each seed gives 16 zero-padded hex digits, so the digest is always 32 characters long.
    for (const std::uint64_t seed : seeds)
        digest += fmt::format("{:016x}", base::xxh64(body, seed));
    return digest;
}

std::string earlier_body_digest(std::string_view final_url, std::optional<std::string_view> charset,
                                std::string_view body) {
    // Joins the same parts in the same order as body_digest, but hashes the body together with
    // them. Stored digests depend on this exact layout, so changing it would make unchanged feeds
    // look new.
    return base::sha256_hex(
        {final_url, "\n", charset ? "=" : "", charset.value_or(""), "\n", body});
}

std::string TransientTransferError::message() const {
    return fmt::format("feed transfer failed after {} attempt(s)", attempts);
}

std::string TransientTransferError::debug_string() const {
    // Doubled braces print as single ones, and {:?} puts the source in quotes with special
    // characters escaped.
    return fmt::format("TransientTransferError {{ source: {:?}, attempts: {} }}",
                       source.to_string(), attempts);
}

Error TransientTransferError::to_error() const {
    // Wraps a copy of the source, so the original error stays beneath the attempt count.
    return Error(source).context(message());
}

// Tells callers which failures may pass with time. It is wider than the retry rule inside a fetch:
// Timeout and HostNotFound count here, yet they end a fetch on the first attempt.
bool is_transient(FeedFailure failure) {
    switch (failure) {
        case FeedFailure::HostNotFound:
        case FeedFailure::ConnectionFailed:
        case FeedFailure::Timeout:
        case FeedFailure::BrokenAnswer:
        case FeedFailure::ServerError:
        case FeedFailure::ShortBody:
            return true;
        default:
            return false;
    }
}

namespace {

http::Options fetch_options() {
    http::Options options;
    options.timeouts.total = kRequestTimeout;
    return options;
}

// The validators and digest are passed to each attempt by reference, so they remain intact for the
// next one. The digest is compared in all three modes, so an unchanged body can be recognised on a
// retry too.
Result<ConditionalFetch, FeedFetchError> fetch_with_kind(http::Client& client,
                                                         std::string_view feed_url,
                                                         std::optional<std::string> etag,
                                                         std::optional<std::string> last_modified,
                                                         std::optional<std::string> known_digest) {
    auto checked = http_url(feed_url);
    // An unusable address fails here, before any request is made.
    if (!checked) return FeedFetchError{FeedFailure::BadAddress, std::move(checked).error()};
    const std::string start_url = std::move(checked).value();
    constexpr Mode kModes[] = {Mode::Conditional, Mode::Plain, Mode::Identity};
    // The loop needs no bound of its own: Identity is the last mode and returns on success and
    // failure alike, so the index stays within 0 to 2.
    for (std::uint64_t number = 1;; ++number) {
        Mode mode = kModes[number - 1];
        auto result = attempt(client, start_url, mode, etag, last_modified, known_digest);
        if (result) return std::move(*result);
        AttemptFailure failed = std::move(result).error();
        if (!failed.transient) return FeedFetchError{failed.kind, std::move(failed.error)};
        if (mode == Mode::Identity) {
            // Reached only when all three modes broke off, so the number reported is 3.
            return FeedFetchError{
                failed.kind,
                TransientTransferError{std::move(failed.error), number}.to_error().context(
                    std::string(kReadContext))};
        }
    }
}

// A client of its own for a fetch on its own.
Result<ConditionalFetch, FeedFetchError> fetch_with_kind(std::string_view feed_url,
                                                         std::optional<std::string> etag,
                                                         std::optional<std::string> last_modified,
                                                         std::optional<std::string> known_digest) {
    http::Client client(fetch_options());
    return fetch_with_kind(client, feed_url, std::move(etag), std::move(last_modified),
                           std::move(known_digest));
}

}  // namespace

// One client is kept for the fetcher's lifetime and used for each of its fetches, unlike the free
// functions, which build one per call.
FeedFetcher::FeedFetcher() : client_(fetch_options()) {}

Result<ConditionalFetch, FeedFetchError> FeedFetcher::fetch(
    std::string_view feed_url, std::optional<std::string> etag,
    std::optional<std::string> last_modified, std::optional<std::string> known_digest) {
    return fetch_with_kind(client_, feed_url, std::move(etag), std::move(last_modified),
                           std::move(known_digest));
}

// Passes no digest, so the result is either NotModified or a parsed feed, never UnchangedBody. The
// failure kind is dropped and just the error is kept.
Result<ConditionalFetch> fetch_conditional(std::string_view feed_url,
                                           std::optional<std::string> etag,
                                           std::optional<std::string> last_modified) {
    auto fetched =
        fetch_with_kind(feed_url, std::move(etag), std::move(last_modified), std::nullopt);
    if (!fetched) return std::move(fetched).error().error;
    return std::move(*fetched);
}

Result<ConditionalFetch, FeedFetchError> fetch_feed_conditional(
    std::string_view feed_url, std::optional<std::string> etag,
    std::optional<std::string> last_modified, std::optional<std::string> known_digest) {
    return fetch_with_kind(feed_url, std::move(etag), std::move(last_modified),
                           std::move(known_digest));
}

Result<FeedDocument, FeedFetchError> fetch_feed(std::string_view feed_url) {
    auto fetched = fetch_with_kind(feed_url, std::nullopt, std::nullopt, std::nullopt);
    if (!fetched) return std::move(fetched).error();
    // No validators were sent, but the first attempt still runs in conditional mode, where a 304
    // counts as success. It has to be turned into a failure here because there is no document to
    // return.
    if (std::holds_alternative<NotModified>(*fetched)) {
        return FeedFetchError{FeedFailure::RefusedStatus,
                              Error("feed request unexpectedly returned 304")};
    }
    // std::get would throw on UnchangedBody, which cannot occur here because no known digest was
    // passed.
    return std::move(std::get<FetchedFeed>(*fetched).document);
}

Result<FeedDocument> fetch(std::string_view feed_url) {
    auto fetched = fetch_feed(feed_url);
    // The first error() yields the FeedFetchError, and its error member is what this simpler
    // result type can hold.
    if (!fetched) return std::move(fetched).error().error;
    return std::move(*fetched);
}

}  // namespace quillora::feed
