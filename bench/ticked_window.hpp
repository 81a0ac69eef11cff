#pragma once

// The main window headless on the null audio output, driven as the application drives it: its
// own poll every 200 ms, and every frame it asks for drawn at 1220x800. Its workers start on
// threads of their own as in the application, through the given `start_thread`; the reads of the
// lists are counted.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "../desktop/src/library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/ui/test_window.hpp"

namespace quillora::bench {

class TickedWindow {
  public:
    using StartThread = std::function<void(std::string, std::function<void()>)>;
    static constexpr auto kPollInterval = std::chrono::milliseconds(200);
    // How long the polls of a window that has settled change nothing.
    static constexpr auto kSettled = std::chrono::seconds(1);

    TickedWindow(desktop::StartState start, StartThread start_thread) {
        desktop::DesktopEnvironment environment;
        environment.start_thread = [reads = reads_, start_thread = std::move(start_thread)](
                                       std::string name, std::function<void()> body) {
            if (std::string_view(name) == "library-reload") reads->fetch_add(1);
            start_thread(std::move(name), std::move(body));
        };
        view_ = std::make_shared<desktop::DesktopView>();
        window_ = std::make_unique<ui::TestWindow>(view_, ui::Size{1220, 800}, 1.0f,
                                                   std::make_shared<desktop::IconAssets>());
        view_->desktop =
            desktop::Desktop::create(std::move(start), window_->window(), std::move(environment));
    }
    ~TickedWindow() { close(); }
    TickedWindow(const TickedWindow&) = delete;
    TickedWindow& operator=(const TickedWindow&) = delete;

    desktop::Desktop& desktop() { return *view_->desktop; }
    // The reads of the lists started so far, and the frames drawn.
    int reads() const { return reads_->load(); }
    int frames() const { return frames_; }

    // The poll interval passes, the window's own poll runs, and the frame it asked for is drawn.
    // Gives whether a frame was drawn.
    bool tick() {
        std::this_thread::sleep_for(kPollInterval);
        window_->executor().advance(kPollInterval);
        return draw_when_asked();
    }

    // Refreshes every show as the refresh command does, until every feed is done and the lists
    // that hold them are in the view.
    void refresh() {
        desktop().library_room().refresh_all_feeds();
        while (desktop().workers().feed_fetches_in_flight() > 0 ||
               desktop().library_room().reload_pending())
            tick();
        draw_when_asked();
    }

    // Until what the last step started (the lists, the artwork passes) is over and the polls
    // have changed nothing for a while.
    void settle() {
        using Clock = std::chrono::steady_clock;
        auto quiet_since = Clock::now();
        while (desktop().library_room().reload_pending() ||
               desktop().workers().artwork_pass_running() ||
               Clock::now() - quiet_since < kSettled) {
            if (tick()) quiet_since = Clock::now();
        }
    }

    // The window closes and the library with it.
    void close() {
        if (view_) view_->desktop.reset();
        window_.reset();
    }

  private:
    bool draw_when_asked() {
        if (!window_->window().needs_render()) return false;
        window_->draw();
        ++frames_;
        return true;
    }

    std::shared_ptr<std::atomic<int>> reads_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<desktop::DesktopView> view_;
    std::unique_ptr<ui::TestWindow> window_;
    int frames_ = 0;
};

}  // namespace quillora::bench
