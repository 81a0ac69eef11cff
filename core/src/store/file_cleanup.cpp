/*
 * Works through the paths in pending_file_deletions one page at a time, in path order. For each
 * path it first asks whether a row still names the file, and deletes the file only if none does.
 * The record goes once the file is gone or is to be kept. A failed deletion is reported as text
 * and its record stays for a later run, while the cursor still moves past it, so one stubborn file
 * does not hold up the rest.
 */
#include <fmt/format.h>

#include <limits>

#include "quillora/core/artwork/artwork.hpp"
#include "quillora/core/store/store.hpp"
#include "store/query.hpp"

namespace quillora::core {
namespace {

constexpr std::string_view kStillNamed =
    "SELECT EXISTS(SELECT 1 FROM downloads WHERE local_path = ?1) "
    "OR EXISTS(SELECT 1 FROM download_partials "
    "WHERE part_path = ?1 OR metadata_path = ?1 OR lock_path = ?1) "
    "OR EXISTS(SELECT 1 FROM artwork_cache WHERE path = ?1)";

}  // namespace

Result<CleanupPage> Store::retry_file_cleanup_page(std::size_t limit,
                                                   const std::optional<std::string>& cursor) {
    if (limit == 0) return Error("cleanup page limit must be positive");
    // One row beyond the limit is read to learn whether another page follows; the cap keeps the
    // addition within int64_t. With a limit of 2 and paths a, b and c waiting, three are read, a
    // and b are kept, and the next cursor is b.
    const auto read_limit = static_cast<int64_t>(
        std::min<std::size_t>(limit, std::numeric_limits<int64_t>::max() - 1) + 1);

    std::vector<std::string> paths;
    QUILLORA_CHECK(for_each_row(
        connection_,
        "SELECT path FROM pending_file_deletions WHERE (?1 IS NULL OR path > ?1) "
        "ORDER BY path LIMIT ?2",
        [&](const sqlite::Statement& row) -> Status {
            QUILLORA_TRY(auto path, row.get<std::string>(0));
            paths.push_back(std::move(path));
            return Ok{};
        },
        cursor, read_limit));

    CleanupPage page;
    page.more = paths.size() > limit;
    if (page.more) paths.resize(limit);
    page.next_cursor = paths.empty() ? cursor : std::optional<std::string>(paths.back());

    QUILLORA_TRY(auto still_named, connection_.prepare(kStillNamed));
    QUILLORA_TRY(auto forget,
                 connection_.prepare("DELETE FROM pending_file_deletions WHERE path = ?1"));
    for (const std::string& path : paths) {
        still_named.reset();
        QUILLORA_CHECK(still_named.bind(1, path));
        QUILLORA_TRY(bool row, still_named.step());
        QUILLORA_TRY(bool named, row ? still_named.get<bool>(0) : Result<bool>(false));
        still_named.reset();
        // A path that a row names again keeps its file; its record goes.
        if (!named) {
            const std::error_code error = artwork::remove_with_variants(path);
            // A file that is already gone counts as deleted, so its record is dropped below.
            if (error && error != std::errc::no_such_file_or_directory) {
                page.failures.push_back(fmt::format("delete {}: {}", path, error.message()));
                continue;
            }
        }
        QUILLORA_CHECK(forget.bind(1, path));
        QUILLORA_CHECK(forget.run());
    }
    return page;
}

Result<std::vector<std::string>> Store::retry_file_cleanup() {
    std::vector<std::string> failures;
    std::optional<std::string> cursor;
    // Ends although failed records stay in the table, since each further page starts after the
    // last path read.
    while (true) {
        QUILLORA_TRY(CleanupPage page, retry_file_cleanup_page(kCleanupPageSize, cursor));
        failures.insert(failures.end(), std::make_move_iterator(page.failures.begin()),
                        std::make_move_iterator(page.failures.end()));
        if (!page.more) return failures;
        cursor = std::move(page.next_cursor);
    }
}

}  // namespace quillora::core
