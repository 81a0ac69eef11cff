// The commits of a library file held while a check of the file runs, and refused once it has
// found the file damaged.
//
// Every store's connection has a commit hook that looks at the gate of its database file. While
// no check runs and none refused the file, the hook answers at once. While a check runs, it waits
// for the check's answer: the write transaction stays open meanwhile (the check only reads, in
// the log's snapshot, so it never waits for it). When the check found the file damaged, the hook
// turns the commit into a rollback, and error_from reports the refusal's text in place of
// SQLite's "constraint failed".

#include "sqlite/commit_gate.hpp"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

namespace quillora::core::sqlite {
namespace {

struct Gate {
    // Set while a check runs or after a check refused the file: the hook then takes the mutex.
    std::atomic<bool> closed = false;
    std::mutex mutex;
    std::condition_variable answered;
    int checks_running = 0;
    std::optional<std::string> refusal;
};

// The gates of the files that stores opened, one per file, for as long as the process runs (a
// process opens few libraries).
class Gates {
  public:
    static Gates& instance() {
        static auto* const gates = new Gates;
        return *gates;
    }

    Gate& of(const std::string& file) {
        const std::lock_guard lock(mutex_);
        auto& gate = gates_[file];
        if (!gate) gate = std::make_unique<Gate>();
        return *gate;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Gate>, std::less<>> gates_;
};

// Non-zero turns the commit into a rollback.
int hold_commit(void* argument) {
    auto& gate = *static_cast<Gate*>(argument);
    if (!gate.closed.load(std::memory_order_acquire)) return 0;
    std::unique_lock lock(gate.mutex);
    gate.answered.wait(lock, [&] { return gate.checks_running == 0; });
    return gate.refusal ? 1 : 0;
}

void update_closed(Gate& gate) {
    gate.closed.store(gate.checks_running > 0 || gate.refusal.has_value(),
                      std::memory_order_release);
}

}  // namespace

void gate_commits(Connection& connection) {
    sqlite3_commit_hook(connection.handle(), &hold_commit,
                        &Gates::instance().of(connection.filename()));
}

void hold_commits(const std::string& file) {
    Gate& gate = Gates::instance().of(file);
    const std::lock_guard lock(gate.mutex);
    ++gate.checks_running;
    update_closed(gate);
}

void answer_commits(const std::string& file, std::optional<std::string> refusal) {
    Gate& gate = Gates::instance().of(file);
    {
        const std::lock_guard lock(gate.mutex);
        if (gate.checks_running > 0) --gate.checks_running;
        gate.refusal = std::move(refusal);
        update_closed(gate);
    }
    gate.answered.notify_all();
}

std::optional<std::string> commit_refusal(sqlite3* db) {
    const char* file = sqlite3_db_filename(db, "main");
    if (file == nullptr) return std::nullopt;
    Gate& gate = Gates::instance().of(file);
    const std::lock_guard lock(gate.mutex);
    return gate.refusal;
}

}  // namespace quillora::core::sqlite
