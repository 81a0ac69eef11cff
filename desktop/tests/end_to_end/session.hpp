#pragma once

// Sessions on the real `quillora` executable as a person uses it: a virtual X display of the
// session's own (Xvfb), a private session bus, the application started in a home of its own with
// the null audio output, real key presses and clicks through xdotool, pictures of its window, and
// reads of the library's SQLite file. Every wait polls with a deadline; nothing sleeps for a fixed
// time in place of a condition.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../session_bus.hpp"

extern char** environ;

namespace quillora::desktop::end_to_end {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The generous deadline of every wait: the sessions run beside the rest of the suite, under
// AddressSanitizer, on small machines.
inline constexpr std::chrono::seconds kPatience{60};

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Polls `done` every 50 ms until it holds or `limit` passes; gives whether it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = kPatience) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The environment of this process with `changes` applied: a value replaces or adds the variable,
// none removes it.
inline std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string name(text.substr(0, text.find('=')));
        if (!changes.contains(name)) variables.emplace_back(text);
    }
    for (const auto& [name, value] : changes) {
        if (value) variables.push_back(name + "=" + *value);
    }
    return variables;
}

// Starts `argv` with `environment`, standard output and error going to the files named (or
// nowhere), and `extra_fd` given to the child as descriptor `child_fd` when it is not -1.
inline pid_t spawn(const std::vector<std::string>& argv, std::vector<std::string> environment,
                   const fs::path& out, const fs::path& err, int extra_fd = -1, int child_fd = -1) {
    std::vector<std::string> args = argv;
    std::vector<char*> arg_pointers;
    for (auto& a : args)
        arg_pointers.push_back(a.data());
    arg_pointers.push_back(nullptr);
    std::vector<char*> env_pointers;
    for (auto& v : environment)
        env_pointers.push_back(v.data());
    env_pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                     out.empty() ? "/dev/null" : out.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO,
                                     err.empty() ? "/dev/null" : err.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, child_fd);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(),
                                     env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << "cannot start " << args[0];
    return spawned == 0 ? pid : -1;
}

