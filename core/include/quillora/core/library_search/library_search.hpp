#pragma once

// Library search: the episodes whose title, show title, summary or notes hold every word of a
// query, ranked by where the words matched, and the worker thread that runs one search while the
// user types.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillora/base/channel.hpp"
#include "quillora/base/result.hpp"
#include "quillora/core/episodes/episode.hpp"

namespace quillora::core {

// Where a hit matched, best first.
enum class MatchedField { Title, Show, Notes };

// "Title match", "Show match", "Notes match".
std::string_view matched_field_label(MatchedField field);

struct LibraryHit {
    Episode episode;
    MatchedField matched_field = MatchedField::Notes;
    // Text around the first match; only for Notes hits.
    std::optional<std::string> snippet;

    bool operator==(const LibraryHit&) const = default;
};

// The hits of the search-as-you-type worker.
inline constexpr std::size_t kLiveSearchLimit = 8;

// The message of one worker search: the generation it was started with, and its hits or error.
struct LibrarySearchResult {
    std::uint64_t generation = 0;
    base::Result<std::vector<LibraryHit>> hits;
};

// The body of a worker thread: opens its own store on `database`, searches `query` with
// kLiveSearchLimit, closes the store and sends one result (the open's error when it fails). A
// result whose receiver is gone is dropped.
void library_search_worker(base::Sender<LibrarySearchResult> sender, std::filesystem::path database,
                           std::string query, std::uint64_t generation);

// Searches while the user types: every search runs on a detached thread of its own and carries
// the next generation number, so a result that arrives after a newer search started is dropped.
class LibrarySearchWorker {
  public:
    explicit LibrarySearchWorker(std::filesystem::path database);

    // Starts searching `query`; returns the search's generation.
    std::uint64_t start(std::string query);
    // The generation of the latest search (0 before the first).
    std::uint64_t generation() const { return generation_; }
    // The result of the latest search once it has arrived, taken once; results of earlier
    // searches are dropped. Never waits.
    std::optional<base::Result<std::vector<LibraryHit>>> poll();

  private:
    LibrarySearchWorker(
        std::filesystem::path database,
        std::pair<base::Sender<LibrarySearchResult>, base::Receiver<LibrarySearchResult>> channel);

    std::filesystem::path database_;
    std::uint64_t generation_ = 0;
    base::Sender<LibrarySearchResult> sender_;
    base::Receiver<LibrarySearchResult> receiver_;
};

}  // namespace quillora::core
