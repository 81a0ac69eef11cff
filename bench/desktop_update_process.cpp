// An update in which nothing is new, as a whole process meets it: a fresh process starts the
// window on a library of 300 shows of 200 episodes (fetched once before from the loopback feed
// server, covers cached), as the application starts (the registry, the lock, the store, the check
// of the library file beside the start), with the window's own poll every 200 ms drawing every
// frame it asks for; it settles (the lists read, the library checked, the artwork pass over), then
// refreshes every show while no feed has changed, and settles again. The CPU time of the whole
// process (user and system) from its exec to that second settle is the figure; target: under
// 1 s. Its parts: the start until settled, the update until settled, and within each the threads
// by name (the UI thread is "main"). The feed server runs in a process of its own and answers as
// real hosts do, in two kinds of run: as many do (ETag, Last-Modified, 304 to a request that
// names them), and as many others do (every feed sent whole, with neither); it counts what it
// sent.
//
// BM_FirstFetch measures the first fetch the same way (see there).
//
// Beside the CPU time each run prints what tells a run that did more work from one that met a
// slower core: its system time, page faults, waits and preemptions, the bytes it wrote, its peak
// and final resident size, and a fixed piece of work timed on the same core just before and after
// it (calibration_ms).
//
// Each run is a process of its own on a copy of the same fetched library. With
// QUILLORA_BENCH_BASELINE naming another build of this program, each run of this build is
// followed by one of that build, on a library that build fetched itself: the two side by side in
// one run, as a before and after, with medians of each.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>
#include <vips/vips8>

#include "child_process.hpp"
#include "quillora/base/thread.hpp"
#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/store/library_check.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/status_record.hpp"
#include "served_feeds.hpp"
#include "support.hpp"
#include "thread_times.hpp"
#include "ticked_window.hpp"

namespace fs = std::filesystem;
using namespace quillora;
using namespace quillora::bench;
using Clock = std::chrono::steady_clock;

namespace {

// The run a process of this program is started for: "subscribe", "fetch" or "update", the
// library's directory, and the descriptor its figures go to.
constexpr const char* kRunVariable = "QUILLORA_BENCH_UPDATE_RUN";
constexpr const char* kDirVariable = "QUILLORA_BENCH_UPDATE_DIR";
constexpr const char* kFdVariable = "QUILLORA_BENCH_UPDATE_FD";
// Where the served feeds lie, for the "subscribe" run.
constexpr const char* kOriginVariable = "QUILLORA_BENCH_UPDATE_ORIGIN";
constexpr int kFiguresFd = 20;
constexpr double kUpdateProcessCpuTarget = 1.0;

// Why a run cannot go on. It is thrown rather than ending the process there, so that the window,
// the runs' directories and the feed server are put away on the way out, and the benchmark's line
// fails with the reason while the program ends as it always does.
struct GaveUp : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void give_up(const std::string& why) {
    throw GaveUp(why);
}

// The value of a Result; a failure gives up with its error.
template <typename R>
auto or_give_up(R&& result) {
    if (!result) give_up(result.error().to_string());
    if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
        return std::move(result).value();
    }
}

// Runs one benchmark's body; when it gives up, its line fails with the reason, which goes to the
// error output as well.
template <typename Body>
void failing_line_on_give_up(benchmark::State& state, Body&& body) {
    try {
        body();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        state.SkipWithError(failure.what());
    }
}

