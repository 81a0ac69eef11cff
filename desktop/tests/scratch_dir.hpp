#pragma once

// A test fixture with a fresh directory of its own under the temporary directory, removed after
// the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace quillora::desktop::testing {

class ScratchDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A parameterised test's name ends in "/N": the folder takes "-N", so that it is one
        // folder, removed whole, rather than a folder left behind around the one removed.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        dir_ = std::filesystem::temp_directory_path() /
               ("quillora-desktop-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    // Workers a test started run detached and may still be finishing in the directory (a chart
    // answer being cached, say): the removal is tried again until they are done.
    void TearDown() override {
        std::error_code error;
        for (int attempt = 0; attempt < 100; ++attempt) {
            error.clear();
            std::filesystem::remove_all(dir_, error);
            if (!error) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "remove " << dir_ << ": " << error.message();
    }

    // Writes `content` to `path` (relative paths are inside the directory), creating its parents.
    std::filesystem::path write(const std::filesystem::path& path, const std::string& content) {
        const std::filesystem::path full = dir_ / path;
        std::filesystem::create_directories(full.parent_path());
        std::ofstream(full, std::ios::binary) << content;
        return full;
    }

    std::filesystem::path dir_;
};

}  // namespace quillora::desktop::testing
