#include "quillora/base/thread_priority.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quillora::base {

namespace {

constexpr int kLeastPriority = 19;

}  // namespace

bool runs_in_background() {
    int policy = 0;
    sched_param param{};
    return pthread_getschedparam(pthread_self(), &policy, &param) == 0 && policy == SCHED_BATCH;
}

void run_in_background() {
    if (runs_in_background()) return;
    // On Linux the nice value belongs to each thread: this thread's id names this thread alone.
    const auto thread = static_cast<id_t>(::gettid());
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, thread);
    if (nice == -1 && errno != 0) return;
    const sched_param param{};
    if (pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) != 0) return;
    (void)::setpriority(PRIO_PROCESS, thread,
                        std::min(nice + kBackgroundNiceIncrement, kLeastPriority));
}

}  // namespace quillora::base
