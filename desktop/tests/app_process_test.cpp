// The real executable, started as a user would start it, on a library of the test's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/sqlite/sqlite.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/feed/document.hpp"
#include "scratch_dir.hpp"
#include "session_bus.hpp"

extern char** environ;

namespace quillora::desktop {
namespace {

using namespace std::chrono_literals;

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class AppProcessTest : public testing::ScratchDirTest {
  protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        database_ = dir_ / "library" / "quillora.sqlite";
    }

    void TearDown() override {
        for (const pid_t pid : running_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ScratchDirTest::TearDown();
    }

    // How one process is started: which program with which arguments, and its environment: the
    // test's own with the library of the test, no audio device, the offscreen window system and
    // no session bus, less the variables named in `unset`, then with `variables` set.
    struct Launch {
        std::string program = QUILLORA_APP_PATH;
        std::vector<std::string> arguments{};
        std::vector<std::string> variables{};
        std::vector<std::string> unset{};
        std::filesystem::path stdout_file = "/dev/null";
    };

    // Starts the application with its standard error going to `stderr_file`.
    pid_t launch(const std::filesystem::path& stderr_file) { return launch(stderr_file, {}); }

    pid_t launch(const std::filesystem::path& stderr_file, const Launch& how) {
        std::vector<std::string> variables;
        for (char** entry = environ; *entry; ++entry)
            variables.emplace_back(*entry);
        const auto name_of = [](std::string_view entry) {
            return entry.substr(0, entry.find('='));
        };
        const auto drop = [&](std::string_view name) {
            std::erase_if(variables, [&](const std::string& v) { return name_of(v) == name; });
        };
        const auto set = [&](const std::string& entry) {
            drop(name_of(entry));
            variables.push_back(entry);
        };
        set("QUILLORA_DB=" + database_.string());
        set("QUILLORA_AUDIO_OUTPUT=null");
        set("QT_QPA_PLATFORM=offscreen");
        // Never the session bus of the person running the tests: a test that wants a bus names
        // its own.
        drop("DBUS_SESSION_BUS_ADDRESS");
        for (const std::string& name : how.unset)
            drop(name);
        for (const std::string& entry : how.variables)
            set(entry);
        std::vector<char*> envp;
        for (auto& v : variables)
            envp.push_back(v.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, how.stdout_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string program = how.program;
        std::vector<std::string> arguments = how.arguments;
        std::vector<char*> argv = {program.data()};
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int spawned =
            posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0) << program;
        running_.push_back(pid);
        return pid;
    }

    // Waits until the process holds the lock of the test's library and has created it.
    void wait_for_library(pid_t pid, const std::filesystem::path& stderr_file) {
        const auto owner = std::filesystem::path(database_.string() + ".lock.owner");
        const std::string expected_owner = "quillora-desktop (pid " + std::to_string(pid) + ")\n";
        const auto started = [&] {
            return read_all(owner) == expected_owner && std::filesystem::exists(database_);
        };
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!started() && std::chrono::steady_clock::now() < deadline) {
            ASSERT_FALSE(wait_exit(pid, 0s)) << read_all(stderr_file);
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(read_all(owner), expected_owner);
        EXPECT_TRUE(std::filesystem::exists(database_));
    }

    // Waits for the process to end; none when it still runs after `limit`.
    std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                std::erase(running_, pid);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    std::filesystem::path database_;
    std::vector<pid_t> running_;
};

TEST_F(AppProcessTest, AFirstRunCreatesTheLibraryAndASecondProcessIsRefusedByTheLock) {
    const pid_t first = launch(dir_ / "first.err");
    // The lock is taken before the library is opened and created: wait for both.
    ASSERT_NO_FATAL_FAILURE(wait_for_library(first, dir_ / "first.err"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "library" / "libraries.json"));

    const pid_t second = launch(dir_ / "second.err");
    EXPECT_EQ(wait_exit(second, 60s), 1);
    const std::string refused = read_all(dir_ / "second.err");
    EXPECT_NE(
        refused.find("Error: Library \"" + database_.string() +
                     "\" is already open in quillora-desktop (pid " + std::to_string(first) + ")"),
        std::string::npos)
        << refused;
    // The first goes on with its window open.
    EXPECT_FALSE(wait_exit(first, 1s)) << read_all(dir_ / "first.err");
}

TEST_F(AppProcessTest, ANewerLibraryIsRefusedAndLeftUnlocked) {
    std::filesystem::create_directories(database_.parent_path());
    {
        ASSERT_TRUE(core::Store::open(database_));
        auto raw = core::sqlite::Connection::open(database_.native(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(raw);
        ASSERT_TRUE(raw->execute_batch("PRAGMA user_version = 99;"));
    }
    const pid_t app = launch(dir_ / "app.err");
    EXPECT_EQ(wait_exit(app, 60s), 1);
    const std::string err = read_all(dir_ / "app.err");
    EXPECT_NE(err.find("Error: "), std::string::npos) << err;
    EXPECT_NE(err.find("database version 99 is newer than this application supports"),
              std::string::npos)
        << err;
    auto lock = core::LibraryLock::acquire(database_, "test");
    EXPECT_TRUE(lock) << lock.error().to_string();
}

// Every file and folder under `root`, as paths relative to it.
std::vector<std::string> files_under(const std::filesystem::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        found.push_back(std::filesystem::relative(entry.path(), root).string());
    return found;
}

// The command line, and a start without a graphical session, are answered before anything is
// made: no window, no library, no lock and no file in the person's folders.
TEST_F(AppProcessTest, TheCommandLineAndAMissingDisplayAreAnsweredWithoutMakingAnything) {
    const std::string help_start = "Usage: quillora [--help | --version]\n";
    const std::string try_help = "Try 'quillora --help' for more information.\n";
    const std::string no_session =
        "Quillora needs a graphical session: neither DISPLAY nor WAYLAND_DISPLAY is set.\n";
    const std::string wayland_failure =
        "Quillora could not open a window on the Wayland display WAYLAND_DISPLAY=\"wayland-test\": "
        "Qt's Wayland platform is not installed or could not reach it. Install the qt6-wayland "
        "package, or set DISPLAY to open the window through X11 (XWayland).\n";
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> variables;  // the window system the process is given, if any
        int status;
        std::string out;  // what standard output begins with
        std::string err;  // what standard error begins with
        bool whole;       // both are the whole output
    };
    const std::vector<Case> cases = {
        {{"--help"}, {}, 0, help_start, "", false},
        {{"-h"}, {}, 0, help_start, "", false},
        {{"--version"}, {}, 0, "Quillora 0.2.3\n", "", true},
        {{"--bogus"}, {}, 2, "", "quillora: unknown option '--bogus'\n" + try_help, true},
        // A refused option wins over the ones that would answer.
        {{"--help", "-x"}, {}, 2, "", "quillora: unknown option '-x'\n" + try_help, true},
        {{"feed.xml"}, {}, 2, "", "quillora: unexpected argument 'feed.xml'\n" + try_help, true},
        {{}, {}, 1, "", no_session, true},
        {{}, {"QT_QPA_PLATFORM=xcb"}, 1, "", no_session, true},
        {{}, {"QT_QPA_PLATFORM=wayland;xcb"}, 1, "", no_session, true},
        // Only a Wayland display named, and no Wayland platform of Qt to reach it with (or the
        // platform chosen and the display not there): the line names the display and the ways out.
        {{}, {"WAYLAND_DISPLAY=wayland-test"}, 1, "", wayland_failure, true},
        {{},
         {"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=wayland-test"},
         1,
         "",
         wayland_failure,
         true},
        // A display that is named but cannot be reached ends in Qt, before the library.
        {{},
         {"DISPLAY=:32109"},
         1,
         "",
         "Quillora could not open a window on the graphical session: ",
         false},
    };
    for (const Case& c : cases) {
        std::string label = "quillora";
        for (const auto& part : c.variables)
            label = part + " " + label;
        for (const auto& part : c.arguments)
            label += " " + part;
        SCOPED_TRACE(label);
        const std::filesystem::path home = dir_ / "home";
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home);
        Launch how;
        how.arguments = c.arguments;
        how.stdout_file = dir_ / "out";
        how.variables = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                         "XDG_CACHE_HOME=" + (home / "cache").string(),
                         "XDG_CONFIG_HOME=" + (home / "config").string(),
                         "XDG_STATE_HOME=" + (home / "state").string()};
        how.variables.insert(how.variables.end(), c.variables.begin(), c.variables.end());
        how.unset = {"QUILLORA_DB", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
        const pid_t pid = launch(dir_ / "err", how);
        EXPECT_EQ(wait_exit(pid, 60s), c.status);
        const std::string out = read_all(dir_ / "out");
        const std::string err = read_all(dir_ / "err");
        // An empty expectation is always the whole output.
        const auto matches = [&](const std::string& got, const std::string& expected) {
            return c.whole || expected.empty() ? got == expected : got.starts_with(expected);
        };
        EXPECT_TRUE(matches(out, c.out)) << out;
        EXPECT_TRUE(matches(err, c.err)) << err;
        EXPECT_EQ(files_under(home), std::vector<std::string>{});
    }
    // The help names every option and the variable that asks for verbose logs.
    const pid_t pid =
        launch(dir_ / "err", Launch{.arguments = {"--help"}, .stdout_file = dir_ / "out"});
    EXPECT_EQ(wait_exit(pid, 60s), 0);
    const std::string help = read_all(dir_ / "out");
    for (const char* named : {"--help", "--version", "QUILLORA_DB", "QUILLORA_VERBOSE"})
        EXPECT_NE(help.find(named), std::string::npos) << named;
}

// The processes other than this one's that carry `mark` in their environment: what a process
// started with it left running, and all it started in turn.
std::vector<pid_t> processes_marked(const std::string& mark) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == ::getpid()) continue;
        const std::string environment = read_all(entry.path() / "environ");
        if (environment.find(mark) != std::string::npos) found.push_back(pid);
    }
    return found;
}

