// The one sentence a user sees when a show's feed cannot be refreshed.

#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>

#include "quillora/base/unicode.hpp"
#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

std::string feed_refresh_error_text(FeedFailureKind kind, std::string_view show_title) {
    const std::string title = base::collapse_white_space(show_title);
    switch (kind) {
        case FeedFailureKind::Transient:
            return fmt::format("Couldn't refresh {}. Will try again.", title);
        case FeedFailureKind::NotFound:
            return fmt::format("Couldn't refresh {}. Feed not found (404).", title);
        case FeedFailureKind::Gone:
            return fmt::format("Couldn't refresh {}. This feed is no longer available (410).",
                               title);
        case FeedFailureKind::NotAFeed:
            return fmt::format(
                "Couldn't refresh {}. The address did not return a valid podcast feed.", title);
        case FeedFailureKind::Other:
            break;
    }
    return fmt::format("Couldn't refresh {}. Check the feed address.", title);
}

// Recognises exactly the feed fetcher's status error: the prefix, then an optional "+" and
// decimal digits up to 65,535.
std::optional<std::uint16_t> feed_error_http_status(std::string_view error_text) {
    constexpr std::string_view prefix = "feed request failed with HTTP status ";
    if (!error_text.starts_with(prefix)) return std::nullopt;
    std::string_view rest = error_text.substr(prefix.size());
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

FeedFailureKind feed_status_kind(std::uint16_t status) {
    if (status == 404) return FeedFailureKind::NotFound;
    if (status == 410) return FeedFailureKind::Gone;
    if (status == 408 || status == 429 || (status >= 500 && status <= 599))
        return FeedFailureKind::Transient;
    return FeedFailureKind::Other;
}

std::string refresh_error_text_for_stored(std::string_view stored, std::string_view show_title) {
    if (stored.size() > 16 && stored.starts_with("Couldn't refresh ") &&
        stored.find_first_of("\n\r") == std::string_view::npos) {
        return std::string(stored);
    }
    // The pieces of an error's chain of causes, outermost first.
    std::string_view rest = stored;
    while (true) {
        const std::size_t separator = rest.find(": ");
        const std::string_view piece = rest.substr(0, separator);
        if (const auto status = feed_error_http_status(piece)) {
            return feed_refresh_error_text(feed_status_kind(*status), show_title);
        }
        if (separator == std::string_view::npos) break;
        rest.remove_prefix(separator + 2);
    }
    constexpr std::array<std::string_view, 5> transient = {
        "timeout:", "host not found", "connection failed", "decompression failed",
        "feed transfer failed"};
    for (const auto words : transient) {
        if (stored.find(words) != std::string_view::npos) {
            return feed_refresh_error_text(FeedFailureKind::Transient, show_title);
        }
    }
    return feed_refresh_error_text(FeedFailureKind::Other, show_title);
}

}  // namespace quillora::desktop