// Waits up to `limit` for `pid` to end: its exit status, or 128 + the signal that ended it;
// none when it still runs.
inline std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (ended < 0) return -1;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// Ends `pid` with `signal` and reaps it.
inline void stop_process(pid_t pid, int signal) {
    if (pid <= 0) return;
    ::kill(pid, signal);
    if (!wait_for_exit(pid, 10s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// A command run to its end: its exit status (-1 when it did not end in time) and standard output.
struct Ran {
    int status = -1;
    std::string out;
};

inline Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               const fs::path& scratch, std::chrono::milliseconds limit = 30s) {
    static int serial = 0;
    const fs::path out =
        scratch / ("run-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".out");
    Ran ran;
    const pid_t pid = spawn(argv, environment, out, scratch / "commands.err");
    if (pid < 0) return ran;
    if (const auto status = wait_for_exit(pid, limit)) {
        ran.status = *status;
    } else {
        stop_process(pid, SIGKILL);
    }
    ran.out = read_text(out);
    std::error_code ignored;
    fs::remove(out, ignored);
    return ran;
}

// A virtual X display of its own: Xvfb picks a free display number itself (-displayfd) and
// reports it once it accepts clients, so sessions that run at the same time never share one. A
// display that then takes no client (seen once in a loaded run) is stopped and another started.
// -noreset: the server stays as it is when the application, its last client, is killed.
class XDisplay {
  public:
    explicit XDisplay(const fs::path& scratch) : log_(scratch / "xvfb.log") { open(); }
    ~XDisplay() { stop(); }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // ":N"; empty when Xvfb did not start.
    const std::string& name() const { return name_; }

    // Whether the server still runs, and what it wrote: told when the application cannot reach it.
    std::string state() const {
        siginfo_t info{};
        const bool ended =
            pid_ <= 0 ||
            ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == pid_;
        return "Xvfb on " + name_ + (ended ? " has ended" : " runs") + "; its log:\n" +
               read_text(log_);
    }

    // Stops this server and starts another, which may have another number; gives whether it
    // takes clients.
    bool replace() {
        stop();
        open();
        return !name_.empty();
    }

  private:
    void open() {
        name_.clear();
        for (int attempt = 0; attempt < 3 && name_.empty(); ++attempt) {
            start();
            if (name_.empty() || !takes_clients()) {
                stop();
                name_.clear();
            }
        }
    }

    void start() {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        // The child's copy of the write end: a descriptor number that is neither end here.
        constexpr int kChildFd = 20;
        pid_ = spawn({QUILLORA_XVFB, "-displayfd", std::to_string(kChildFd), "-noreset", "-screen",
                      "0", "1440x900x24", "-nolisten", "tcp"},
                     environment_with({}), "", log_, ready[1], kChildFd);
        ::close(ready[1]);
        std::string text;
        pollfd wait{ready[0], POLLIN, 0};
        const auto deadline = Clock::now() + kPatience;
        while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
            if (::poll(&wait, 1, 200) <= 0) continue;
            char buffer[32];
            const ssize_t got = ::read(ready[0], buffer, sizeof buffer);
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(ready[0]);
        if (const auto end = text.find('\n'); end != std::string::npos && end > 0) {
            name_ = ":" + text.substr(0, end);
        }
    }

    bool takes_clients() const {
        return run({QUILLORA_XDOTOOL, "getdisplaygeometry"},
                   environment_with({{"DISPLAY", name_}, {"XAUTHORITY", std::nullopt}}),
                   log_.parent_path())
                   .status == 0;
    }

    void stop() {
        stop_process(pid_, SIGTERM);
        pid_ = -1;
    }

    fs::path log_;
    pid_t pid_ = -1;
    std::string name_;
};

// Reads of a library's SQLite file, opened read-only for each read (the application may hold
// it open meanwhile).
class LibraryFile {
  public:
    explicit LibraryFile(fs::path path) : path_(std::move(path)) {}

    const fs::path& path() const { return path_; }
    bool exists() const { return fs::exists(path_); }

    // The first column of every row of `sql`, as text ("" for NULL); none when the file cannot
    // be opened or read.
    std::optional<std::vector<std::string>> column(const std::string& sql) const {
        if (!exists()) return std::nullopt;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return std::nullopt;
        }
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* statement = nullptr;
        std::optional<std::vector<std::string>> rows;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
            rows.emplace();
            int step = SQLITE_ROW;
            while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
                const auto* text = sqlite3_column_text(statement, 0);
                rows->emplace_back(text ? reinterpret_cast<const char*>(text) : "");
            }
            if (step != SQLITE_DONE) rows.reset();
        }
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return rows;
    }

    // The number `sql` gives (its first row's first column); -1 when there is none.
    long long number(const std::string& sql) const {
        const auto rows = column(sql);
        if (!rows || rows->empty() || rows->front().empty()) return -1;
        return std::stoll(rows->front());
    }

    // The text `sql` gives; "" when there is none.
    std::string text(const std::string& sql) const {
        const auto rows = column(sql);
        return rows && !rows->empty() ? rows->front() : "";
    }

  private:
    fs::path path_;
};

// Where pictures of the sessions go: QUILLORA_PICTURE_DIR of the environment, else the build's.
inline fs::path picture_dir() {
    const char* chosen = std::getenv("QUILLORA_PICTURE_DIR");
    fs::path dir = chosen && *chosen ? fs::path(chosen) : fs::path(QUILLORA_PICTURE_DIR);
    fs::create_directories(dir);
    return dir;
}

// One run of the application in a home of its own: its HOME and XDG folders under `root`, its
// library at the default place inside them, on `display` and `bus`.
class App {
  public:
    App(XDisplay& display, const testing::SessionBus& bus, fs::path root)
        : display_(display), bus_(bus.address()), root_(std::move(root)) {
        for (const char* folder : {"home", "config", "data", "cache", "state", "runtime"}) {
            fs::create_directories(root_ / folder);
            fs::permissions(root_ / folder, fs::perms::owner_all, fs::perm_options::replace);
        }
    }
    ~App() {
        if (pid_ > 0) stop_process(pid_, SIGKILL);
    }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The library this home opens by default, and its media folder.
    fs::path database() const { return root_ / "data" / "quillora" / "quillora.sqlite"; }
    fs::path media_dir() const { return root_ / "data" / "quillora" / "media"; }
    LibraryFile library() const { return LibraryFile(database()); }
    const fs::path& root() const { return root_; }
    pid_t pid() const { return pid_; }
    unsigned long window() const { return window_; }
    // What the application has written to its standard error, over all its starts.
    std::string log() const { return read_text(root_ / "quillora.err"); }

