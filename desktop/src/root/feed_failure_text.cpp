// The one sentence a user sees when a show's feed cannot be refreshed, chosen by what went wrong.

#include "quillora/desktop/feed_failure_text.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>
#include <system_error>

#include "quillora/base/files.hpp"
#include "quillora/base/unicode.hpp"

namespace quillora::desktop {

std::string_view feed_failure_sentence(FeedFailureKind kind) {
    std::string_view what = "Check the feed address.";
    switch (kind) {
        case FeedFailureKind::Transient:
            what = "Will try again.";
            break;
        case FeedFailureKind::NotFound:
            what = "Feed not found (404).";
            break;
        case FeedFailureKind::Gone:
            what = "This feed is no longer available (410).";
            break;
        case FeedFailureKind::NotAFeed:
            what = "The address did not return a valid podcast feed.";
            break;
        case FeedFailureKind::BadAddress:
            break;
        case FeedFailureKind::TooLarge:
            what = "The feed is larger than 10 MiB.";
            break;
        case FeedFailureKind::EncodingRefused:
            what = "The feed's text encoding cannot be read.";
            break;
        case FeedFailureKind::RedirectLoop:
            what = "The feed's address redirects too many times.";
            break;
        case FeedFailureKind::BadRedirect:
            what = "The feed's address redirects to an address that cannot be used.";
            break;
        case FeedFailureKind::DiskFull:
            what = "The disk is full.";
            break;
        case FeedFailureKind::LibraryFailed:
            what = "The library could not be updated.";
            break;
        case FeedFailureKind::HostNotFound:
            what = "The feed's server could not be found.";
            break;
        case FeedFailureKind::ConnectionFailed:
            what = "The feed's server could not be reached.";
            break;
        case FeedFailureKind::Timeout:
            what = "The server did not answer in time.";
            break;
        case FeedFailureKind::BrokenAnswer:
            what = "The server's answer could not be read.";
            break;
        case FeedFailureKind::ServerError:
            what = "The server reported an error.";
            break;
        case FeedFailureKind::ShortBody:
            what = "The feed's download broke off.";
            break;
        case FeedFailureKind::ReadOnly:
            what = "The library is read-only.";
            break;
    }
    return what;
}

std::string feed_refresh_error_text(FeedFailureKind kind, std::string_view show_title) {
    return fmt::format("Couldn't refresh {}. {}", base::collapse_white_space(show_title),
                       feed_failure_sentence(kind));
}

FeedFailureKind feed_failure_kind(feed::FeedFailure failure, bool tried_again) {
    using feed::FeedFailure;
    if (tried_again && feed::is_transient(failure)) return FeedFailureKind::Transient;
    switch (failure) {
        case FeedFailure::NotFound:
            return FeedFailureKind::NotFound;
        case FeedFailure::Gone:
            return FeedFailureKind::Gone;
        case FeedFailure::NotAFeed:
            return FeedFailureKind::NotAFeed;
        case FeedFailure::TooLarge:
            return FeedFailureKind::TooLarge;
        case FeedFailure::EncodingRefused:
            return FeedFailureKind::EncodingRefused;
        case FeedFailure::RedirectLoop:
            return FeedFailureKind::RedirectLoop;
        case FeedFailure::BadRedirect:
            return FeedFailureKind::BadRedirect;
        case FeedFailure::DiskFull:
            return FeedFailureKind::DiskFull;
        case FeedFailure::HostNotFound:
            return FeedFailureKind::HostNotFound;
        case FeedFailure::ConnectionFailed:
            return FeedFailureKind::ConnectionFailed;
        case FeedFailure::Timeout:
            return FeedFailureKind::Timeout;
        case FeedFailure::BrokenAnswer:
            return FeedFailureKind::BrokenAnswer;
        case FeedFailure::ServerError:
            return FeedFailureKind::ServerError;
        case FeedFailure::ShortBody:
            return FeedFailureKind::ShortBody;
        // A malformed address, a refused status, a server that could not be verified: the
        // address is what to look at.
        case FeedFailure::BadAddress:
        case FeedFailure::Tls:
        case FeedFailure::RefusedStatus:
        case FeedFailure::Other:
            break;
    }
    return FeedFailureKind::BadAddress;
}

FeedFailureKind import_failure_kind(const base::Error& error) {
    // The store says that the disk is full in words and as this condition (a quota that is used
    // up included).
    if (error.os_error() == std::errc::no_space_on_device) return FeedFailureKind::DiskFull;
    // A library whose file or disk takes no writes is said to be read-only, in the same way.
    if (error.os_error() == std::errc::read_only_file_system) return FeedFailureKind::ReadOnly;
    return FeedFailureKind::LibraryFailed;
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
    return FeedFailureKind::BadAddress;
}

// The window stores the sentence it showed, which is shown again as it is. Older versions stored
// the failure's error text: its status or its words give the kind.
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
    // The pieces the fetcher, the HTTP client and the feed reader write tell the kind of most
    // failures (an encoding refused, a feed over its cap, a page that is no feed); the show is
    // refreshed again, so what passes with time says so.
    if (const auto failure = feed::stored_failure_kind(stored)) {
        return feed_refresh_error_text(feed_failure_kind(*failure, true), show_title);
    }
    constexpr std::array<std::string_view, 5> transient = {
        "timeout:", "host not found", "connection failed", "decompression failed",
        "feed transfer failed"};
    for (const auto words : transient) {
        if (stored.find(words) != std::string_view::npos) {
            return feed_refresh_error_text(FeedFailureKind::Transient, show_title);
        }
    }
    return feed_refresh_error_text(FeedFailureKind::BadAddress, show_title);
}

std::string disk_full_notice(const std::filesystem::path& library_folder,
                             const std::filesystem::path& written) {
    const bool same_disk = base::mount_point_of(written) == base::mount_point_of(library_folder);
    return fmt::format(
        "The disk is full: there is no room left on the disk of {}. Free some space on it, then "
        "refresh or download again.",
        (same_disk ? library_folder : written).string());
}

std::string damaged_library_notice(std::string_view name, const std::filesystem::path& file) {
    return fmt::format(
        "Library \"{}\" is damaged, so changes to it are not saved. Keep a copy of its file "
        "before going on: {}",
        name, file.string());
}

}  // namespace quillora::desktop
