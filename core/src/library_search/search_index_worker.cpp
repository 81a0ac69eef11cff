/*
 * Keeps one lazily started thread that brings the search indexes of queued databases up to date,
 * one database at a time and in small parts. request() queues a path, and run() takes it out and
 * works with the mutex released, so that callers can queue more meanwhile. The mutex guards the
 * queue and both flags but not thread_, so request() and the destructor need to be called from one
 * thread.
 */
#include <algorithm>
#include <cstdio>

#include "quillora/base/thread.hpp"
#include "quillora/core/store/store.hpp"

namespace quillora::core {

SearchIndexWorker::~SearchIndexWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void SearchIndexWorker::request(std::filesystem::path database) {
    {
        std::lock_guard lock(mutex_);
        // A path already being worked on has left the queue, so a request for it now is queued
        // again.
        if (std::find(waiting_.begin(), waiting_.end(), database) == waiting_.end()) {
            waiting_.push_back(std::move(database));
        }
    }
    wake_.notify_one();
    if (!thread_.joinable()) thread_ = base::named_thread("search-index", [this] { run(); });
}

bool SearchIndexWorker::idle() {
    std::lock_guard lock(mutex_);
    return waiting_.empty() && !busy_;
}

void SearchIndexWorker::run() {
    while (true) {
        std::filesystem::path database;
        {
            std::unique_lock lock(mutex_);
            busy_ = false;
            wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
            if (stopping_) return;
            database = std::move(waiting_.front());
            waiting_.erase(waiting_.begin());
            // Set under the lock that emptied the queue, so idle() cannot report true while a path
            // is in hand.
            busy_ = true;
        }
        const auto stopping = [&] {
            std::lock_guard lock(mutex_);
            return stopping_;
        };
        const Status done = [&]() -> Status {
            QUILLORA_TRY(auto store, Store::open(database));
            // Asked between parts, so that the destructor's join does not wait for the remaining
            // parts.
            while (!stopping()) {
                QUILLORA_TRY(const bool more, store.update_search_index_part());
                if (!more) break;
            }
            return Ok{};
        }();
        if (!done) {
            std::fprintf(stderr, "Update search index of %s: %s\n", database.c_str(),
                         done.error().to_string().c_str());
        }
    }
}

}  // namespace quillora::core
