// The application's start as a whole process, as a person meets it: the real executable on a
// library of 60,000 episodes (300 shows of 200 with notes of real feeds' length, about 170 MB, see
// desktop_library.hpp), on a virtual X display of its own, timed from its exec until its main
// window is mapped on the display. Target: under 250 ms. Then, as the person sees it, until the
// library's lists are in view: the window's pixels are read until its first painted frame
// (first_frame_ms, after the map) and until they first change after it, which is when the lists
// take the place of the empty panes (lists_after_ms, after that first frame; target: under
// 300 ms). Each run ends the process then; the next one starts on the same library, as a second
// start of the day would. Before it ends, the process is left until it has settled (every
// episode read into the lists: it spends no CPU time for half a second), and its peak resident
// size from the exec until then is read (peak_resident_MB, the largest of the runs; target: under
// 200 MB): a benchmark whose peak is over its target fails, and says so. With
// QUILLORA_BENCH_BASELINE naming another build of the program, each run starts it too, right after
// this one on the same display and library, and its figures are the counters baseline_ms,
// baseline_lists_after_ms and baseline_peak_resident_MB: the two side by side in one run, as a
// before and after.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "desktop_library.hpp"

namespace fs = std::filesystem;
using namespace quillora;
using bench::environment_with;
using bench::spawn;

namespace {

using Clock = std::chrono::steady_clock;

// Why a run cannot go on. It is thrown rather than ending the process there, so that the
// display and the program started for the run are stopped on the way out.
struct GaveUp : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void give_up(const std::string& why) {
    throw GaveUp(why);
}

constexpr double kPeakResidentTargetMB = 200;

// The CPU time the process `pid` has spent so far, user and system, in clock ticks; -1 when it
// cannot be read.
long long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The fields after the command name, which is in parentheses and may hold blanks: utime and
    // stime are the 12th and 13th of them.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i >= 12) ticks += std::stoll(field);
    }
    return ticks;
}

// A "Vm..." line of /proc/<pid>/status in megabytes ("VmHWM": the peak resident size); 0 when
// it cannot be read.
double status_megabytes(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1)) / 1024.0;
    }
    return 0;
}

// Waits until the process `pid` has spent no CPU time for half a second (at most 60 s).
void wait_until_settled(pid_t pid) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    long long last = cpu_ticks(pid);
    auto quiet_since = Clock::now();
    while (Clock::now() < deadline && Clock::now() - quiet_since < std::chrono::milliseconds(500)) {
        ::usleep(50000);
        const long long now = cpu_ticks(pid);
        if (now != last) {
            last = now;
            quiet_since = Clock::now();
        }
    }
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// A process of the benchmark's, stopped when this goes.
struct Child {
    pid_t pid = -1;
    Child() = default;
    explicit Child(pid_t started) : pid(started) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(pid); }
};