// A start where the session has no runtime folder and no session bus, and the audio system finds
// no device (the machine's own output, not the null one), says nothing on standard error: not
// Qt's notes, not PipeWire's, ALSA's or JACK's. With an X display named it starts no bus of its
// own for it (dbus-launch, which would leave a bus daemon running), and nothing it started
// outlives it. Asked for verbose logs, it says what is missing.
TEST_F(AppProcessTest, AStartIsQuietUnlessVerboseLogsAreAskedFor) {
    // A dbus-launch that says it was asked, and leaves a process running as a bus daemon would.
    const std::filesystem::path programs = dir_ / "programs";
    std::filesystem::create_directories(programs);
    const std::filesystem::path launched = dir_ / "dbus-launch.asked";
    std::ofstream(programs / "dbus-launch")
        << "#!/bin/sh\necho \"$@\" >> '" << launched.string() << "'\nsleep 600 &\nexit 1\n";
    std::filesystem::permissions(programs / "dbus-launch", std::filesystem::perms::owner_all);
    const std::string mark =
        "QUILLORA_TEST_RUN=" + dir_.filename().string() + "-" + std::to_string(::getpid());
    const char* path = std::getenv("PATH");
    // Without a runtime folder, Qt and the audio system make their own under the temporary
    // folder: it is one inside this test's, so that they go with it.
    const std::filesystem::path temporary = dir_ / "tmp";
    std::filesystem::create_directories(temporary);
    Launch how;
    how.unset = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "QUILLORA_VERBOSE",
                 "PIPEWIRE_DEBUG", "QUILLORA_AUDIO_OUTPUT"};
    how.variables = {"TMPDIR=" + temporary.string(), "DISPLAY=:32109", mark,
                     "PATH=" + programs.string() + ":" + (path ? path : "/usr/bin:/bin")};
    const pid_t quiet = launch(dir_ / "quiet.err", how);
    ASSERT_NO_FATAL_FAILURE(wait_for_library(quiet, dir_ / "quiet.err"));
    // The window, the player and the media controls come after the library.
    std::this_thread::sleep_for(3s);
    ASSERT_FALSE(wait_exit(quiet, 0s)) << read_all(dir_ / "quiet.err");
    EXPECT_EQ(read_all(dir_ / "quiet.err"), "");
    EXPECT_FALSE(std::filesystem::exists(launched)) << read_all(launched);
    ::kill(quiet, SIGKILL);
    EXPECT_TRUE(wait_exit(quiet, 10s));
    const std::vector<pid_t> left = processes_marked(mark);
    EXPECT_EQ(left, std::vector<pid_t>{});
    for (const pid_t pid : left)
        ::kill(pid, SIGKILL);
    how.variables.pop_back();
    how.variables.pop_back();

    how.variables.push_back("QUILLORA_VERBOSE=1");
    const pid_t verbose = launch(dir_ / "verbose.err", how);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const std::string expected = "Media keys unavailable: no session bus\n";
    while (read_all(dir_ / "verbose.err").find(expected) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        ASSERT_FALSE(wait_exit(verbose, 0s)) << read_all(dir_ / "verbose.err");
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(read_all(dir_ / "verbose.err").find(expected), std::string::npos)
        << read_all(dir_ / "verbose.err");
}

