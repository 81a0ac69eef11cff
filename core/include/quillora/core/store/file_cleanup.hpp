#pragma once

// Files that rows no longer name are recorded in `pending_file_deletions` inside the transaction
// that dropped the row, and deleted afterwards, page by page, by Store::retry_file_cleanup_page.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quillora::core {

// The outcome of one page of the clean-up.
struct CleanupPage {
    // "delete {path}: {reason}" for each path of the page whose file could not be deleted, in
    // path order. Those paths stay recorded.
    std::vector<std::string> failures;
    // The last path of the page; the given cursor when the page read none.
    std::optional<std::string> next_cursor;
    // More recorded paths follow this page.
    bool more = false;

    bool operator==(const CleanupPage&) const = default;
};

// Page size of Store::retry_file_cleanup.
inline constexpr std::size_t kCleanupPageSize = 128;

}  // namespace quillora::core
