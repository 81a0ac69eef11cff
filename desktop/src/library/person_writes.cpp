#include "library/person_writes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "quillora/base/thread.hpp"

namespace quillora::desktop {

namespace {
// The writer keeps a connection to a library other than the window's (the one last read ahead)
// this long after its last write, so that a run of presses opens it once; then it closes it, so
// that it holds no library open that the window switched away from.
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

base::Status PersonWrites::start_thread() {
    if (thread_.joinable()) return base::Ok{};
    try {
        thread_ = base::named_thread("person-writes", [this] { run(); });
    } catch (const std::system_error& error) {
        return base::Error(fmt::format("could not start worker: {}", error.what()));
    }
    return base::Ok{};
}

base::Status PersonWrites::open_ahead(std::filesystem::path database) {
    QUILLORA_CHECK(start_thread());
    {
        const std::lock_guard lock(mutex_);
        ahead_ = std::move(database);
    }
    wake_.notify_all();
    return base::Ok{};
}

base::Result<std::uint64_t> PersonWrites::write(Desktop& desktop, std::filesystem::path database,
                                                PersonWrite change) {
    QUILLORA_CHECK(start_thread());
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
    // The window's library, as last asked to be read ahead: kept open while no write comes.
    std::optional<std::filesystem::path> window_database;
    const auto open = [&](const std::filesystem::path& database) -> base::Status {
        if (store && open_database == database) return base::Ok{};
        store.reset();
        QUILLORA_TRY(auto opened, core::Store::open_existing(database));
        store.emplace(std::move(opened));
        open_database = database;
        return base::Ok{};
    };
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queued_.empty() && ahead_ && !ending_) {
            std::filesystem::path database = std::move(*ahead_);
            ahead_.reset();
            window_database = database;
            lock.unlock();
            // A library that does not open or read here is opened, or read, again by the write,
            // which tells what fails.
            if (open(database)) (void)store->read_sync_state_ahead();
            lock.lock();
            continue;
        }
        if (queued_.empty()) {
            if (ending_) break;
            const auto woken = [&] { return ending_ || !queued_.empty() || ahead_.has_value(); };
            if (store && open_database != window_database) {
                // Closes a connection to another library once no write came for a while.
                if (!wake_.wait_for(lock, kKeptOpen, woken)) {
                    lock.unlock();
                    store.reset();
                    lock.lock();
                }
            } else {
                wake_.wait(lock, woken);
            }
            continue;
        }
        Queued next = std::move(queued_.front());
        queued_.pop_front();
        lock.unlock();
        base::Status outcome = open(next.database);
        if (outcome) {
            // The merged state is brought up to date before the write takes the write lock
            // (caught up with what other connections wrote since it was read ahead, or read whole
            // on a store just opened), so that the write does not hold the lock through that
            // read. A failure leaves the read to the write.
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
