#pragma once

// Waits for the root view's lists: a reload runs on a worker and the poll's reload step puts its
// result into the view.

#include <chrono>
#include <thread>

#include "../desktop/src/library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"

namespace quillora::bench {

inline void reload_and_wait(desktop::Desktop& d) {
    d.library_room().reload();
    while (d.library_room().reload_pending()) {
        if (!d.library_room().poll_reload_results())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace quillora::bench
