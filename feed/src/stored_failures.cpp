// The kind of a feed failure from its error text alone: what earlier versions stored for a show
// whose refresh failed, before the kind was kept beside it.

#include <array>
#include <string_view>
#include <utility>

#include "quillora/feed/address.hpp"
#include "quillora/feed/fetch.hpp"

namespace quillora::feed {
namespace {

// The status of "feed request failed with HTTP status {}", when that is the whole piece.
std::optional<int> failed_status(std::string_view piece) {
    constexpr std::string_view kPrefix = "feed request failed with HTTP status ";
    if (!piece.starts_with(kPrefix)) return std::nullopt;
    std::string_view digits = piece.substr(kPrefix.size());
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    int status = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        status = status * 10 + (c - '0');
    }
    return status;
}

// The beginnings of the pieces of an error chain that tell its kind, from the fetcher, the
// HTTP client, the address check, the text decoder and the feed reader.
constexpr std::array<std::pair<std::string_view, FeedFailure>, 40> kPieces{{
    {"unconditional feed retry unexpectedly returned HTTP status 304", FeedFailure::RefusedStatus},
    {"feed request unexpectedly returned 304", FeedFailure::RefusedStatus},
    {"feed exceeds", FeedFailure::TooLarge},
    {"response body exceeds", FeedFailure::TooLarge},
    {"feed is too large to convert", FeedFailure::TooLarge},
    {"feed encoding \"", FeedFailure::EncodingRefused},
    {"feed must be UTF-8", FeedFailure::EncodingRefused},
    {"no converter for ", FeedFailure::EncodingRefused},
    {"feed text is not valid ", FeedFailure::EncodingRefused},
    {"invalid UTF-8 sequence at byte", FeedFailure::EncodingRefused},
    {"feed redirects more than five times", FeedFailure::RedirectLoop},
    {"feed redirect target is not a usable", FeedFailure::BadRedirect},
    {"redirect response has no Location header", FeedFailure::BadRedirect},
    {"feed transfer failed after", FeedFailure::ShortBody},
    {"response ended", FeedFailure::ShortBody},
    {"gzip decompression failed", FeedFailure::ShortBody},
    {"deflate decompression failed", FeedFailure::ShortBody},
    {"host not found", FeedFailure::HostNotFound},
    {"proxy host not found", FeedFailure::HostNotFound},
    {"connection failed", FeedFailure::ConnectionFailed},
    {"timeout", FeedFailure::Timeout},
    {"TLS failed", FeedFailure::Tls},
    {"malformed response", FeedFailure::BrokenAnswer},
    {"connection reset", FeedFailure::BrokenAnswer},
    {"connection closed without a response", FeedFailure::BrokenAnswer},
    {"enter a complete HTTP or HTTPS URL", FeedFailure::BadAddress},
    {"only HTTP and HTTPS feed/media URLs are supported", FeedFailure::BadAddress},
    {"URLs with embedded credentials are not supported", FeedFailure::BadAddress},
    {"unusable address", FeedFailure::BadAddress},
    {"the address is a web page, not a podcast feed", FeedFailure::NotAFeed},
    {"expected an RSS or Atom podcast feed", FeedFailure::NotAFeed},
    {"feed is incomplete or has no title", FeedFailure::NotAFeed},
    {"feed contains no playable audio episodes", FeedFailure::NotAFeed},
    {"invalid feed XML", FeedFailure::NotAFeed},
    {"DTD declarations are not supported", FeedFailure::NotAFeed},
    {"unsupported XML entity", FeedFailure::NotAFeed},
    {"text outside feed root", FeedFailure::NotAFeed},
    {"feed has multiple root elements", FeedFailure::NotAFeed},
    {"feed XML nesting exceeds limit", FeedFailure::NotAFeed},
    {"unbalanced XML", FeedFailure::NotAFeed},
}};

}  // namespace

std::optional<FeedFailure> stored_failure_kind(std::string_view error_text) {
    // A full disk shows anywhere in the chain, in SQLite's words or the system's.
    for (const std::string_view words : {"database or disk is full", "No space left on device"}) {
        if (error_text.find(words) != std::string_view::npos) return FeedFailure::DiskFull;
    }
    // The pieces outermost first: "feed transfer failed after 3 attempt(s)" tells more than the
    // "connection reset" inside it.
    std::string_view rest = error_text;
    while (!rest.empty()) {
        const std::size_t separator = rest.find(": ");
        const std::string_view piece = rest.substr(0, separator);
        if (const auto status = failed_status(piece)) {
            if (*status == 404) return FeedFailure::NotFound;
            if (*status == 410) return FeedFailure::Gone;
            if (*status == 408 || *status == 429 || (*status >= 500 && *status <= 599)) {
                return FeedFailure::ServerError;
            }
            return FeedFailure::RefusedStatus;
        }
        for (const auto& [start, kind] : kPieces) {
            if (piece.starts_with(start)) return kind;
        }
        if (separator == std::string_view::npos) break;
        rest.remove_prefix(separator + 2);
    }
    return std::nullopt;
}

base::Result<std::string, FeedFetchError> feed_address(std::string_view address) {
    auto checked = http_url(address);
    if (!checked) return FeedFetchError{FeedFailure::BadAddress, std::move(checked).error()};
    return std::move(*checked);
}

}  // namespace quillora::feed
