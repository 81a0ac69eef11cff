#pragma once

// The artwork cache pass: bounded pages of work that download and install the artwork of shows
// (or of a requested set of episodes) into the artwork directory, prepare their size variants,
// and then clean up the files that rows dropped. A full pass is a series of calls, each given
// the cursor the previous one returned.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/base/channel.hpp"
#include "quillora/base/result.hpp"
#include "quillora/core/sqlite/sqlite.hpp"

namespace quillora::core {
class Store;
}

namespace quillora::core::artwork {

// The largest page of one call, and the largest episode-id set of one pass.
inline constexpr std::size_t kMaxArtworkBatch = 32;
inline constexpr std::size_t kMaxArtworkEpisodeIds = 256;

// The episodes a pass caches artwork of (sorted, without duplicates); none for the artwork of
// every subscribed show.
using ArtworkScope = std::optional<std::vector<std::string>>;

// Where a pass stands between calls.
struct ArtworkCursor {
    ArtworkScope episode_ids;                  // the scope the cursor belongs to
    std::optional<std::string> after_url;      // the last address handled
    std::optional<std::string> cleanup_after;  // the last path the clean-up handled
    bool urls_done = false;                    // every address of the scope was handled

    bool operator==(const ArtworkCursor&) const = default;
};

struct ArtworkPassRequest {
    std::optional<ArtworkCursor> cursor;  // none: start at the beginning
    std::size_t limit = 8;                // 1 to kMaxArtworkBatch addresses and clean-ups
};

struct ArtworkFailure {
    std::string url;
    std::string error;  // the whole error chain, outermost first

    bool operator==(const ArtworkFailure&) const = default;
};

// The outcome of one call.
struct ArtworkPage {
    std::vector<ArtworkFailure> failures;
    std::vector<std::string> cleanup_failures;
    std::optional<ArtworkCursor> next;  // present exactly when `more`
    std::uint64_t downloaded = 0;       // new files installed and committed
    std::uint64_t kept = 0;             // valid cached files whose variants are in place
    std::uint64_t variants_created = 0;
    std::uint64_t skipped = 0;  // downloads that no row of the scope named any more
    // Addresses not asked for again in this call: their last download failed, and the back-off
    // stored with that failure has not run out (kArtworkRetryAfterSeconds).
    std::uint64_t waiting = 0;
    // The shows whose listed artwork the new files changed: those naming an installed address,
    // themselves or through an episode, sorted. None when they could not be read, so that the
    // reader takes every show as changed.
    std::optional<std::vector<std::string>> changed_show_ids = std::vector<std::string>{};
    bool more = false;

    // Whether the call changed anything a window shows of it: a new file, a new size variant, or
    // a clean-up failure to report. A call that only found files in place, failures again or
    // back-offs still running changed nothing.
    bool changed_anything() const {
        return downloaded > 0 || variants_created > 0 || !cleanup_failures.empty();
    }
};

// How long an address whose download failed is left alone: an hour after its first failure in a
// row, twice as long after each further one, at most a day. Stored with the failure, so that it
// holds across restarts; a download that succeeds forgets it.
inline constexpr std::int64_t kArtworkRetryAfterSeconds = 3600;
inline constexpr std::int64_t kArtworkRetryAfterMostSeconds = 86400;

// Handles up to `request.limit` artwork addresses of `scope` after the cursor, then, once every
// address is done, one page of the pending file deletions. Errors of single addresses are listed
// in the page; the error of a call leaves the previous cursor valid for a retry.
base::Result<ArtworkPage> artwork_pass(Store& store, const std::filesystem::path& media_dir,
                                       const ArtworkScope& scope,
                                       const ArtworkPassRequest& request);

// The cached file of `url`, if a row names one.
base::Result<std::optional<std::string>> cached_artwork_path(sqlite::Connection& connection,
                                                             std::string_view url);

// Whether a row of the scope still names `url`.
base::Result<bool> artwork_url_in_scope(const ArtworkScope& scope, sqlite::Connection& connection,
                                        std::string_view url);

// What the episode artwork worker reports: the ids as requested, and the page or the error.
struct ArtworkPassResult {
    ArtworkScope episode_ids;
    base::Result<ArtworkPage> outcome;
};

// One page the artwork worker is asked for: the scope and where its pass stands.
struct ArtworkPageRequest {
    ArtworkScope episode_ids;
    ArtworkPassRequest request;
};

// How long the artwork worker keeps its store open with no page asked for.
inline constexpr std::chrono::milliseconds kArtworkStoreIdle{2000};

// The body of the artwork worker thread: runs the pages asked for over `pages` one after another
// (for `episode_ids` through Store::fetch_episode_artwork, else for every show) and sends one
// result for each. The pages share one store of `database`, opened when a page comes and closed
// once none has come for `idle`: opening it anew for every page of eight covers cost a pass over
// a few hundred shows dozens of opens. Each page still writes in its own short transactions. The
// worker ends once every sender of `pages` is gone and the pages sent are done, or when a result
// cannot be delivered.
void artwork_worker(std::filesystem::path database, std::filesystem::path media_dir,
                    base::Receiver<ArtworkPageRequest> pages,
                    base::Sender<ArtworkPassResult> results,
                    std::chrono::milliseconds idle = kArtworkStoreIdle);

}  // namespace quillora::core::artwork
