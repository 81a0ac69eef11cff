#include "library/person_writes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "quillora/base/thread.hpp"

namespace quillora::desktop {

namespace {
// The writer keeps its connection this long after its last write, so that a run of presses
// opens the library once; then it closes it, so that it holds no library open that the window
// switched away from.
constexpr auto kKeptOpen = std::chrono::seconds(1);
}  // namespace

PersonWrites::~PersonWrites() {
    {
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

base::Result<std::uint64_t> PersonWrites::write(Desktop& desktop, std::filesystem::path database,
                                                PersonWrite change) {
    if (!thread_.joinable()) {
        try {
            thread_ = base::named_thread("person-writes", [this] { run(); });
        } catch (const std::system_error& error) {
            return base::Error(fmt::format("could not start worker: {}", error.what()));
        }
    }
    const std::uint64_t number = next_number_++;
    if (change.show) change.show(desktop);
    shown_.push_back(Shown{number, std::move(change.show), std::move(change.done)});
    {
        const std::lock_guard lock(mutex_);
        queued_.push_back(Queued{number, std::move(database), std::move(change.write)});
    }
    wake_.notify_all();
    return number;
}

bool PersonWrites::take_answers(Desktop& desktop) {
    std::vector<Answer> answers;
    {
        const std::lock_guard lock(mutex_);
        answers.swap(answers_);
    }
    for (Answer& answer : answers) {
        const auto found = std::find_if(shown_.begin(), shown_.end(),
                                        [&](const Shown& s) { return s.number == answer.number; });
        if (found == shown_.end()) continue;
        found->answered = true;
        // A failed write's change is not stored: the lists read next show what is.
        if (!answer.outcome) found->show = nullptr;
        auto done = std::move(found->done);
        if (!answer.outcome) stop_showing(answer.number);
        if (done) done(desktop, answer.number, answer.outcome);
    }
    return !answers.empty();
}

void PersonWrites::show_pending(Desktop& desktop) const {
    for (const Shown& shown : shown_) {
        if (shown.show) shown.show(desktop);
    }
}

void PersonWrites::stop_showing(std::uint64_t number) {
    const auto found = std::find_if(shown_.begin(), shown_.end(),
                                    [&](const Shown& s) { return s.number == number; });
    if (found != shown_.end() && found->answered) shown_.erase(found);
}

bool PersonWrites::pending() const {
    if (!shown_.empty()) return true;
    const std::lock_guard lock(mutex_);
    return !queued_.empty() || !answers_.empty();
}

void PersonWrites::run() {
    std::optional<core::Store> store;
    std::filesystem::path open_database;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queued_.empty()) {
            if (ending_) break;
            if (store) {
                // Closes the connection once no write came for a while.
                if (!wake_.wait_for(lock, kKeptOpen, [&] { return ending_ || !queued_.empty(); })) {
                    lock.unlock();
                    store.reset();
                    lock.lock();
                }
            } else {
                wake_.wait(lock, [&] { return ending_ || !queued_.empty(); });
            }
            continue;
        }
        Queued next = std::move(queued_.front());
        queued_.pop_front();
        lock.unlock();
        base::Status outcome;
        if (!store || open_database != next.database) {
            store.reset();
            auto opened = core::Store::open_existing(next.database);
            if (opened) {
                store.emplace(std::move(*opened));
                open_database = next.database;
            } else {
                outcome = std::move(opened).error();
            }
        }
        if (store) {
            // The merged state is brought up to date before the write takes the write lock (read
            // whole on a store just opened, caught up with what other connections wrote since on
            // one kept open), so that the write does not hold the lock through that read. A
            // failure leaves the read to the write.
            (void)store->read_sync_state_ahead();
            outcome = next.write(*store);
        }
        lock.lock();
        answers_.push_back(Answer{next.number, std::move(outcome)});
    }
    lock.unlock();
    store.reset();
}

}  // namespace quillora::desktop
