#pragma once

// The workers of the root views a test starts, counted so that the test ends only once they are
// done: a worker still running when its view goes (a chart answer being cached, a media folder
// being made) would otherwise write into the test's folder again after it is removed.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "quillora/base/thread.hpp"
#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop::testing {

class CountedWorkers {
  public:
    // The environment with its workers counted: each from its start until its work and all it
    // holds are gone, or until its start is refused. The threads are started as the
    // environment starts them, or else as the application does.
    DesktopEnvironment counting(DesktopEnvironment environment) const {
        environment.start_thread = [count = count_, start = std::move(environment.start_thread)](
                                       std::string name, std::function<void()> body) {
            Body counted{std::make_shared<Counted>(count),
                         std::make_shared<std::function<void()>>(std::move(body))};
            if (start) {
                start(std::move(name), std::move(counted));
            } else {
                base::named_thread(std::move(name), std::move(counted)).detach();
            }
        };
        return environment;
    }

    // Waits until every counted worker is done, at most `limit`; whether they all are.
    bool wait_until_done(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (*count_ > 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

  private:
    // Counts one worker while it lives.
    struct Counted {
        explicit Counted(std::shared_ptr<std::atomic<int>> count) : count(std::move(count)) {
            ++*this->count;
        }
        ~Counted() { --*count; }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
        std::shared_ptr<std::atomic<int>> count;
    };
    // A worker's body with its count; the copies a start makes share both.
    struct Body {
        std::shared_ptr<Counted> counted;  // declared first, so destroyed after the work
        std::shared_ptr<std::function<void()>> work;
        void operator()() const {
            (*work)();
            *work = nullptr;  // what the work holds goes before it is counted done
        }
    };

    std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace quillora::desktop::testing
