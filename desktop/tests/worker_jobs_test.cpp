// The window's background jobs: each result reaches the handler bound at its start, in order; a
// job ends with its worker; results left when the jobs go are dropped; a job with a budget leaves
// the rest of its results for the next poll, its budget counted from the poll's start; and the
// artwork previews start their threads like every other worker.

#include "quillora/desktop/worker_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "../src/root/status_room.hpp"
#include "desktop_fixture.hpp"

namespace quillora::desktop {
namespace {

using testing::DesktopTest;
using namespace std::chrono_literals;

class WorkerJobsTest : public DesktopTest {};

TEST_F(WorkerJobsTest, ResultsReachTheirHandlersInOrderAndAJobEndsWithItsLastSender) {
    Desktop& d = start();
    WorkerJobs jobs;
    std::vector<std::string> seen;
    auto count = jobs.add<int>("Count", [&](Desktop&, int n) {
        seen.push_back("count " + std::to_string(n));
        return true;
    });
    auto word = jobs.add<std::string>("Word", [&](Desktop&, std::string w) {
        seen.push_back("word " + w);
        return false;
    });
    JobOptions first;
    first.answers_first = true;
    auto lists = jobs.add<int>(
        "Lists",
        [&](Desktop&, int n) {
            seen.push_back("lists " + std::to_string(n));
            return false;
        },
        first);
    ASSERT_TRUE(word.send("a"));
    ASSERT_TRUE(count.send(1));
    ASSERT_TRUE(count.send(2));
    ASSERT_TRUE(lists.send(7));
    EXPECT_TRUE(jobs.drain(d));
    // The job that answers first, then the others in the order they began, each in the order
    // its worker sent.
    EXPECT_EQ(seen, (std::vector<std::string>{"lists 7", "count 1", "count 2", "word a"}));
    EXPECT_EQ(jobs.size(), 3u) << "a job whose worker still holds its sender goes on";

    // A worker with several threads sends through copies; the job ends after the last of them.
    seen.clear();
    auto copy = count;
    { auto gone = std::move(count); }
    ASSERT_TRUE(copy.send(3));
    { auto gone = std::move(copy); }
    { auto gone = std::move(lists); }
    EXPECT_TRUE(jobs.drain(d));
    EXPECT_EQ(seen, (std::vector<std::string>{"count 3"}));
    EXPECT_EQ(jobs.size(), 1u);
    // A handler that changed nothing does not ask for a redraw.
    ASSERT_TRUE(word.send("b"));
    EXPECT_FALSE(jobs.drain(d));
}

TEST_F(WorkerJobsTest, ResultsLeftWhenTheJobsGoAreDroppedAndTheWorkerLearnsIt) {
    Desktop& d = start();
    auto jobs = std::make_unique<WorkerJobs>();
    int handled = 0;
    auto results = jobs->add<int>("Late", [&](Desktop&, int) {
        handled += 1;
        return true;
    });
    ASSERT_TRUE(results.send(1));
    jobs.reset();
    EXPECT_FALSE(results.send(2)) << "nobody waits for the result any more";
    EXPECT_EQ(handled, 0);
    (void)d;
}

TEST_F(WorkerJobsTest, AJobWithABudgetLeavesTheRestOfItsResultsForTheNextPoll) {
    Desktop& d = start();
    WorkerJobs jobs;
    JobOptions options;
    options.budget = 10ms;
    int handled = 0;
    auto results = jobs.add<int>(
        "Slow",
        [&](Desktop&, int) {
            std::this_thread::sleep_for(6ms);
            handled += 1;
            return true;
        },
        options);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(results.send(i));
    EXPECT_TRUE(jobs.drain(d));
    EXPECT_GE(handled, 1);
    EXPECT_LT(handled, 4) << "the poll stopped once its budget was spent";
    while (handled < 4 && jobs.drain(d)) {
    }
    EXPECT_EQ(handled, 4);

    // The budget counts from the start of the poll: a result that answered first and took it
    // all leaves the budgeted results for the next poll.
    JobOptions first;
    first.answers_first = true;
    auto lists = jobs.add<int>(
        "Lists",
        [&](Desktop&, int) {
            std::this_thread::sleep_for(12ms);
            return true;
        },
        first);
    handled = 0;
    ASSERT_TRUE(lists.send(1));
    ASSERT_TRUE(results.send(5));
    EXPECT_TRUE(jobs.drain(d));
    EXPECT_EQ(handled, 0) << "the poll had spent its budget on the lists";
    EXPECT_TRUE(jobs.drain(d));
    EXPECT_EQ(handled, 1);
}

TEST_F(WorkerJobsTest, PreviewArtworkThreadsStartLikeEveryWorkerAndARefusedOneIsReported) {
    auto started = std::make_shared<std::atomic<int>>(0);
    auto refuse = std::make_shared<std::atomic<bool>>(false);
    DesktopEnvironment environment = without_player();
    environment.start_thread = [started, refuse](std::string name, std::function<void()> body) {
        if (name == "artwork-preview") {
            if (*refuse) {
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
            }
            *started += 1;
        }
        std::thread(std::move(body)).detach();
    };
    Desktop& d = start(environment);
    d.status_room().clear_error();
    *started = 0;
    // Nothing listens at port 9: the fetches fail, which only means the images are not kept.
    d.artwork().request_preview_artwork({"http://127.0.0.1:9/a.png", "http://127.0.0.1:9/b.png"},
                                        44);
    EXPECT_EQ(*started, static_cast<int>(core::artwork::kPreviewWorkers));
    EXPECT_FALSE(d.status_lines().error_line());

    *refuse = true;
    d.artwork().request_preview_artwork({"http://127.0.0.1:9/c.png"}, 44);
    ASSERT_TRUE(d.status_lines().error_line());
    EXPECT_TRUE(d.status_lines().error_line()->starts_with(
        "Fetch preview artwork: could not start worker: thread"))
        << *d.status_lines().error_line();
    EXPECT_EQ(d.status_lines().error_line()->find('\n'), std::string::npos)
        << "one refusal is told once: " << *d.status_lines().error_line();
}

}  // namespace
}  // namespace quillora::desktop
