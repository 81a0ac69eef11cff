#pragma once

// The application of the window benchmarks, timing every event it delivers. A delivery that is
// not inside another one is one turn of the UI thread: a timer's task (the window's poll), a
// frame (a delivery during which a widget painted), or anything else (posted calls, input, the
// window system's own events).

#include <QApplication>
#include <QEvent>
#include <chrono>
#include <utility>
#include <vector>

namespace quillora::bench {

class TimedApplication : public QApplication {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Kind { Task, Frame, Other };
    struct Turn {
        Kind kind;
        Clock::duration length;
    };

    TimedApplication(int& argc, char** argv) : QApplication(argc, argv) {}

    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_ > 0) {
            if (event->type() == QEvent::Paint) painted_ = true;
            ++depth_;
            const bool handled = QApplication::notify(receiver, event);
            --depth_;
            return handled;
        }
        painted_ = event->type() == QEvent::Paint;
        const bool timer = event->type() == QEvent::Timer;
        ++depth_;
        const auto start = Clock::now();
        const bool handled = QApplication::notify(receiver, event);
        const auto length = Clock::now() - start;
        --depth_;
        if (recording_) {
            turns_.push_back({painted_ ? Kind::Frame : timer ? Kind::Task : Kind::Other, length});
        }
        return handled;
    }

    void start_recording() {
        turns_.clear();
        recording_ = true;
    }
    std::vector<Turn> stop_recording() {
        recording_ = false;
        return std::move(turns_);
    }

  private:
    int depth_ = 0;
    bool painted_ = false;
    bool recording_ = false;
    std::vector<Turn> turns_;
};

}  // namespace quillora::bench
