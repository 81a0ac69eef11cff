#pragma once

// The sentences a person reads for a failed feed refresh, and the kinds of failure they are
// chosen by.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quillora/base/result.hpp"
#include "quillora/feed/fetch.hpp"

namespace quillora::desktop {

// The kinds of feed refresh failure that the window tells apart, each with its own sentence; a
// value outside the list reads as BadAddress.
enum class FeedFailureKind : std::uint8_t {
    Transient = 0,   // passes with time, and the show's next refresh tries again
    NotFound = 1,    // status 404
    Gone = 2,        // status 410
    NotAFeed = 3,    // the answer is not a podcast feed
    BadAddress = 4,  // the address needs checking: refused, unusable, or not verified
    TooLarge = 5,    // more than the 10 MiB a feed may have
    EncodingRefused = 6,
    RedirectLoop = 7,
    BadRedirect = 8,  // a redirect without a usable target
    DiskFull = 9,
    LibraryFailed = 10,  // the library could not take the feed in
    // What passes with time, said as it happened where no later refresh follows (an address
    // that is not subscribed).
    HostNotFound = 11,
    ConnectionFailed = 12,
    Timeout = 13,
    BrokenAnswer = 14,
    ServerError = 15,
    ShortBody = 16,
    ReadOnly = 17,  // the library's file or disk takes no writes
};

// What happened, in the sentence of its kind ("The feed is larger than 10 MiB.").
std::string_view feed_failure_sentence(FeedFailureKind kind);
// The sentence a person reads for a failed refresh of the show titled `show_title`.
std::string feed_refresh_error_text(FeedFailureKind kind, std::string_view show_title);
// The kind of a failed fetch; `tried_again` says whether the address is fetched again later (it
// belongs to a subscribed show, or to a show that sync names), so that a failure that passes
// with time says so.
FeedFailureKind feed_failure_kind(feed::FeedFailure failure, bool tried_again);
// The kind of a fetched feed that the library could not take in.
FeedFailureKind import_failure_kind(const base::Error& error);
// Reading a show's stored refresh error back: the sentence stored with it, or, for what older
// versions stored (an error's text), the kind its status, its pieces or its words give.
std::optional<std::uint16_t> feed_error_http_status(std::string_view error_text);
FeedFailureKind feed_status_kind(std::uint16_t status);
std::string refresh_error_text_for_stored(std::string_view stored, std::string_view show_title);

// Conditions of the library or its disk rather than of a feed, told once in the window's notice
// and never as a show's refresh error.
//
// A full disk, in the same words wherever it was met (a refresh, a download): "The disk is full:
// ..." naming the disk by the library's folder, or by the folder written into (`written`) when
// that lies on another disk.
std::string disk_full_notice(const std::filesystem::path& library_folder,
                             const std::filesystem::path& written);
// A library whose file the check found damaged: its name and its file, to keep a copy of.
std::string damaged_library_notice(std::string_view name, const std::filesystem::path& file);

}  // namespace quillora::desktop
