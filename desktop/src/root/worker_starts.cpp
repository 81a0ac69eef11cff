// Starting background work: the thread in the background, and what a worker that could not start
// tells.

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "quillora/base/thread.hpp"
#include "quillora/base/thread_priority.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/workers_record.hpp"

namespace quillora::desktop {

void WorkerStarts::spawn_thread(std::string thread_name, std::function<void()> body,
                                bool in_background) {
    // A worker of the window runs in the background (but one the window waits for to draw what it
    // shows): on a busy processor its thread gives way to the window's, whose turns are then not
    // kept waiting behind imports and reads. At the library's write lock, the person's writes go
    // before those of the stores it opens.
    body = [body = std::move(body), in_background] {
        if (in_background) base::run_in_background();
        const core::BackgroundWork background;
        body();
    };
    if (start_thread_) {
        start_thread_(std::move(thread_name), std::move(body));
    } else {
        base::named_thread(std::move(thread_name), std::move(body)).detach();
    }
}

bool WorkerStarts::launch_worker(
    std::string_view action, std::string thread_name, std::function<void()> body,
    const std::function<void(Desktop&, const std::string&)>& could_not_start, bool in_background) {
    try {
        spawn_thread(std::move(thread_name), std::move(body), in_background);
        return true;
    } catch (const std::system_error& error) {
        if (could_not_start) {
            could_not_start(desktop_, error.what());
        } else {
            desktop_.report_error(
                fmt::format("{}: could not start worker: {}", action, error.what()));
        }
        desktop_.notify();
        return false;
    }
}

}  // namespace quillora::desktop
