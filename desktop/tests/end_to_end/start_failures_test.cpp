// Starts that cannot open the window, as a person who started Quillora from a launcher has them:
// nobody reads standard error there, so each failure is also shown in a dialog with the same
// text, read here over the accessibility bus as a screen reader would and dismissed with its OK
// button. A second start while the window is open brings that window to the front instead.

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "quillora/base/testing/small_disk.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/store/store.hpp"
#include "session.hpp"

namespace quillora::desktop::end_to_end {
namespace {

class EndToEndStartFailures : public ::testing::Test {
  protected:
    void SetUp() override { root_ = session_root(); }
    void TearDown() override { stop_process(launcher_, SIGTERM); }

    void start_accessibility_bus(const App& app) {
        launcher_ = spawn({QUILLORA_ATSPI_BUS_LAUNCHER, "--launch-immediately"}, app.environment(),
                          "", root_ / "at-spi-bus-launcher.log");
        ASSERT_GT(launcher_, 0);
        // The dialog comes within moments of the start: the application finds the accessibility
        // bus only when the launcher already answers for it.
        std::string send = QUILLORA_DBUS_DAEMON;
        send.replace(send.rfind("dbus-daemon"), 11, "dbus-send");
        ASSERT_TRUE(eventually([&] {
            return run({send, "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        "string:org.a11y.Bus"},
                       app.environment(), root_)
                       .out.find("boolean true") != std::string::npos;
        })) << read_text(root_ / "at-spi-bus-launcher.log");
    }

    Ran reader(const App& app, std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {QUILLORA_PYTHON3, QUILLORA_ACCESSIBILITY_SCRIPT});
        return run(arguments, app.environment(), root_, 60s);
    }

    // The names and texts of every element of the application's windows.
    std::vector<std::string> texts(const App& app) const {
        std::vector<std::string> found;
        const Ran ran = reader(app, {"dump"});
        if (ran.status != 0) return found;
        std::istringstream lines(ran.out);
        for (std::string line; std::getline(lines, line);) {
            const auto json = nlohmann::json::parse(line, nullptr, false);
            if (json.is_discarded()) continue;
            found.push_back(json.value("name", ""));
            found.push_back(json.value("text", ""));
        }
        return found;
    }