// A start with sync off, on the machine's own audio output (none here, or one that is not
// used), asks nothing of the keyring: on a session bus of the test's own, whose Secret Service
// would be started on the first message to it, no message names org.freedesktop.secrets (not
// even to ask the bus whether it runs), and the service is never started. The bus is heard all
// along (the media controls' name is seen on it), and the start says nothing on standard error.
TEST_F(AppProcessTest, SessionBusAStartWithSyncOffNeverAsksForTheKeyring) {
    const std::filesystem::path services = dir_ / "services";
    std::filesystem::create_directories(services);
    const std::filesystem::path started = dir_ / "secrets.started";
    std::ofstream(services / "org.freedesktop.secrets.service")
        << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sh -c 'echo started >> "
        << started.string() << "'\n";
    testing::SessionBus bus(services);
    ASSERT_FALSE(bus.address().empty());
    std::string monitor_program = QUILLORA_DBUS_DAEMON;
    monitor_program.replace(monitor_program.rfind("dbus-daemon"), 11, "dbus-monitor");
    const pid_t monitor =
        launch(dir_ / "monitor.err", Launch{.program = monitor_program,
                                            .arguments = {"--address", bus.address()},
                                            .stdout_file = dir_ / "bus.log"});
    // The monitor is listening once it has said so on the bus (its own NameAcquired).
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (read_all(dir_ / "bus.log").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(read_all(dir_ / "bus.log").empty()) << read_all(dir_ / "monitor.err");

    Launch how;
    how.unset = {"QUILLORA_AUDIO_OUTPUT", "QUILLORA_VERBOSE"};
    how.variables = {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()};
    const pid_t app = launch(dir_ / "app.err", how);
    ASSERT_NO_FATAL_FAILURE(wait_for_library(app, dir_ / "app.err"));
    const auto heard = [&] {
        return read_all(dir_ / "bus.log").find("org.mpris.MediaPlayer2.quillora") !=
               std::string::npos;
    };
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!heard() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(heard()) << read_all(dir_ / "bus.log");
    // The window's first reads of the sync state come with its first frames.
    std::this_thread::sleep_for(2s);
    ASSERT_FALSE(wait_exit(app, 0s)) << read_all(dir_ / "app.err");
    EXPECT_EQ(read_all(dir_ / "app.err"), "");
    ::kill(app, SIGKILL);
    EXPECT_TRUE(wait_exit(app, 10s));
    ::kill(monitor, SIGTERM);
    (void)wait_exit(monitor, 10s);
    const std::string log = read_all(dir_ / "bus.log");
    EXPECT_EQ(log.find("org.freedesktop.secrets"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(started));
}

// The width and height of a PNG file, from its header; none when it is not one.
std::optional<std::pair<unsigned, unsigned>> png_size(const std::filesystem::path& path) {
    const std::string bytes = read_all(path);
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
    const auto number = [&](std::size_t at) {
        unsigned value = 0;
        for (std::size_t i = at; i < at + 4; ++i)
            value = value << 8 | static_cast<unsigned char>(bytes[i]);
        return value;
    };
    return std::pair{number(16), number(20)};
}

// An install into a folder of its own holds the program, its desktop entry, icon sizes,
// AppStream data and copyright notices, and the installed program opens its library.
TEST_F(AppProcessTest, TheInstalledApplicationStartsAndOpensItsLibrary) {
    const std::filesystem::path root = dir_ / "root";
    const pid_t install =
        launch(dir_ / "install.err",
               Launch{.program = QUILLORA_CMAKE_COMMAND,
                      .arguments = {"--install", QUILLORA_BUILD_DIR, "--prefix", root.string()},
                      .stdout_file = dir_ / "install.out"});
    ASSERT_EQ(wait_exit(install, 300s), 0) << read_all(dir_ / "install.err");

    const std::string id = QUILLORA_APP_ID;
    const std::filesystem::path share = root / "share";
    for (const auto& path : {root / "bin" / "quillora", share / "applications" / (id + ".desktop"),
                             share / "metainfo" / (id + ".metainfo.xml"),
                             share / "icons" / "hicolor" / "scalable" / "apps" / (id + ".svg"),
                             share / "doc" / "quillora" / "copyright"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
    }
    for (const unsigned size : {16u, 24u, 32u, 48u, 64u, 128u, 256u, 512u}) {
        const std::string folder = std::to_string(size) + "x" + std::to_string(size);
        EXPECT_EQ(png_size(share / "icons" / "hicolor" / folder / "apps" / (id + ".png")),
                  std::pair(size, size))
            << folder;
    }
    const std::string entry = read_all(share / "applications" / (id + ".desktop"));
    for (const std::string& line : std::vector<std::string>{"Exec=quillora\n", "Icon=" + id + "\n",
                                                            "StartupWMClass=" + id + "\n"}) {
        EXPECT_NE(entry.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(entry.find("MimeType="), std::string::npos) << "opens no files";
    EXPECT_NE(read_all(share / "metainfo" / (id + ".metainfo.xml"))
                  .find("<launchable type=\"desktop-id\">" + id + ".desktop</launchable>"),
              std::string::npos);

    const pid_t app =
        launch(dir_ / "app.err", Launch{.program = (root / "bin" / "quillora").string()});
    ASSERT_NO_FATAL_FAILURE(wait_for_library(app, dir_ / "app.err"));
    EXPECT_FALSE(wait_exit(app, 1s)) << read_all(dir_ / "app.err");
}

// A list of libraries that cannot be read at all (a directory, a link to nothing) no longer
// ends the start: it is kept aside, and the window opens on the libraries found.
TEST_F(AppProcessTest, ARegistryThatCannotBeReadIsKeptAsideAndTheWindowOpens) {
    const auto registry = database_.parent_path() / "libraries.json";
    for (const bool as_directory : {true, false}) {
        SCOPED_TRACE(as_directory ? "a directory" : "a dangling link");
        std::filesystem::remove_all(database_.parent_path());
        std::filesystem::create_directories(database_.parent_path());
        ASSERT_TRUE(core::Store::open(database_));
        if (as_directory) {
            std::filesystem::create_directory(registry);
        } else {
            std::filesystem::create_symlink(dir_ / "nowhere.json", registry);
        }
        const pid_t app = launch(dir_ / "app.err");
        const auto kept = std::filesystem::path(registry.string() + ".damaged");
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!std::filesystem::is_regular_file(registry) &&
               std::chrono::steady_clock::now() < deadline) {
            ASSERT_FALSE(wait_exit(app, 0s)) << read_all(dir_ / "app.err");
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(kept)));
        EXPECT_FALSE(wait_exit(app, 2s)) << read_all(dir_ / "app.err");
        ::kill(app, SIGKILL);
        wait_exit(app, 60s);
    }
}

// A data folder that cannot be made is named in the start-up error.
TEST_F(AppProcessTest, ADataFolderThatCannotBeMadeIsNamed) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "library") << "a file where the folder should be";
    const pid_t app = launch(dir_ / "app.err");
    EXPECT_EQ(wait_exit(app, 60s), 1);
    const std::string err = read_all(dir_ / "app.err");
    EXPECT_NE(err.find("Error: create directory " + database_.parent_path().string() + ": "),
              std::string::npos)
        << err;
}

// A library file cut to 0 bytes whose log holds the last commit after a checkpoint (so the log
// alone is not the library): the start is refused naming the file and where it was kept, the file
// and its log are kept aside together, untouched, and the list of libraries still loads.
TEST_F(AppProcessTest, ALibraryCutToNothingAfterACheckpointIsKeptAsideUntouched) {
    std::filesystem::create_directories(database_.parent_path());
    {
        auto store = core::Store::open(database_);
        ASSERT_TRUE(store) << store.error().to_string();
        feed::FeedDocument document;
        document.title = "Kept";
        for (int i = 0; i < 40; ++i) {
            feed::FeedEpisode episode;
            episode.publisher_id = std::to_string(i);
            episode.title = "Episode " + std::to_string(i);
            episode.enclosure_url = "https://example.com/" + std::to_string(i) + ".mp3";
            document.episodes.push_back(std::move(episode));
        }
        ASSERT_TRUE(store->upsert_feed("https://example.com/feed", document));
    }
    {
        // A checkpoint, then a commit that writes the first page among others; the connection
        // closes without copying the log back.
        auto db = core::sqlite::Connection::open(database_.native(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(db);
        ASSERT_EQ(sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
                  SQLITE_OK);
        ASSERT_TRUE(
            db->execute_batch("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                              "PRAGMA wal_checkpoint(TRUNCATE); CREATE TABLE added (x); "
                              "INSERT INTO added VALUES (randomblob(20000));"));
    }
    const std::filesystem::path log(database_.string() + "-wal");
    const std::string log_bytes = read_all(log);
    ASSERT_FALSE(log_bytes.empty());
    std::filesystem::resize_file(database_, 0);

    const pid_t app = launch(dir_ / "app.err");
    EXPECT_EQ(wait_exit(app, 60s), 1);
    const std::string aside = database_.string() + ".damaged";
    EXPECT_EQ(read_all(dir_ / "app.err"),
              "Error: open podcast database: the library file " + database_.string() +
                  " was cut to 0 bytes, and its log lacks pages the file held, so neither can be "
                  "read on its own; both were kept as " +
                  aside + " and " + aside + "-wal\n");
    EXPECT_FALSE(std::filesystem::exists(database_));
    EXPECT_FALSE(std::filesystem::exists(log));
    EXPECT_EQ(std::filesystem::file_size(aside), 0u);
    EXPECT_EQ(read_all(aside + "-wal"), log_bytes);

    const auto registry = core::LibraryRegistry::load_at_start(database_);
    ASSERT_TRUE(registry) << registry.error().to_string();
    EXPECT_EQ(registry->current().path, database_);
    EXPECT_FALSE(std::filesystem::exists(database_)) << "loading made no library in its place";
    auto lock = core::LibraryLock::acquire(database_, "test");
    EXPECT_TRUE(lock) << lock.error().to_string();
}

}  // namespace
}  // namespace quillora::desktop
