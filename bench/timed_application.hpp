#pragma once

// The application of the window benchmarks, timing every event it delivers. A delivery that is
// not inside another one is one turn of the UI thread: a timer's task (the window's poll), a
// frame (a delivery during which a widget painted), or anything else (posted calls, input, the
// window system's own events).
//
// With QUILLORA_TURN_TRACE=<ms> in the environment, the turns at least that long while recording
// are traced (ui::turn_trace): what each spent its time on, and how much of it was the thread's
// own processor time. `traced_turns` gives them.

#include <QApplication>
#include <QEvent>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "quillora/ui/turn_trace.hpp"

namespace quillora::bench {

class TimedApplication : public QApplication {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Kind { Task, Frame, Other };
    struct Turn {
        Kind kind;
        Clock::duration length;
    };

    TimedApplication(int& argc, char** argv) : QApplication(argc, argv) {
        const char* trace = std::getenv("QUILLORA_TURN_TRACE");
        if (trace == nullptr || *trace == '\0') return;
        const auto threshold =
            std::chrono::microseconds(static_cast<long long>(std::strtod(trace, nullptr) * 1000));
        ui::turn_trace::enable(threshold, [this](const ui::turn_trace::Turn& turn) {
            if (recording_) traced_.push_back(turn);
        });
    }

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
        bool handled = false;
        {
            const ui::turn_trace::Scope traced(timer ? "timer event"
                                               : event->type() == QEvent::UpdateRequest
                                                   ? "update request"
                                               : event->type() == QEvent::MetaCall ? "posted call"
                                                                                   : "other event");
            handled = QApplication::notify(receiver, event);
        }
        const auto length = Clock::now() - start;
        --depth_;
        if (recording_) {
            turns_.push_back({painted_ ? Kind::Frame : timer ? Kind::Task : Kind::Other, length});
        }
        return handled;
    }

    void start_recording() {
        turns_.clear();
        traced_.clear();
        recording_ = true;
    }
    std::vector<Turn> stop_recording() {
        recording_ = false;
        return std::move(turns_);
    }

    // Writes the traced turns of the last recording to standard error, headed by `label`.
    void print_traced_turns(const std::string& label) const {
        for (const ui::turn_trace::Turn& turn : traced_) {
            const std::string text = label + ": " + ui::turn_trace::describe(turn);
            std::fwrite(text.data(), 1, text.size(), stderr);
        }
    }

  private:
    std::vector<ui::turn_trace::Turn> traced_;
    int depth_ = 0;
    bool painted_ = false;
    bool recording_ = false;
    std::vector<Turn> turns_;
};

}  // namespace quillora::bench
