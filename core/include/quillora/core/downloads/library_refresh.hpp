#pragma once

// The refresh of the libraries that are not open in the window: when all feeds are refreshed, one
// background worker fetches and imports every subscribed feed of each other library and runs a
// few of its pending downloads. Its one message says that it has finished, and what failed.

#include <cstddef>
#include <filesystem>
#include <vector>

#include "quillora/base/channel.hpp"
#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/libraries/open_library.hpp"

namespace quillora::core {

// Sent once, when the refresh of the other libraries is over.
struct RefreshEvent {
    // What failed, each naming its library ("refresh library Work: refresh {feed}: ..."); the
    // refresh went on past each. Failed downloads are recorded in their own rows instead.
    std::vector<base::Error> failures;
    // The libraries whose database was not where their entries say, each with its name and
    // path (they are among the failures too): nothing was made in their place, and the window
    // tells the person which.
    std::vector<LibraryOpenError> missing;
};

// The most pending downloads run per library and refresh.
inline constexpr std::size_t kRefreshDownloadsPerLibrary = 2;

// Refreshes `libraries` (entries of the registry beside `registry_database`) one after the other,
// with one HTTP client for all their feeds, so that the feeds of one host share a connection.
// A library open in another process is skipped: its lock is taken without waiting and held while
// the library is refreshed. Every failure skips its feed, its downloads or its library and is
// reported in the event.
void refresh_worker(base::Sender<RefreshEvent> events, std::filesystem::path registry_database,
                    std::vector<LibraryEntry> libraries);

}  // namespace quillora::core
