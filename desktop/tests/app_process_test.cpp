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

#include "quillora/core/lock.hpp"
#include "quillora/core/sqlite/sqlite.hpp"
#include "quillora/core/store/store.hpp"
#include "scratch_dir.hpp"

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

    // Starts the application with its standard error going to `stderr_file`.
    pid_t launch(const std::filesystem::path& stderr_file) {
        std::vector<std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view text(*entry);
            if (text.starts_with("QUILLORA_DB=") || text.starts_with("QUILLORA_AUDIO_OUTPUT=")) {
                continue;
            }
            variables.emplace_back(text);
        }
        variables.push_back("QUILLORA_DB=" + database_.string());
        variables.push_back("QUILLORA_AUDIO_OUTPUT=null");
        variables.push_back("QT_QPA_PLATFORM=offscreen");
        std::vector<char*> envp;
        for (auto& v : variables)
            envp.push_back(v.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        std::string program = QUILLORA_APP_PATH;
        char* argv[] = {program.data(), nullptr};
        pid_t pid = 0;
        const int spawned =
            posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        running_.push_back(pid);
        return pid;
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
    const auto owner = std::filesystem::path(database_.string() + ".lock.owner");
    const std::string expected_owner = "quillora-desktop (pid " + std::to_string(first) + ")\n";
    // The lock is taken before the library is opened and created: wait for both.
    const auto started = [&] {
        return read_all(owner) == expected_owner && std::filesystem::exists(database_);
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!started() && std::chrono::steady_clock::now() < deadline) {
        ASSERT_FALSE(wait_exit(first, 0s)) << read_all(dir_ / "first.err");
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(read_all(owner), expected_owner);
    EXPECT_TRUE(std::filesystem::exists(database_));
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

}  // namespace
}  // namespace quillora::desktop
