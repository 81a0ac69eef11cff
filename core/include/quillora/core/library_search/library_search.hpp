#pragma once

// Library search: the episodes whose title, show title, summary or notes hold every word of a
// query, ranked by where the words matched, and the worker thread that searches while the user
// types.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quillora/base/channel.hpp"
#include "quillora/base/result.hpp"
#include "quillora/core/episodes/episode.hpp"
#include "quillora/core/sqlite/sqlite.hpp"

namespace quillora::core {

// Makes the tokenizer and the text function of the library's search indexes known to `db`, a
// connection on a library file that Store::open did not make (Store::open does it for its own).
// Reading, writing or dropping those indexes needs them; changing episodes does not.
base::Status register_search_functions(sqlite::Connection& db);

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

// One search of the worker thread: opens its own store on `database`, searches `query` with
// kLiveSearchLimit, closes the store and sends one result (the open's error when it fails). A
// result whose receiver is gone is dropped.
void library_search_worker(base::Sender<LibrarySearchResult> sender, std::filesystem::path database,
                           std::string query, std::uint64_t generation);

// Searches while the user types, on one worker thread ("library-search") started with the first
// search and ended by the destructor. The thread takes the latest query: one that arrives while a
// search runs replaces any query still waiting, so typing never piles up searches. Every result
// carries its query's generation, and a result that arrives after a newer query started is dropped.
class LibrarySearchWorker {
  public:
    explicit LibrarySearchWorker(std::filesystem::path database);
    // Drops the waiting query and waits for the running search, if any, to end.
    ~LibrarySearchWorker();
    LibrarySearchWorker(const LibrarySearchWorker&) = delete;
    LibrarySearchWorker& operator=(const LibrarySearchWorker&) = delete;

    // Hands `query` to the worker thread; returns the search's generation.
    std::uint64_t start(std::string query);
    // The generation of the latest search (0 before the first).
    std::uint64_t generation() const { return generation_; }
    // The result of the latest search once it has arrived, taken once; results of earlier
    // searches are dropped. Never waits.
    std::optional<base::Result<std::vector<LibraryHit>>> poll();

  private:
    struct Query {
        std::string text;
        std::uint64_t generation = 0;
    };

    LibrarySearchWorker(
        std::filesystem::path database,
        std::pair<base::Sender<LibrarySearchResult>, base::Receiver<LibrarySearchResult>> channel);
    // The worker thread: runs the waiting query, one at a time, until the destructor.
    void run();

    std::filesystem::path database_;
    std::uint64_t generation_ = 0;
    base::Sender<LibrarySearchResult> sender_;
    base::Receiver<LibrarySearchResult> receiver_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Query> waiting_;  // guarded by mutex_
    bool stopping_ = false;         // guarded by mutex_
    std::thread thread_;
};

}  // namespace quillora::core
