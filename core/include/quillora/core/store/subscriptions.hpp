#pragma once

// Records of the library's shows as the store lists them, the refresh outcome of one show and
// the outcome of removing one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::core {

// One show as the sidebar, the sources and the OPML export list it.
struct SubscriptionSummary {
    std::string id;
    std::string title;
    std::string feed_url;
    // The cached artwork file of the show, when it is a usable file.
    std::optional<std::filesystem::path> artwork_path;
    // Episodes that are current and not played.
    std::uint64_t unplayed_count = 0;
    bool pinned = false;
    std::string description;
    std::string author;

    bool operator==(const SubscriptionSummary&) const = default;
};

// The orders of the subscription listing; both put pinned shows first.
enum class SubscriptionOrder {
    // By title, then id: OPML export and import, the refresh of all feeds.
    Title,
    // By the newest episode's publication time, latest first, shows without a dated episode
    // last, then by title and id: the sidebar and the sources.
    NewestEpisode,
};

// The outcome of the last feed refresh of one show.
struct FeedRefreshState {
    std::string subscription_id;
    std::optional<std::string> last_attempt_at;
    std::optional<std::string> last_success_at;
    std::optional<std::string> error;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::optional<std::string> body_digest = std::nullopt;

    bool operator==(const FeedRefreshState&) const = default;
};

// The validators a server gave with the body of a feed (its "ETag" and "Last-Modified" headers),
// which a later request names to learn whether the feed changed since, and the digest of that
// body (feed::body_digest), which tells an unchanged body sent whole by a server that gives none
// or ignores them.
struct FeedValidators {
    std::optional<std::string> etag = std::nullopt;
    std::optional<std::string> last_modified = std::nullopt;
    std::optional<std::string> body_digest = std::nullopt;

    bool operator==(const FeedValidators&) const = default;
};

// What removing one show deleted.
struct CascadeOutcome {
    bool removed = false;  // a subscriptions row was deleted
    std::uint64_t episodes_removed = 0;

    bool operator==(const CascadeOutcome&) const = default;
};

struct UnsubscribeOutcome {
    bool removed = false;
    std::uint64_t episodes_removed = 0;
    // Files of the show that could not be deleted afterwards ("delete {path}: {reason}"), in path
    // order; they stay recorded and are tried again by the next clean-up.
    std::vector<std::string> cleanup_failures;

    bool operator==(const UnsubscribeOutcome&) const = default;
};

// What one feed import wrote, for a reader that brings its copy of the library up to date with
// it instead of reading everything again: the show, and the episodes it added or whose stored
// fields it changed, each once, in document order. The show's synced state laid over its rows
// afterwards (apply_synced_show_state) is not part of it.
struct FeedImportChanges {
    std::string subscription_id;
    bool show_added = false;
    std::vector<std::string> added_episode_ids;
    std::vector<std::string> changed_episode_ids;

    bool operator==(const FeedImportChanges&) const = default;
};

// What the import of a feed fetched for a known show did. A show removed (or given another feed
// address) since its fetch began is not brought back: nothing is written, and callers that
// refresh in the background drop the result without reporting it.
enum class RefreshImportKind : std::uint8_t {
    Imported,          // the show's rows are up to date with the feed
    SubscriptionGone,  // the show was removed or changed meanwhile; nothing was written
};

struct RefreshImport {
    RefreshImportKind kind = RefreshImportKind::Imported;
    // The show's id when it was imported.
    std::string subscription_id;

    bool operator==(const RefreshImport&) const = default;
};

}  // namespace quillora::core