    fs::path root_;
    pid_t launcher_ = -1;
};

// A library of some pages cut to 0 bytes beside a log that began after a checkpoint: the log
// holds the last commit but not the pages the file held.
void cut_to_nothing_after_a_checkpoint(const fs::path& database) {
    fs::create_directories(database.parent_path());
    ASSERT_TRUE(core::Store::open(database));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                           "PRAGMA wal_checkpoint(TRUNCATE); CREATE TABLE added (x); "
                           "INSERT INTO added VALUES (randomblob(20000));",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ASSERT_GT(fs::file_size(fs::path(database.native() + "-wal")), 0u);
    fs::resize_file(database, 0);
}

// Each failure: what the person sees in the dialog is what standard error says after "Error: ",
// the process ends with status 1 once the dialog is dismissed, and nothing is made (or, for a
// library refused at open, what the case says is left).
TEST_F(EndToEndStartFailures, EveryStartFailureIsShownInADialogReadOverTheAccessibilityBus) {
    struct Case {
        std::string name;
        std::function<void(App&)> prepare;
        std::string says;  // a part of the text
        // What is left once the process has ended; by default the library is as it was.
        std::function<void(App&)> left = nullptr;
    };
    std::optional<core::LibraryLock> held;
    // A folder on a disk that takes no writes, where this process may mount one: as root, in a
    // mount namespace of its own. (Without root it would take a user namespace, in which the
    // display and the buses of the session would run too.)
    const fs::path read_only = root_ / "read-only";
    fs::create_directories(read_only);
    std::string why = "the tests do not run as root";
    std::optional<base::testing::SmallDisk> disk;
    if (::getuid() == 0) {
        if (auto mounted = base::testing::SmallDisk::mount_at(read_only, 64 << 10, &why))
            disk.emplace(std::move(*mounted));
    }
    if (disk && ::mount(nullptr, read_only.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr)) {
        why = std::string("remount it read-only: ") + std::strerror(errno);
        disk.reset();
    }
    std::vector<Case> cases = {
        {"data-folder-is-a-file",
         [](App& app) {
             std::ofstream(app.root() / "not-a-folder") << "a file";
             app.set_environment("XDG_DATA_HOME", (app.root() / "not-a-folder").string());
         },
         "not-a-folder"},
        {"newer-library",
         [](App& app) {
             fs::create_directories(app.database().parent_path());
             ASSERT_TRUE(core::Store::open(app.database()));
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(app.database().c_str(), &db), SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr),
                       SQLITE_OK);
             sqlite3_close(db);
         },
         "database version 99 is newer than this application supports"},
        // The library is open in a process that does not answer on the bus.
        {"library-held-elsewhere",
         [&held](App& app) {
             fs::create_directories(app.database().parent_path());
             auto lock = core::LibraryLock::acquire(app.database(), "quillora-desktop");
             ASSERT_TRUE(lock);
             held.emplace(std::move(*lock));
         },
         "is already open"},
        // Both files are kept aside as they are; the list of libraries still names the library.
        // The next start opens a new, empty library in its place, and its window says where the
        // damaged copy is.
        {"library-cut-to-nothing",
         [](App& app) {
             ASSERT_NO_FATAL_FAILURE(cut_to_nothing_after_a_checkpoint(app.database()));
         },
         "was cut to 0 bytes",
         [this](App& app) {
             const fs::path aside(app.database().native() + ".damaged");
             EXPECT_FALSE(fs::exists(app.database()));
             EXPECT_FALSE(fs::exists(fs::path(app.database().native() + "-wal")));
             EXPECT_EQ(fs::file_size(aside), 0u);
             EXPECT_GT(fs::file_size(fs::path(aside.native() + "-wal")), 0u);
             EXPECT_NE(read_text(app.database().parent_path() / "libraries.json")
                           .find(app.database().filename().string()),
                       std::string::npos);

             // The notice in view shortens long paths in their middle, keeping the file names.
             ASSERT_NO_FATAL_FAILURE(app.start());
             const auto names_the_copy = [](const std::string& text) {
                 return text.starts_with("Library \"Personal\" was not found at ") &&
                        text.find("/quillora.sqlite. Its damaged file was kept as ") !=
                            std::string::npos &&
                        text.find(
                            "/quillora.sqlite.damaged. A new, empty library \"Personal\" "
                            "is started at ") != std::string::npos;
             };
             std::vector<std::string> shown;
             EXPECT_TRUE(eventually([&] {
                 shown = texts(app);
                 return std::any_of(shown.begin(), shown.end(), names_the_copy);
             })) << ::testing::PrintToString(shown);
             (void)app.picture("start-after-library-cut-to-nothing");
             EXPECT_EQ(app.quit(), 0);
             EXPECT_EQ(fs::file_size(aside), 0u);
         }},
    };
    if (disk) {
        cases.push_back(
            {"data-folder-read-only",
             [&read_only](App& app) { app.set_environment("XDG_DATA_HOME", read_only.string()); },
             "Read-only file system"});
    } else {
        std::cerr << "No read-only data folder here (" << why << "): that case is left out.\n";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::SessionBus bus;
        ASSERT_FALSE(bus.address().empty());
        XDisplay display(root_);
        ASSERT_FALSE(display.name().empty()) << read_text(root_ / "xvfb.log");
        App app(display, bus, root_ / c.name);
        app.set_environment("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        ASSERT_NO_FATAL_FAILURE(c.prepare(app));
        ASSERT_NO_FATAL_FAILURE(start_accessibility_bus(app));
        const bool had_library = fs::exists(app.database());

        const pid_t pid =
            spawn({QUILLORA_APP_PATH}, app.environment(), "", app.root() / "quillora.err");
        ASSERT_GT(pid, 0);
        // Standard error says it first; the dialog shows the same text.
        std::string printed;
        ASSERT_TRUE(eventually([&] {
            printed = app.log();
            return printed.find('\n') != std::string::npos;
        })) << app.log();
        ASSERT_TRUE(printed.starts_with("Error: ")) << printed;
        const std::string text = printed.substr(7, printed.find('\n') - 7);
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        std::vector<std::string> shown;
        EXPECT_TRUE(eventually([&] {
            shown = texts(app);
            return std::find(shown.begin(), shown.end(), text) != shown.end();
        })) << "the dialog never showed "
            << text;
        EXPECT_FALSE(wait_for_exit(pid, 0ms)) << "the process ended with its dialog open";
        // A picture of the dialog for the person who looks at the sessions.
        const Ran dialog = app.xdotool(
            {"search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "could not start"});
        EXPECT_EQ(dialog.status, 0) << "no dialog window";
        if (dialog.status == 0) {
            const fs::path picture =
                picture_dir() / ("end-to-end-start-failure-" + c.name + ".png");
            EXPECT_EQ(run({QUILLORA_GRAB_WINDOW_PATH, dialog.out.substr(0, dialog.out.find('\n')),
                           picture.string()},
                          app.environment(), root_)
                          .status,
                      0);
        }
        EXPECT_EQ(reader(app, {"press", "OK", "push button"}).status, 0);
        EXPECT_EQ(wait_for_exit(pid, kPatience), 1);
        if (c.left) {
            c.left(app);
        } else {
            EXPECT_EQ(fs::exists(app.database()), had_library);
        }
        stop_process(launcher_, SIGTERM);
        launcher_ = -1;
        held.reset();
    }
}

// A second start while the window is open ends with status 0 and brings the open window to the
// front (here: gives it the keyboard, which had been taken from it), through the session bus; it
// shows nothing of its own, and the first window goes on.
TEST_F(EndToEndStartFailures, ASecondStartBringsTheOpenWindowToTheFront) {
    testing::SessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    XDisplay display(root_);
    ASSERT_FALSE(display.name().empty()) << read_text(root_ / "xvfb.log");
    App app(display, bus, root_ / "desk");
    ASSERT_NO_FATAL_FAILURE(app.start());
    const std::string window = std::to_string(app.window());
    const auto focused = [&] {
        const std::string out = app.xdotool({"getwindowfocus"}).out;
        return out.substr(0, out.find('\n'));
    };
    ASSERT_EQ(focused(), window);
    // The keyboard goes to the screen's root window. The pointer then moves over the window, so
    // that the application has seen the server's time since: without a window manager, X takes
    // a request for the focus only when it is no older than the last change of the focus.
    const Ran root = app.xdotool({"search", "--maxdepth", "0", ""});
    ASSERT_EQ(root.status, 0);
    ASSERT_EQ(app.xdotool({"windowfocus", root.out.substr(0, root.out.find('\n'))}).status, 0);
    for (const char* at : {"40", "60"})
        ASSERT_EQ(app.xdotool({"mousemove", "--window", window, "--sync", at, at}).status, 0);
    ASSERT_TRUE(eventually([&] { return focused() != window; }));

    const pid_t second =
        spawn({QUILLORA_APP_PATH}, app.environment(), "", app.root() / "second.err");
    ASSERT_GT(second, 0);
    EXPECT_EQ(wait_for_exit(second, kPatience), 0) << read_text(app.root() / "second.err");
    EXPECT_EQ(read_text(app.root() / "second.err"),
              "Quillora is already open: its window is brought to the front.\n");
    EXPECT_TRUE(eventually([&] { return focused() == window; })) << focused();
    EXPECT_TRUE(app.running()) << app.log();
    EXPECT_EQ(app.quit(), 0);
}

}  // namespace
}  // namespace quillora::desktop::end_to_end
