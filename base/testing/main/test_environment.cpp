#include "test_environment.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace quillora::base::testing {

namespace fs = std::filesystem;

namespace {

// Makes a fresh folder under `root` with one folder per variable and points each variable at
// its folder; fails with errno set.
bool make_folders(const fs::path& root, std::string name, fs::path& folder) {
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
    }
    // Short enough that a socket path inside the folder stays within its limit.
    name.resize(std::min<std::size_t>(name.size(), 48));
    std::error_code error;
    fs::create_directories(root, error);
    if (error) {
        errno = error.value();
        return false;
    }
    std::string pattern = (root / (name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    folder = pattern;
    const struct {
        const char* variable;
        const char* subfolder;
    } folders[] = {
        {"HOME", "home"},
        {"XDG_CONFIG_HOME", "config"},
        {"XDG_DATA_HOME", "data"},
        {"XDG_CACHE_HOME", "cache"},
        {"XDG_STATE_HOME", "state"},
        {"XDG_RUNTIME_DIR", "runtime"},  // only its owner may use it; Qt checks that
    };
    for (const auto& [variable, subfolder] : folders) {
        const fs::path path = folder / subfolder;
        if (::mkdir(path.c_str(), 0700) != 0) return false;
        ::setenv(variable, path.c_str(), 1);
    }
    return true;
}

}  // namespace

TestEnvironment::TestEnvironment(const std::string& name) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QUILLORA_AUDIO_OUTPUT", "null", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    const fs::path root = QUILLORA_TEST_ENV_DIR;
    fs::path folder;
    if (make_folders(root, name, folder)) {
        folder_ = folder;
    } else {
        std::fprintf(stderr, "cannot make the test's home and XDG folders under %s: %s\n",
                     root.c_str(), std::strerror(errno));
    }
}

void TestEnvironment::finish(bool passed) const {
    if (passed) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    } else {
        std::fprintf(stderr, "The test's home and XDG folders are kept in %s\n", folder_.c_str());
    }
}

}  // namespace quillora::base::testing
