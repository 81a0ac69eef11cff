/*
 * Runs library searches on a background thread so that the caller can go on while the user types.
 * start() gives each query a new generation and leaves it in a single slot, run() takes it from
 * there and sends the hits through a channel, and poll() picks up those of the newest generation.
 * generation_ is used without the mutex, so start() and poll() belong to one thread.
 */
#include "quillora/base/thread.hpp"
#include "quillora/base/thread_priority.hpp"
#include "quillora/core/store/store.hpp"

namespace quillora::core {

void library_search_worker(base::Sender<LibrarySearchResult> sender, std::filesystem::path database,
                           std::string query, std::uint64_t generation) {
    // A failure to open the store or to search becomes the result itself, so it reaches poll()
    // like hits do.
    auto hits = [&]() -> Result<std::vector<LibraryHit>> {
        QUILLORA_TRY(auto store, Store::open_existing(database));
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

// Takes both channel ends as one pair, because they come from a single call and each initialises
// its own member.
LibrarySearchWorker::LibrarySearchWorker(
    std::filesystem::path database,
    std::pair<base::Sender<LibrarySearchResult>, base::Receiver<LibrarySearchResult>> channel)
    : database_(std::move(database)),
      sender_(std::move(channel.first)),
      receiver_(std::move(channel.second)) {}

LibrarySearchWorker::~LibrarySearchWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    // A search under way is finished first; a query still in the slot is dropped.
    if (thread_.joinable()) thread_.join();
}

std::uint64_t LibrarySearchWorker::start(std::string query) {
    ++generation_;
    {
        std::lock_guard lock(mutex_);
        // Replaces a query not yet taken: if a, ab and abc arrive while a is being searched, ab is
        // never run.
        waiting_ = Query{std::move(query), generation_};
    }
    wake_.notify_one();
    if (!thread_.joinable()) {
        thread_ = base::named_thread("library-search", [this] {
            base::run_in_background();
            run();
        });
    }
    return generation_;
}

void LibrarySearchWorker::run() {
    while (true) {
        Query next;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || waiting_.has_value(); });
            if (stopping_) return;
            next = std::move(*waiting_);
            waiting_.reset();
        }
        library_search_worker(sender_, database_, std::move(next.text), next.generation);
    }
}

std::optional<base::Result<std::vector<LibraryHit>>> LibrarySearchWorker::poll() {
    std::optional<base::Result<std::vector<LibraryHit>>> latest;
    while (auto result = receiver_.try_recv()) {
        // Drains the channel but drops results of older queries, so the caller gets nothing until
        // the newest one has answered.
        if (result->generation == generation_) latest = std::move(result->hits);
    }
    return latest;
}

}  // namespace quillora::core
