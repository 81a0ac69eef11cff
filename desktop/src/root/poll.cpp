// The periodic poll: every 200 ms, measured from the end of one poll to the start of the next,
// so a slow poll delays the next one and ticks are never made up. It holds the root view weakly
// and ends silently once the view is gone.

#include <chrono>

#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(200);
}  // namespace

void Desktop::start_poll_loop() {
    std::weak_ptr<Desktop> weak = weak_from_this();
    poll_task_ = window_->platform().executor().spawn_after(kPollInterval, [weak] {
        const auto desktop = weak.lock();
        if (!desktop) return;
        desktop->poll_workers();
        desktop->start_poll_loop();
    });
}

void Desktop::poll_workers() {
    // The outside palette file, about once a second.
    if (palette_watch.poll(theme_choice)) {
        theme_dirty = true;
        notify();
    }
}

}  // namespace quillora::desktop
