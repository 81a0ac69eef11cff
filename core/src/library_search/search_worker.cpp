#include <thread>

#include "quillora/core/store/store.hpp"

namespace quillora::core {

void library_search_worker(base::Sender<LibrarySearchResult> sender, std::filesystem::path database,
                           std::string query, std::uint64_t generation) {
    auto hits = [&]() -> Result<std::vector<LibraryHit>> {
        QUILLORA_TRY(auto store, Store::open(database));
        return store.search_library(query, kLiveSearchLimit);
    }();
    // Nobody waits for the result any more when the send fails.
    (void)sender.send(LibrarySearchResult{generation, std::move(hits)});
}

namespace {

std::pair<base::Sender<LibrarySearchResult>, base::Receiver<LibrarySearchResult>> new_channel() {
    return base::channel<LibrarySearchResult>();
}

}  // namespace

LibrarySearchWorker::LibrarySearchWorker(std::filesystem::path database)
    : LibrarySearchWorker(std::move(database), new_channel()) {}

LibrarySearchWorker::LibrarySearchWorker(
    std::filesystem::path database,
    std::pair<base::Sender<LibrarySearchResult>, base::Receiver<LibrarySearchResult>> channel)
    : database_(std::move(database)),
      sender_(std::move(channel.first)),
      receiver_(std::move(channel.second)) {}

std::uint64_t LibrarySearchWorker::start(std::string query) {
    ++generation_;
    std::thread(library_search_worker, sender_, database_, std::move(query), generation_).detach();
    return generation_;
}

std::optional<base::Result<std::vector<LibraryHit>>> LibrarySearchWorker::poll() {
    std::optional<base::Result<std::vector<LibraryHit>>> latest;
    while (auto result = receiver_.try_recv()) {
        if (result->generation == generation_) latest = std::move(result->hits);
    }
    return latest;
}

}  // namespace quillora::core