    // Sets (or, with none, removes) a variable of the application's environment beyond those
    // below, for the starts that follow.
    void set_environment(const std::string& name, std::optional<std::string> value) {
        extra_environment_[name] = std::move(value);
    }

    // The environment of the application and of the programs that drive it.
    std::vector<std::string> environment() const {
        // strict_string_checks is off in the application: with it, AddressSanitizer takes
        // libxkbcommon's strndup of a counted, unterminated buffer (the X keymap) for an overflow.
        std::string asan = "strict_string_checks=0";
        if (const char* outer = std::getenv("ASAN_OPTIONS"); outer && *outer) {
            asan = std::string(outer) + ":" + asan;
        }
        std::map<std::string, std::optional<std::string>> changes = {
            {"DISPLAY", display_.name()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"XAUTHORITY", std::nullopt},
            {"QT_QPA_PLATFORM", "xcb"},
            {"DBUS_SESSION_BUS_ADDRESS", bus_},
            {"HOME", (root_ / "home").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_CACHE_HOME", (root_ / "cache").string()},
            {"XDG_STATE_HOME", (root_ / "state").string()},
            {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
            {"QUILLORA_DB", std::nullopt},
            {"QUILLORA_MEDIA_DIR", std::nullopt},
            {"QUILLORA_THEME_FILE", std::nullopt},
            {"QUILLORA_AUDIO_OUTPUT", "null"},
            {"QUILLORA_OPEN_URL_LOG", (root_ / "opened-urls.log").string()},
            {"ASAN_OPTIONS", asan},
        };
        for (const auto& [name, value] : extra_environment_)
            changes[name] = value;
        return environment_with(changes);
    }

    // Starts the application and waits for its window; fails the test when it ends first or no
    // window shows. An application that could not reach its display (seen once in a loaded run,
    // with Xvfb started and probed moments before) starts once more on a new display.
    void start() {
        const std::size_t logged = log().size();
        bool shown = launch();
        if (!running() && log().find("could not connect to display", logged) != std::string::npos) {
            std::cerr << "The application could not reach its display; " << display_.state()
                      << "Starting it again on a new display.\n";
            shown = display_.replace() && launch();
        }
        ASSERT_TRUE(running()) << "the application ended before its window opened:\n"
                               << log() << display_.state();
        ASSERT_TRUE(shown && window_ != 0) << "no window appeared:\n" << log();
        // Keys go to the window with the input focus; there is no window manager to give it.
        ASSERT_TRUE(eventually([&] { return focus(); })) << "the window never took the focus";
        // The window is mapped before its first frame is drawn: keys pressed before then may
        // reach no view.
        ASSERT_TRUE(eventually([&] { return painted(); })) << "the window was never drawn";
    }

    // Whether the window shows a drawn frame: a picture of it is not one flat colour.
    bool painted() const {
        const fs::path probe = root_ / "probe.png";
        if (run({QUILLORA_GRAB_WINDOW_PATH, std::to_string(window_), probe.string()}, environment(),
                root_)
                .status != 0) {
            return false;
        }
        const QImage image(QString::fromStdString(probe.string()));
        if (image.isNull()) return false;
        const QRgb first = image.pixel(0, 0);
        for (int y = 0; y < image.height(); y += 7) {
            for (int x = 0; x < image.width(); x += 7) {
                if (image.pixel(x, y) != first) return true;
            }
        }
        return false;
    }

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
        if (ended == 0) return true;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return false;
    }

    Ran xdotool(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), QUILLORA_XDOTOOL);
        return run(arguments, environment(), root_);
    }

    bool focus() const {
        return xdotool({"windowfocus", "--sync", std::to_string(window_)}).status == 0;
    }

    // Presses keys (xdotool names: "ctrl+shift+a", "Return", "space") one after the other in the
    // focused window.
    void keys(const std::vector<std::string>& names) const {
        ASSERT_TRUE(focus());
        std::vector<std::string> arguments = {"key", "--clearmodifiers", "--delay", "80"};
        arguments.insert(arguments.end(), names.begin(), names.end());
        ASSERT_EQ(xdotool(arguments).status, 0);
    }
    void key(const std::string& name) const { keys({name}); }

    // Types `text` as key presses.
    void type(const std::string& text) const {
        ASSERT_TRUE(focus());
        ASSERT_EQ(xdotool({"type", "--delay", "25", text}).status, 0);
    }

    // A left click at `x`, `y` of the window.
    void click(int x, int y) const {
        ASSERT_EQ(xdotool({"mousemove", "--window", std::to_string(window_), "--sync",
                           std::to_string(x), std::to_string(y), "click", "1"})
                      .status,
                  0);
    }

    // Saves a picture of the window into the pictures folder as end-to-end-<name>.png.
    fs::path picture(const std::string& name) const {
        const fs::path file = picture_dir() / ("end-to-end-" + name + ".png");
        const Ran grabbed = run({QUILLORA_GRAB_WINDOW_PATH, std::to_string(window_), file.string()},
                                environment(), root_);
        EXPECT_EQ(grabbed.status, 0)
            << "no picture of the window: " << read_text(root_ / "commands.err");
        return file;
    }

    // A picture of the window now; a null image when none could be taken.
    QImage snapshot() const {
        const fs::path file = root_ / "snapshot.png";
        if (run({QUILLORA_GRAB_WINDOW_PATH, std::to_string(window_), file.string()}, environment(),
                root_)
                .status != 0) {
            return QImage();
        }
        return QImage(QString::fromStdString(file.string()));
    }

    // Does `action` and waits until the window shows its outcome: a picture that differs from
    // the one before and is the same at the next look. Clicks need that between them where the
    // first one lays out what the next one hits.
    bool act_and_settle(const std::function<void()>& action, const std::string& name) const {
        const QImage before = snapshot();
        action();
        QImage last;
        return until(
            [&] {
                QImage now = snapshot();
                const bool settled = !now.isNull() && now != before && now == last;
                last = std::move(now);
                return settled;
            },
            name);
    }

    // Waits until two pictures of the window in a row are the same: what was pressed before has
    // been drawn, unless the application has not yet taken it at all.
    bool settle(const std::string& name) const {
        QImage last = snapshot();
        return until(
            [&] {
                QImage now = snapshot();
                const bool settled = !now.isNull() && now == last;
                last = std::move(now);
                return settled;
            },
            name);
    }

    // Polls `done` like `eventually`; when it never holds, saves a picture of the window as
    // `name`-failed for the person who reads the failure.
    bool until(const std::function<bool()>& done, const std::string& name,
               std::chrono::milliseconds limit = kPatience) const {
        if (eventually(done, limit)) return true;
        picture(name + "-failed");
        return false;
    }

    // Quits as a person would (Ctrl+Q) and gives the exit status; none when it did not end.
    std::optional<int> quit() {
        keys({"ctrl+q"});
        return wait_exit(kPatience);
    }

    // Ends the application at once, as a crash or a power cut would.
    void kill_now() {
        ASSERT_GT(pid_, 0);
        ::kill(pid_, SIGKILL);
        const auto status = wait_exit(kPatience);
        ASSERT_EQ(status, 128 + SIGKILL);
    }

    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        if (pid_ <= 0) return exit_status_;
        const auto status = wait_for_exit(pid_, limit);
        if (status) {
            pid_ = -1;
            exit_status_ = *status;
        }
        return status;
    }

  private:
    // Starts the application and waits until its window shows or it ends; gives whether a window
    // showed.
    bool launch() {
        window_ = 0;
        pid_ = spawn({QUILLORA_APP_PATH}, environment(), "", root_ / "quillora.err");
        if (pid_ <= 0) return false;
        const std::string pid_text = std::to_string(pid_);
        return eventually([&] {
                   if (!running()) return true;
                   const Ran found = xdotool(
                       {"search", "--onlyvisible", "--pid", pid_text, "--name", "^Quillora$"});
                   if (found.status != 0) return false;
                   window_ = std::stoul(found.out);
                   return window_ != 0;
               }) &&
               window_ != 0;
    }

    XDisplay& display_;
    std::string bus_;
    fs::path root_;
    pid_t pid_ = -1;
    std::optional<int> exit_status_;
    unsigned long window_ = 0;
    std::map<std::string, std::optional<std::string>> extra_environment_;
};

// The test's own folder for the session: under the test's home, which the test runner keeps
// when the test fails.
inline fs::path session_root() {
    const char* home = std::getenv("HOME");
    fs::path root = fs::path(home ? home : fs::temp_directory_path().c_str()) / "sessions";
    fs::create_directories(root);
    return root;
}

}  // namespace quillora::desktop::end_to_end
