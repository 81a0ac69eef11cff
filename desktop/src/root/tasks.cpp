// Waiting for a task or a thread off the UI thread, and quitting.

#include "quillora/base/thread.hpp"
#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

namespace {

// Runs `wait` on a helper thread, then hands `then` to the UI thread. When no helper can be
// started the wait happens here, so that `then` still runs.
void wait_then_post(std::function<void()> wait, ui::Executor& executor,
                    std::function<void()> then) {
    auto body = [wait, &executor, then]() mutable {
        wait();
        executor.post(std::move(then));
    };
    try {
        base::named_thread("quillora-wait", body).detach();
    } catch (const std::system_error&) {
        body();
    }
}

}  // namespace

void await_optional_task(std::optional<std::shared_future<void>> task, ui::Executor& executor,
                         std::function<void()> then) {
    if (!task || !task->valid()) {
        executor.post(std::move(then));
        return;
    }
    wait_then_post([task = std::move(*task)] { task.wait(); }, executor, std::move(then));
}

void join_thread_task(std::optional<std::thread> thread, ui::Executor& executor,
                      std::function<void()> then) {
    if (!thread || !thread->joinable()) {
        executor.post(std::move(then));
        return;
    }
    auto joined = std::make_shared<std::thread>(std::move(*thread));
    wait_then_post([joined] { joined->join(); }, executor, std::move(then));
}

void quit_application(ui::Platform& platform) {
    platform.quit();
}

}  // namespace quillora::desktop
