/*
 * Decides whether a cached artwork file can be used, picks the first usable of two candidates, and
 * drops cache rows for addresses that neither a show nor an episode names. Pruning changes
 * database rows only: file paths are queued in pending_file_deletions, and nothing here unlinks a
 * file.
 */
#include <sys/stat.h>

#include "quillora/core/artwork/artwork.hpp"
#include "quillora/core/store/store.hpp"
#include "store/access.hpp"

namespace quillora::core::artwork {

// stat follows symbolic links, so a link to a regular file passes. An empty file, or one above
// kMaxArtworkBytes, counts as no artwork.
std::optional<std::filesystem::path> usable_artwork_file(std::filesystem::path path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uintmax_t>(info.st_size);
    if (size < 1 || size > kMaxArtworkBytes) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> first_cached_artwork(
    const std::optional<std::filesystem::path>& first,
    const std::optional<std::filesystem::path>& second) {
    if (first) {
        if (auto usable = usable_artwork_file(*first)) return usable;
    }
    if (second) return usable_artwork_file(*second);
    return std::nullopt;
}

namespace {

// Cache rows whose address no show and no episode names.
constexpr std::string_view kRecordUnnamed = R"sql(
INSERT OR IGNORE INTO pending_file_deletions (path) SELECT path FROM artwork_cache
WHERE NOT EXISTS(SELECT 1 FROM subscriptions s WHERE s.artwork_url = artwork_cache.url)
        AND NOT EXISTS(SELECT 1 FROM episodes e WHERE e.artwork_url = artwork_cache.url)
)sql";
// Keep this condition identical to the one in kRecordUnnamed: a row matched only here would vanish
// without its file being queued.
constexpr std::string_view kDeleteUnnamed = R"sql(
DELETE FROM artwork_cache
WHERE NOT EXISTS(SELECT 1 FROM subscriptions s WHERE s.artwork_url = artwork_cache.url)
        AND NOT EXISTS(SELECT 1 FROM episodes e WHERE e.artwork_url = artwork_cache.url)
)sql";

// Failures of addresses that nothing names any more.
constexpr std::string_view kForgetUnnamedFailures = R"sql(
DELETE FROM artwork_failures
WHERE NOT EXISTS(SELECT 1 FROM subscriptions s WHERE s.artwork_url = artwork_failures.url)
        AND NOT EXISTS(SELECT 1 FROM episodes e WHERE e.artwork_url = artwork_failures.url)
)sql";

}  // namespace

// Recording must come before deleting, because it reads the paths from the rows about to go. If it
// fails, the rows stay.
base::Status prune_artwork_cache(Store& store) {
    QUILLORA_CHECK(store_connection(store).execute(kRecordUnnamed));
    QUILLORA_CHECK(store_connection(store).execute(kDeleteUnnamed));
    return store_connection(store).execute(kForgetUnnamedFailures);
}

}  // namespace quillora::core::artwork
