// Every test process runs with HOME and XDG folders of its own (the test main makes them), so
// that what a test, Qt or a library under it writes there never reaches the real home.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(TestEnvironment, GivesEachTestItsOwnHomeAndXdgFolders) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    const fs::path folder = fs::path(home).parent_path();
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    EXPECT_NE(fs::path(home), fs::path(user->pw_dir));

    const std::pair<const char*, const char*> folders[] = {
        {"HOME", "home"},
        {"XDG_CONFIG_HOME", "config"},
        {"XDG_DATA_HOME", "data"},
        {"XDG_CACHE_HOME", "cache"},
        {"XDG_STATE_HOME", "state"},
        {"XDG_RUNTIME_DIR", "runtime"},
    };
    for (const auto& [variable, subfolder] : folders) {
        const char* value = std::getenv(variable);
        ASSERT_NE(value, nullptr) << variable;
        EXPECT_EQ(fs::path(value), folder / subfolder) << variable;
        struct stat status {};
        ASSERT_EQ(::stat(value, &status), 0) << value;
        EXPECT_TRUE(S_ISDIR(status.st_mode)) << value;
        EXPECT_EQ(status.st_mode & 0777, 0700u) << value;
    }
    EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), "offscreen");
    EXPECT_STREQ(std::getenv("QUILLORA_AUDIO_OUTPUT"), "null");
    EXPECT_STREQ(std::getenv("no_proxy"), "127.0.0.1,localhost");
}

}  // namespace