// A virtual X display of this benchmark's own, and a connection to it that hears every window
// mapped on it. The server is stopped when the display goes, and, should the benchmark end
// without that (killed, or crashed), ends itself once its last client has gone ("-terminate"):
// the benchmark's own connection is open for as long as the display is used.
class Display {
  public:
    explicit Display(const fs::path& dir) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) give_up("pipe");
        constexpr int kChildFd = 20;
        server_.pid = spawn({QUILLORA_XVFB, "-displayfd", std::to_string(kChildFd), "-noreset",
                             "-terminate", "-screen", "0", "1440x900x24", "-nolisten", "tcp"},
                            environment_with({}, {}), dir / "xvfb.log", ready[1], kChildFd);
        ::close(ready[1]);
        std::string text;
        pollfd wait{ready[0], POLLIN, 0};
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
            if (::poll(&wait, 1, 200) <= 0) continue;
            char buffer[32];
            const ssize_t got = ::read(ready[0], buffer, sizeof buffer);
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(ready[0]);
        if (text.find('\n') == std::string::npos) give_up("Xvfb did not start");
        name_ = ":" + text.substr(0, text.find('\n'));
        owned_connection_.reset(xcb_connect(name_.c_str(), nullptr));
        connection_ = owned_connection_.get();
        if (xcb_connection_has_error(connection_)) give_up("could not reach " + name_);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
        const char* pid_atom = "_NET_WM_PID";
        auto* reply = xcb_intern_atom_reply(
            connection_,
            xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(pid_atom)),
                            pid_atom),
            nullptr);
        if (!reply) give_up("no _NET_WM_PID atom");
        pid_atom_ = reply->atom;
        std::free(reply);
        xcb_flush(connection_);
    }

    const std::string& name() const { return name_; }

    // Waits until a top-level window of the process `pid` is mapped, and gives it; none when
    // none is within `limit` or the process ended first.
    std::optional<xcb_window_t> wait_for_map(pid_t pid, std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        pollfd wait{xcb_get_file_descriptor(connection_), POLLIN, 0};
        while (Clock::now() < deadline) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
                const xcb_window_t window =
                    mapped ? reinterpret_cast<xcb_map_notify_event_t*>(event)->window : 0;
                std::free(event);
                if (mapped && pid_of(window) == pid) return window;
            }
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return std::nullopt;
            ::poll(&wait, 1, 5);
        }
        return std::nullopt;
    }

    // The pixels of `window` as they stand; empty when they cannot be read.
    std::vector<std::uint8_t> pixels(xcb_window_t window) {
        auto* geometry =
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
        if (!geometry) return {};
        const auto width = geometry->width;
        const auto height = geometry->height;
        std::free(geometry);
        auto* image = xcb_get_image_reply(
            connection_,
            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, width, height, ~0u),
            nullptr);
        if (!image) return {};
        const std::uint8_t* data = xcb_get_image_data(image);
        std::vector<std::uint8_t> out(data, data + xcb_get_image_data_length(image));
        std::free(image);
        return out;
    }

  private:
    std::optional<std::uint32_t> pid_of(xcb_window_t window) {
        auto* reply = xcb_get_property_reply(
            connection_,
            xcb_get_property(connection_, 0, window, pid_atom_, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        if (!reply) return std::nullopt;
        std::optional<std::uint32_t> pid;
        if (xcb_get_property_value_length(reply) == 4) {
            pid = *static_cast<std::uint32_t*>(xcb_get_property_value(reply));
        }
        std::free(reply);
        return pid;
    }

    struct Disconnect {
        void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
    };

    // Declared in this order so that the connection closes before the server stops.
    Child server_;
    std::string name_;
    std::unique_ptr<xcb_connection_t, Disconnect> owned_connection_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t pid_atom_ = 0;
};

// The library the runs share, made once in a directory of its own.
const fs::path& library() {
    static const fs::path database = [] {
        const fs::path dir = bench::fresh_library_dir("process-start-");
        bench::fill_start_library(dir / "quillora.sqlite", bench::kLargeShows,
                                  bench::kLargeEpisodesPerShow, bench::kLargeNotesBytes);
        static const fs::path made = dir;
        std::atexit([] { fs::remove_all(made); });
        return dir / "quillora.sqlite";
    }();
    return database;
}

void exec_to_mapped_window(benchmark::State& state) {
    const fs::path& database = library();
    const fs::path dir = database.parent_path();
    Display display(dir);
    const auto environment = environment_with(
        {"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb", "QUILLORA_DB=" + database.string(),
         "QUILLORA_AUDIO_OUTPUT=null", "HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + dir.string(),
         "XDG_DATA_HOME=" + (dir / "data").string(), "XDG_CACHE_HOME=" + (dir / "cache").string()},
        {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "QUILLORA_MEDIA_DIR", "XAUTHORITY"});
    struct Start {
        double to_map = 0;
        double first_frame = 0;
        double lists_after = 0;
        double peak_resident_mb = 0;
    };
    // A frame is painted once its pixels are not all of one value (before its first paint the
    // window is blank); the lists are in view once a painted frame's pixels first change.
    const auto painted = [](const std::vector<std::uint8_t>& frame) {
        return frame.size() >= 4 && std::any_of(frame.begin(), frame.end(),
                                                [&](std::uint8_t b) { return b != frame[0]; });
    };
    const auto start = [&](const std::string& program) {
        Start times;
        const auto started = Clock::now();
        const Child running(spawn({program}, environment, dir / "app.log"));
        const pid_t app = running.pid;
        const auto window = display.wait_for_map(app, std::chrono::seconds(30));
        const auto mapped = Clock::now();
        times.to_map = std::chrono::duration<double>(mapped - started).count();
        if (!window) {
            // The log goes with the library's directory when the benchmark ends: its end is told.
            std::ifstream log(dir / "app.log");
            const std::string text{std::istreambuf_iterator<char>(log), {}};
            give_up("the window of " + program + " was not mapped; its log ends:\n" +
                    text.substr(text.size() > 2000 ? text.size() - 2000 : 0));
        }
        const auto deadline = mapped + std::chrono::seconds(30);
        std::vector<std::uint8_t> first;
        Clock::time_point first_at;
        while (Clock::now() < deadline) {
            auto frame = display.pixels(*window);
            const auto at = Clock::now();
            if (first.empty()) {
                if (painted(frame)) {
                    first = std::move(frame);
                    first_at = at;
                }
            } else if (!frame.empty() && frame != first) {
                times.first_frame = std::chrono::duration<double>(first_at - mapped).count();
                times.lists_after = std::chrono::duration<double>(at - first_at).count();
                break;
            }
            ::usleep(2000);
        }
        wait_until_settled(app);
        times.peak_resident_mb = status_megabytes(app, "VmHWM");
        if (times.lists_after == 0) give_up("the lists never came into view");
        return times;
    };
    const char* baseline = std::getenv("QUILLORA_BENCH_BASELINE");
    Start sums;
    Start baseline_sums;
    double peak_mb = 0;
    double baseline_peak_mb = 0;
    for (auto _ : state) {
        const Start times = start(QUILLORA_APP_PATH);
        state.SetIterationTime(times.to_map);
        sums.first_frame += times.first_frame;
        sums.lists_after += times.lists_after;
        peak_mb = std::max(peak_mb, times.peak_resident_mb);
        if (baseline && *baseline) {
            const Start before = start(baseline);
            baseline_sums.to_map += before.to_map;
            baseline_sums.lists_after += before.lists_after;
            baseline_peak_mb = std::max(baseline_peak_mb, before.peak_resident_mb);
        }
    }
    const auto per_run_ms = [&](double seconds) {
        return seconds * 1000.0 / static_cast<double>(state.iterations());
    };
    state.counters["first_frame_ms"] = per_run_ms(sums.first_frame);
    state.counters["lists_after_ms"] = per_run_ms(sums.lists_after);
    if (baseline && *baseline) {
        state.counters["baseline_ms"] = per_run_ms(baseline_sums.to_map);
        state.counters["baseline_lists_after_ms"] = per_run_ms(baseline_sums.lists_after);
        state.counters["baseline_peak_resident_MB"] = baseline_peak_mb;
    }
    state.counters["peak_resident_MB"] = peak_mb;
    state.counters["library_MB"] = static_cast<double>(fs::file_size(database)) / (1024.0 * 1024.0);
    const bool over = peak_mb >= kPeakResidentTargetMB;
    std::printf(
        "whole-process start: peak resident %.0f MB from the exec until every episode is in, "
        "target under %.0f MB: %s\n",
        peak_mb, kPeakResidentTargetMB, over ? "OVER TARGET" : "met");
    if (over) {
        state.SkipWithError(("peak resident " + std::to_string(static_cast<int>(peak_mb)) +
                             " MB is over the target of 200 MB")
                                .c_str());
    }
}
// A run that cannot go on fails its line, with the display and the program stopped.
void BM_ProcessExecToMappedWindow(benchmark::State& state) {
    try {
        exec_to_mapped_window(state);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        state.SkipWithError(failure.what());
    }
}
BENCHMARK(BM_ProcessExecToMappedWindow)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10)
    ->Repetitions(3)
    ->ReportAggregatesOnly(false);

}  // namespace
