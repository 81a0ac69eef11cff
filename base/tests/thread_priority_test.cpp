#include "quillora/base/thread_priority.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace quillora::base {
namespace {

int own_nice() {
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

// A background thread gives way to the others: the batch policy and a higher nice value, which
// the threads it starts inherit; asking again changes nothing, and the thread that started it
// keeps its own.
TEST(ThreadPriority, ABackgroundThreadRunsBelowTheOthersAndItsChildrenToo) {
    const int main_nice = own_nice();
    const int expected = std::min(main_nice + kBackgroundNiceIncrement, 19);
    EXPECT_FALSE(runs_in_background());
    bool background = false;
    int nice = 0;
    int again = 0;
    bool child_background = false;
    int child_nice = 0;
    std::thread([&] {
        run_in_background();
        background = runs_in_background();
        nice = own_nice();
        run_in_background();
        again = own_nice();
        std::thread([&] {
            child_background = runs_in_background();
            child_nice = own_nice();
        }).join();
    }).join();
    EXPECT_TRUE(background);
    EXPECT_EQ(nice, expected);
    EXPECT_EQ(again, expected);
    EXPECT_TRUE(child_background);
    EXPECT_EQ(child_nice, expected);
    EXPECT_FALSE(runs_in_background());
    EXPECT_EQ(own_nice(), main_nice);
}

}  // namespace
}  // namespace quillora::base
