#pragma once

// A test fixture with a fresh directory of its own under the temporary directory, removed after
// the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quillora::desktop::testing {

class ScratchDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("quillora-desktop-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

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
