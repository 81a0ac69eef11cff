/*
 * Opens nested scopes around measured work and checks the one turn reported for them. The
 * outermost scope on the thread is the turn, those inside it are its sections, and a turn reaches
 * the callback only if it is long enough and tracing is on.
 */
#include "quillora/ui/turn_trace.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <thread>
#include <vector>

namespace quillora::ui::turn_trace {
namespace {

using namespace std::chrono_literals;

double thread_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // Milliseconds: 1 s and 500,000,000 ns give 1500.
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Busy for `length` of this thread's own processor time, however loaded the machine.
void spin_for(std::chrono::milliseconds length) {
    const double end = thread_cpu_ms() + static_cast<double>(length.count());
    while (thread_cpu_ms() < end) {
    }
}

TEST(TurnTrace, GivesEachLongTurnWithItsSectionsOnlyWhileOnAndOnlyOfItsThread) {
    std::vector<Turn> turns;
    { const Scope untraced("before"); }
    // The callback writes to turns by reference, so tracing is turned off again before the list
    // goes.
    enable(5ms, [&](const Turn& turn) { turns.push_back(turn); });
    {
        const Scope turn("timer task");
        {
            const Scope poll("poll");
            spin_for(3ms);
            // Opened while "poll" is still open, hence depth 2, and it ends first. Its 3 ms
            // therefore count towards the 6 of "poll".
            const Scope apply("apply");
            spin_for(3ms);
        }
        std::this_thread::sleep_for(4ms);
        // Another thread's scopes are not this thread's turn.
        std::thread([] {
            const Scope other("elsewhere");
            spin_for(1ms);
        }).join();
    }
    {
        const Scope short_turn("short");  // under the threshold
    }
    disable();
    {
        const Scope after("after");
        // Over the 5 ms threshold, so only disable() can keep it out.
        spin_for(6ms);
    }

    ASSERT_EQ(turns.size(), 1u);
    const Turn& turn = turns.front();
    EXPECT_EQ(turn.name, "timer task");
    // 3 + 3 ms of work and 4 ms of sleep.
    EXPECT_GE(turn.wall_ms, 10);
    // The sleep is wall time the thread did not spend on the core.
    EXPECT_LE(turn.cpu_ms, turn.wall_ms - 3);
    EXPECT_GE(turn.cpu_ms, 5);
    ASSERT_EQ(turn.sections.size(), 2u);
    EXPECT_EQ(turn.sections[0].name, "poll");
    EXPECT_EQ(turn.sections[0].depth, 1);
    EXPECT_GE(turn.sections[0].wall_ms, 6);
    EXPECT_EQ(turn.sections[1].name, "apply");
    EXPECT_EQ(turn.sections[1].depth, 2);
    EXPECT_GE(turn.sections[1].cpu_ms, 2.5);
    EXPECT_LT(turn.sections[1].wall_ms, turn.sections[0].wall_ms);
    const std::string text = describe(turn);
    EXPECT_NE(text.find("timer task"), std::string::npos) << text;
    EXPECT_NE(text.find("    "), std::string::npos) << "the nested section is indented: " << text;
}

}  // namespace
}  // namespace quillora::ui::turn_trace