// Removes a directory when it goes out of scope, however the scope ends.
struct RemovedAtEnd {
    std::filesystem::path dir;
    ~RemovedAtEnd() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// ---- The process of one run ----

double thread_cpu_seconds() {
    timespec spent{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

// The CPU time of every thread of this process so far, by thread id: the threads still running
// as /proc tells (in clock ticks), the workers that ended as they told when they did.
class ThreadTimes {
  public:
    struct Thread {
        std::string name;
        double cpu = 0;
    };
    using Snapshot = std::map<long, Thread>;

    // A worker's body ends: what its thread spent.
    void ended(std::string name) {
        const long tid = static_cast<long>(::gettid());
        const double cpu = thread_cpu_seconds();
        const std::lock_guard lock(mutex_);
        ended_[tid] = Thread{std::move(name), cpu};
    }

    Snapshot snapshot() {
        Snapshot threads;
        for (auto& [tid, thread] : thread_times()) {
            // The figures are "name value" lines: a blank in a thread's name becomes "_".
            std::string name = tid == static_cast<long>(::getpid()) ? "main" : thread.name;
            std::replace(name.begin(), name.end(), ' ', '_');
            threads[tid] = Thread{std::move(name), thread.seconds};
        }
        // The UI thread to the microsecond.
        threads[static_cast<long>(::getpid())].cpu = thread_cpu_seconds();
        const std::lock_guard lock(mutex_);
        for (const auto& [tid, thread] : ended_)
            threads[tid] = thread;
        return threads;
    }

    // What each name of thread spent between two snapshots.
    static std::map<std::string, double> spent(const Snapshot& before, const Snapshot& after) {
        std::map<std::string, double> by_name;
        for (const auto& [tid, thread] : after) {
            const auto earlier = before.find(tid);
            const double was = earlier != before.end() && earlier->second.name == thread.name
                                   ? earlier->second.cpu
                                   : 0;
            if (thread.cpu - was > 0) by_name[thread.name] += thread.cpu - was;
        }
        return by_name;
    }

  private:
    std::mutex mutex_;
    std::map<long, Thread> ended_;
};

// The main window on the library, started as the application starts it; its workers' threads
// tell `times` what they spent when they end.
class UpdateWindow : public TickedWindow {
  public:
    UpdateWindow(const fs::path& database, std::shared_ptr<ThreadTimes> times)
        : TickedWindow(start_state(database), timed_threads(std::move(times))) {}

  private:
    static desktop::StartState start_state(const fs::path& database) {
        ui::ensure_application();
        auto registry = or_give_up(core::LibraryRegistry::load_at_start(database));
        const fs::path current = registry.current().path;
        auto lock = core::LibraryLock::acquire(current, core::LibraryLock::kDesktopOwner);
        if (!lock) give_up(lock.error().to_string());
        auto store = or_give_up(core::Store::open(current));
        auto check = core::LibraryCheck::start(current);
        return desktop::StartState{desktop::Theme::resolve(desktop::ThemeChoice::QuilloraDark,
                                                           desktop::Appearance::Unknown),
                                   std::move(store),
                                   std::move(*lock),
                                   current,
                                   std::move(registry),
                                   std::move(check)};
    }
    static StartThread timed_threads(std::shared_ptr<ThreadTimes> times) {
        return [times = std::move(times)](std::string name, std::function<void()> body) {
            base::named_thread(name, [times, name, body = std::move(body)] {
                body();
                times->ended(name);
            }).detach();
        };
    }
};

void check_lists(desktop::Desktop& desktop) {
    const auto& lists = desktop.library_lists();
    const std::size_t expected = static_cast<std::size_t>(kServedShows) * kServedEpisodesPerShow;
    if (lists.subscriptions().size() != static_cast<std::size_t>(kServedShows) ||
        lists.episodes().size() != expected) {
        give_up("the view lists " + std::to_string(lists.subscriptions().size()) + " shows and " +
                std::to_string(lists.episodes().size()) + " episodes");
    }
    if (desktop.status_lines().error_line())
        give_up("error line: " + *desktop.status_lines().error_line());
}

// The bytes this process has handed to write() so far (the library's log, its checkpoints into
// the file, the covers), from /proc; 0 where it cannot be read.
double written_megabytes() {
    std::ifstream io("/proc/self/io");
    std::string name;
    for (double value = 0; io >> name >> value;) {
        if (name == "wchar:") return value / (1024.0 * 1024.0);
    }
    return 0;
}

// The thread's CPU time for a fixed piece of work much like the program's own (hashing short
// texts, sorting, reading memory well past the caches), in milliseconds: how fast the core ran
// about a run, taken just before and after it. A run whose figures grew with the machine's load
// while this stayed put did more work; one where this grew with them met a slower core.
double calibration_ms() {
    const double started = thread_cpu_seconds();
    std::uint64_t seed = 0x9e3779b97f4a7c15u;
    const auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    std::unordered_map<std::string, std::uint64_t> words;
    for (int i = 0; i < 200'000; ++i)
        words[std::to_string(next() % 100'000) + "-episode"] += static_cast<std::uint64_t>(i);
    std::vector<std::uint64_t> values(2'000'000);
    for (auto& value : values)
        value = next();
    std::sort(values.begin(), values.end());
    std::uint64_t sum = words.size();
    for (std::size_t i = 0; i < values.size(); i += 7)
        sum += values[(values[i] >> 11) % values.size()];
    benchmark::DoNotOptimize(sum);
    return (thread_cpu_seconds() - started) * 1000.0;
}

// This process's resident size now, from /proc; 0 where it cannot be read.
double resident_megabytes() {
    std::ifstream statm("/proc/self/statm");
    double size = 0;
    double resident = 0;
    if (!(statm >> size >> resident)) return 0;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// One run: start, settle, refresh every show, settle; the figures go out as "name value" lines.
// The "fetch" run refreshes a library that has never fetched a show; the "update" run one that
// has fetched them all.
void run_process(const fs::path& dir, int figures_fd) {
    auto times = std::make_shared<ThreadTimes>();
    const auto wall_start = Clock::now();
    const ThreadTimes::Snapshot at_exec;
    std::string figures;
    const auto put = [&](const std::string& name, double value) {
        figures += name + " " + std::to_string(value) + "\n";
    };
    // What each name of thread spent in the phase; "ended" is what threads that ended outside
    // the window's workers (the check of the library file, the libraries' own) spent.
    const auto put_parts = [&](const std::string& phase, const ThreadTimes::Snapshot& before,
                               const ThreadTimes::Snapshot& after, double phase_cpu) {
        double named = 0;
        for (const auto& [name, cpu] : ThreadTimes::spent(before, after)) {
            put(phase + "." + name, cpu);
            named += cpu;
        }
        put(phase + ".ended", std::max(0.0, phase_cpu - named));
    };
    {
        UpdateWindow window(dir / "quillora.sqlite", times);
        window.settle();
        const double settled_cpu = process_cpu_seconds();
        const auto settled = times->snapshot();
        const double settled_written = written_megabytes();
        put("start_cpu_s", settled_cpu);
        put("start_wall_s", std::chrono::duration<double>(Clock::now() - wall_start).count());
        put("start_reads", window.reads());
        put("start_frames", window.frames());
        put_parts("start", at_exec, settled, settled_cpu);

        // The phase is named for what the run refreshes: the first fetch, or an update.
        const std::string phase =
            std::string_view(std::getenv(kRunVariable)) == "fetch" ? "fetch" : "update";
        const int reads = window.reads();
        const int frames = window.frames();
        const auto update_start = Clock::now();
        window.refresh();
        window.settle();
        check_lists(window.desktop());
        const double updated_cpu = process_cpu_seconds();
        const auto updated = times->snapshot();
        put(phase + "_cpu_s", updated_cpu - settled_cpu);
        put(phase + "_wall_s", std::chrono::duration<double>(Clock::now() - update_start).count());
        put(phase + "_reads", window.reads() - reads);
        put(phase + "_frames", window.frames() - frames);
        put(phase + "_written_MB", written_megabytes() - settled_written);
        put_parts(phase, settled, updated, updated_cpu - settled_cpu);
        put("total_cpu_s", updated_cpu);
        // Page faults (minor: a page mapped without reading the disk) and context switches
        // (voluntary: a wait; involuntary: the core taken by another thread or process) from the
        // exec on.
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const auto seconds = [](const timeval& spent) {
            return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_usec) / 1e6;
        };
        put("total_system_s", seconds(usage.ru_stime));
        put("minor_faults_k", static_cast<double>(usage.ru_minflt) / 1000.0);
        put("major_faults", static_cast<double>(usage.ru_majflt));
        put("peak_resident_MB", static_cast<double>(usage.ru_maxrss) / 1024.0);
        put("resident_MB", resident_megabytes());
        put("waits_k", static_cast<double>(usage.ru_nvcsw) / 1000.0);
        put("preempted_k", static_cast<double>(usage.ru_nivcsw) / 1000.0);
    }
    // The library's size once the window has closed it: what the bytes written compare with.
    std::error_code unknown;
    const auto library_bytes = fs::file_size(dir / "quillora.sqlite", unknown);
    if (!unknown) put("library_MB", static_cast<double>(library_bytes) / (1024.0 * 1024.0));
    if (::write(figures_fd, figures.data(), figures.size()) != static_cast<ssize_t>(figures.size()))
        give_up("could not hand over the figures");
    ::close(figures_fd);
}

// The "subscribe" run: subscribes the library in `dir` to every served show (their feeds lie
// under `origin`), so that each build's library is made by that build, in its own schema.
void subscribe_process(const fs::path& dir, const std::string& origin, int figures_fd) {
    {
        auto store = or_give_up(core::Store::open(dir / "quillora.sqlite"));
        for (int show = 0; show < kServedShows; ++show) {
            or_give_up(store.subscribe(origin + "/feeds/" + std::to_string(show) + ".xml",
                                       "Show " + std::to_string(show)));
        }
    }
    const std::string figures = "subscribed 1\n";
    if (::write(figures_fd, figures.data(), figures.size()) != static_cast<ssize_t>(figures.size()))
        give_up("could not hand over the figures");
    ::close(figures_fd);
}

// A run that gives up hands over no figures, which the benchmark that started it reports.
void BM_UpdateProcessRun(benchmark::State& state) {
    for (auto _ : state) {
        failing_line_on_give_up(state, [] {
            if (std::string_view(std::getenv(kRunVariable)) == "subscribe") {
                subscribe_process(std::getenv(kDirVariable), std::getenv(kOriginVariable),
                                  std::atoi(std::getenv(kFdVariable)));
            } else {
                run_process(std::getenv(kDirVariable), std::atoi(std::getenv(kFdVariable)));
            }
        });
    }
}

// ---- The benchmark that starts the runs ----

// The feeds name the server's own images: a cover for every show, served; the episodes' images
// answer 404.
std::vector<std::string> feeds_with_images(const std::string& origin) {
    std::vector<std::string> feeds;
    for (int show = 0; show < kServedShows; ++show)
        feeds.push_back(served_feed_text(show, origin + "/images"));
    return feeds;
}

// A 1,400 pixel square cover, as podcast directories ask of shows.
std::string cover_jpeg() {
    // This runs in the feed server's own process, which ends alone: the benchmark then finds no
    // server and gives up.
    if (VIPS_INIT("bench") != 0) {
        std::fprintf(stderr, "libvips did not start\n");
        ::_exit(1);
    }
    const vips::VImage cover =
        vips::VImage::xyz(1400, 1400)[0].bandjoin({128, 64}).cast(VIPS_FORMAT_UCHAR);
    void* bytes = nullptr;
    std::size_t size = 0;
    cover.write_to_buffer(".jpg", &bytes, &size);
    std::string jpeg(static_cast<const char*>(bytes), size);
    g_free(bytes);
    return jpeg;
}

using Figures = std::map<std::string, double>;

// How a child process ended, in words.
std::string ended_how(int status) {
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

// The last lines of a run's log, where a run that gave up says why.
std::string log_end(const fs::path& log) {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(std::move(line));
        if (lines.size() > 20) lines.erase(lines.begin());
    }
    std::string end;
    for (const std::string& line : lines)
        end += line + "\n";
    return end;
}

// Runs `program` for `mode` on the library in `dir` and gives its figures.
Figures run(const std::string& program, const std::string& mode, const fs::path& dir,
            const std::string& origin = {}) {
    // The core's speed just before and just after the run, on the same core as the run when the
    // benchmark is pinned to one.
    const double calibrated_before = mode == "subscribe" ? 0 : calibration_ms();
    int figures[2];
    if (::pipe2(figures, O_CLOEXEC) != 0) give_up("pipe");
    const fs::path log = dir / "run.log";
    const pid_t pid =
        spawn({program},
              environment_with({std::string(kRunVariable) + "=" + mode,
                                std::string(kDirVariable) + "=" + dir.string(),
                                std::string(kFdVariable) + "=" + std::to_string(kFiguresFd),
                                std::string(kOriginVariable) + "=" + origin,
                                "QUILLORA_DB=" + (dir / "quillora.sqlite").string(),
                                "HOME=" + dir.string(), "XDG_DATA_HOME=" + (dir / "data").string(),
                                "XDG_CACHE_HOME=" + (dir / "cache").string(),
                                "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                "QUILLORA_MEDIA_DIR=" + (dir / "media").string(),
                                "QT_QPA_PLATFORM=offscreen", "QUILLORA_AUDIO_OUTPUT=null"},
                               {"DBUS_SESSION_BUS_ADDRESS"}),
              log, figures[1], kFiguresFd);
    ::close(figures[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(figures[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(figures[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
        give_up("the " + mode + " run of " + program + " failed (" + ended_how(status) +
                "); its log ends:\n" + log_end(log));
    }
    Figures out;
    std::istringstream lines(text);
    std::string name;
    double value = 0;
    while (lines >> name >> value)
        out[name] = value;
    if (mode != "subscribe") out["calibration_ms"] = (calibrated_before + calibration_ms()) / 2;
    return out;
}

// The origin of the served feeds: what comes before "/feeds/" in their addresses.
std::string feed_origin(const FeedServerProcess& server) {
    const std::string url = server.url(0);
    return url.substr(0, url.find("/feeds/"));
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A build of this program, its fetched library and the figures of its runs.
struct Build {
    std::string label;
    std::string program;
    fs::path fetched;
    std::vector<Figures> runs;
};

// Prints one run's figures on a line of their own, as it ends.
void print_run(const Build& build, int number, const Figures& figures) {
    std::printf("%-8s run %d:", build.label.c_str(), number);
    for (const auto& [name, value] : figures)
        std::printf(" %s=%.3g", name.c_str(), value);
    std::printf("\n");
    std::fflush(stdout);
}

// Each build's medians over its runs: printed, and kept as the benchmark's counters (a baseline's
// with a prefix), all but the parts of the threads by name, which only the printed lines carry.
void report_medians(benchmark::State& state, const std::vector<Build>& builds) {
    for (const Build& build : builds) {
        std::map<std::string, std::vector<double>> values;
        for (const Figures& figures : build.runs) {
            for (const auto& [name, value] : figures)
                values[name].push_back(value);
        }
        const std::string prefix = build.label == "this" ? "" : "baseline_";
        for (const auto& [name, list] : values) {
            if (name.find('.') != std::string::npos) continue;
            state.counters[prefix + name] = median(list);
        }
        std::printf("%s medians of %zu runs:", build.label.c_str(), build.runs.size());
        for (const auto& [name, list] : values)
            std::printf(" %s=%.3g", name.c_str(), median(list));
        std::printf("\n");
    }
}

// The median whole-process CPU of this build's runs.
double median_total_cpu(const Build& build) {
    std::vector<double> totals;
    for (const Figures& figures : build.runs)
        totals.push_back(figures.at("total_cpu_s"));
    return median(totals);
}

// state.range(0): 1 for a server that gives validators and answers 304, 0 for one that sends
// every feed whole.
void update_with_nothing_new(benchmark::State& state) {
    // Before any thread starts: the server is a child of this process.
    const FeedServerProcess server(feeds_with_images, cover_jpeg,
                                   state.range(0) ? FeedServerProcess::Validators::Given
                                                  : FeedServerProcess::Validators::None);
    const fs::path root =
        fs::temp_directory_path() / ("quillora-bench-update-process-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const RemovedAtEnd removed{root};
    std::vector<Build> builds{{"this", fs::read_symlink("/proc/self/exe").string(), {}, {}}};
    if (const char* baseline = std::getenv("QUILLORA_BENCH_BASELINE"); baseline && *baseline)
        builds.push_back({"baseline", baseline, {}, {}});
    // Each build's runs take place in one directory, where its library was fetched: the cached
    // covers stay where the library says they are.
    const auto run_dir = [&](const Build& build) { return root / ("run-" + build.label); };
    for (Build& build : builds) {
        build.fetched = root / ("fetched-" + build.label);
        const fs::path dir = run_dir(build);
        fs::create_directories(dir);
        run(build.program, "subscribe", dir, feed_origin(server));
        run(build.program, "fetch", dir);
        fs::remove(dir / "run.log");
        fs::rename(dir, build.fetched);
    }
    int number = 0;
    for (auto _ : state) {
        for (Build& build : builds) {
            const fs::path dir = run_dir(build);
            fs::copy(build.fetched, dir, fs::copy_options::recursive);
            const auto& answers = server.answers();
            const std::uint64_t feeds = answers.feeds.load();
            const std::uint64_t not_modified = answers.not_modified.load();
            const std::uint64_t bytes = answers.feed_bytes.load();
            Figures figures = run(build.program, "update", dir);
            figures["served_200"] = static_cast<double>(answers.feeds.load() - feeds);
            figures["served_304"] = static_cast<double>(answers.not_modified.load() - not_modified);
            figures["served_MB"] =
                static_cast<double>(answers.feed_bytes.load() - bytes) / (1024.0 * 1024.0);
            print_run(build, number, figures);
            build.runs.push_back(std::move(figures));
            fs::remove_all(dir);
        }
        ++number;
    }
    report_medians(state, builds);
    const double total = median_total_cpu(builds.front());
    std::printf(
        "target (%s): whole process (start-up settle and update) CPU < %.0f s: %.3g s, %s\n",
        state.range(0) ? "304 to validators" : "every feed sent whole", kUpdateProcessCpuTarget,
        total, total < kUpdateProcessCpuTarget ? "met" : "OVER TARGET");
}

void BM_UpdateWithNothingNew(benchmark::State& state) {
    failing_line_on_give_up(state, [&] { update_with_nothing_new(state); });
}

// The first fetch as a whole process meets it: a fresh process starts the window on a library
// subscribed to the 300 served shows that has never fetched one, settles, refreshes every show
// and settles again (the "fetch" run). The feeds name the server's images, which all answer 404
// here: the figure is the feeds' own cost, without the decoding of covers. It is the CPU time of
// the whole process from its exec to that second settle; target: at most a quarter of gPodder's
// 18.7 s on the same feeds, 4.7 s. Each build makes its own library (the "subscribe" run), and
// with a baseline build each run of this build is followed by one of that one.
constexpr double kFirstFetchProcessCpuTarget = 4.7;

void first_fetch(benchmark::State& state) {
    const FeedServerProcess server(feeds_with_images, nullptr);
    const fs::path root =
        fs::temp_directory_path() / ("quillora-bench-first-fetch-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const RemovedAtEnd removed{root};
    std::vector<Build> builds{{"this", fs::read_symlink("/proc/self/exe").string(), {}, {}}};
    if (const char* baseline = std::getenv("QUILLORA_BENCH_BASELINE"); baseline && *baseline)
        builds.push_back({"baseline", baseline, {}, {}});
    int number = 0;
    for (auto _ : state) {
        for (Build& build : builds) {
            const fs::path dir = root / ("run-" + build.label);
            fs::create_directories(dir);
            run(build.program, "subscribe", dir, feed_origin(server));
            Figures figures = run(build.program, "fetch", dir);
            print_run(build, number, figures);
            build.runs.push_back(std::move(figures));
            fs::remove_all(dir);
        }
        ++number;
    }
    report_medians(state, builds);
    const double total = median_total_cpu(builds.front());
    std::printf(
        "target: first fetch, whole process (start-up settle and fetch) CPU <= %.1f s: "
        "%.3g s, %s\n",
        kFirstFetchProcessCpuTarget, total,
        total <= kFirstFetchProcessCpuTarget ? "met" : "OVER TARGET");
}

void BM_FirstFetch(benchmark::State& state) {
    failing_line_on_give_up(state, [&] { first_fetch(state); });
}

// A process started for one run registers that run alone.
const bool kRegistered = [] {
    if (std::getenv(kRunVariable)) {
        benchmark::RegisterBenchmark("BM_UpdateProcessRun", BM_UpdateProcessRun)->Iterations(1);
    } else {
        benchmark::RegisterBenchmark("BM_UpdateWithNothingNew", BM_UpdateWithNothingNew)
            ->ArgName("validators")
            ->Arg(1)
            ->Arg(0)
            ->Unit(benchmark::kSecond)
            ->Iterations(5);
        benchmark::RegisterBenchmark("BM_FirstFetch", BM_FirstFetch)
            ->Unit(benchmark::kSecond)
            ->Iterations(3);
    }
    return true;
}();

}  // namespace
