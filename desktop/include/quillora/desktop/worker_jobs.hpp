#pragma once

// The window's background jobs: each start binds the handler of its results, and the poll hands
// every result to its handler on the UI thread.

#include <chrono>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quillora/base/channel.hpp"
#include "quillora/ui/turn_trace.hpp"

namespace quillora::desktop {

class Desktop;

// What a job's results do in the window: run on the UI thread by the poll, one call per result,
// in the order the worker sent them; returns whether the view changed.
template <typename T>
using JobHandler = std::function<bool(Desktop&, T)>;

// How the poll treats the results of one job.
struct JobOptions {
    // The job's results are taken before those of every other job of the same poll, so that
    // what the other handlers decide, they decide on them (the lists of a reload).
    bool answers_first = false;
    // How far into a poll the job's results are still taken, counted from the poll's first
    // result of any job (so a reload's lists that answered first leave less of it); those left
    // wait for the next poll. None: every result sent so far.
    std::optional<std::chrono::milliseconds> budget;
    // What a worker that could not start means, given the system's reason; none: the error line
    // says "{work}: could not start worker: {reason}".
    std::function<void(Desktop&, const std::string& reason)> could_not_start;
};

// The jobs under way: one per start, holding the receiving end of the channel its worker sends
// over and the handler bound at the start. A job ends once its worker has dropped every sender
// and its last result has been handled. When the window goes the jobs go with it: results not
// yet taken are dropped, and a worker's next send fails, which tells it that nobody waits.
class WorkerJobs {
  public:
    WorkerJobs() = default;
    WorkerJobs(const WorkerJobs&) = delete;
    WorkerJobs& operator=(const WorkerJobs&) = delete;

    // A new job named `work` whose results go to `handler`; the worker sends over the returned
    // sender (and the copies it makes, one per thread of a job that has several).
    template <typename T>
    base::Sender<T> add(std::string work, JobHandler<T> handler, const JobOptions& options = {}) {
        auto [sender, receiver] = base::channel<T>();
        auto job = std::make_unique<TypedJob<T>>(std::move(work), std::move(receiver),
                                                 std::move(handler), options.budget);
        if (options.answers_first) {
            jobs_.push_front(std::move(job));
        } else {
            jobs_.push_back(std::move(job));
        }
        return std::move(sender);
    }

    // The poll's part: the results sent so far, job by job in the order the jobs began (those
    // that answer first before the others), each job's in the order its worker sent them. A
    // job a handler begins is taken in the same poll. Returns whether a handler changed the view.
    bool drain(Desktop& desktop) { return drain_matching(desktop, {}); }
    // The same for the jobs named `work` only.
    bool drain(Desktop& desktop, std::string_view work) { return drain_matching(desktop, work); }

    // Waits up to `timeout` for the next result of the oldest job named `work` and hands it to
    // its handler; whether one came. For a start that must have that answer before it goes on.
    bool await(std::string_view work, std::chrono::milliseconds timeout, Desktop& desktop) {
        for (auto& job : jobs_) {
            if (job->work() == work) return job->await(timeout, desktop);
        }
        return false;
    }

    // The jobs that have not ended yet.
    std::size_t size() const { return jobs_.size(); }

  private:
    class Job {
      public:
        explicit Job(std::string work) : work_(std::move(work)) {}
        virtual ~Job() = default;
        const std::string& work() const { return work_; }
        // Takes the results sent so far, within the budget from `began`, the start of the poll.
        virtual bool drain(Desktop& desktop, std::chrono::steady_clock::time_point began) = 0;
        virtual bool await(std::chrono::milliseconds timeout, Desktop& desktop) = 0;
        virtual bool finished() const = 0;

      private:
        std::string work_;
    };

    template <typename T>
    class TypedJob final : public Job {
      public:
        TypedJob(std::string work, base::Receiver<T> results, JobHandler<T> handler,
                 std::optional<std::chrono::milliseconds> budget)
            : Job(std::move(work)),
              results_(std::move(results)),
              handler_(std::move(handler)),
              budget_(budget) {}

        bool drain(Desktop& desktop, std::chrono::steady_clock::time_point began) override {
            bool changed = false;
            while (!budget_ || std::chrono::steady_clock::now() - began < *budget_) {
                auto result = results_.try_recv();
                if (!result) break;
                const ui::turn_trace::Scope traced(work());
                changed |= handler_(desktop, std::move(*result));
            }
            return changed;
        }
        bool await(std::chrono::milliseconds timeout, Desktop& desktop) override {
            auto result = results_.recv_for(timeout);
            if (!result) return false;
            const ui::turn_trace::Scope traced(work());
            (void)handler_(desktop, std::move(*result));
            return true;
        }
        bool finished() const override { return results_.finished(); }

      private:
        base::Receiver<T> results_;
        JobHandler<T> handler_;
        std::optional<std::chrono::milliseconds> budget_;
    };

    bool drain_matching(Desktop& desktop, std::optional<std::string_view> work) {
        bool changed = false;
        const auto began = std::chrono::steady_clock::now();
        for (auto job = jobs_.begin(); job != jobs_.end();) {
            if (work && (*job)->work() != *work) {
                ++job;
                continue;
            }
            changed |= (*job)->drain(desktop, began);
            job = (*job)->finished() ? jobs_.erase(job) : std::next(job);
        }
        return changed;
    }

    std::list<std::unique_ptr<Job>> jobs_;
};

}  // namespace quillora::desktop
