#pragma once

// Threads carry a name (seen in debuggers, `top -H` and crash reports), so every thread of the
// application is started through named_thread.

#include <string>
#include <thread>
#include <utility>

namespace quillora::base {

// Names the calling thread; the system keeps at most 15 bytes of the name.
void set_current_thread_name(const std::string& name);

// Starts `body` on a new thread called `name`. The caller joins the thread or detaches it.
template <typename F>
std::thread named_thread(std::string name, F&& body) {
    return std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
        set_current_thread_name(name);
        std::move(body)();
    });
}

}  // namespace quillora::base
