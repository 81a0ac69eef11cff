#include "quillora/base/files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quillora::base {
namespace {

namespace fs = std::filesystem;

class ReplaceFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quillora-base-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::size_t entries() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }

    fs::path dir_;
};

TEST_F(ReplaceFile, CreatesAndReplacesWithoutLeavingTemporaryFiles) {
    const fs::path target = dir_ / "list.opml";
    ASSERT_TRUE(replace_file(target, "first"));
    EXPECT_EQ(read(target), "first");
    ASSERT_TRUE(replace_file(target, std::string("second\0with nul", 15)));
    EXPECT_EQ(read(target), std::string("second\0with nul", 15));
    ASSERT_TRUE(replace_file(target, ""));
    EXPECT_EQ(read(target), "");
    EXPECT_EQ(entries(), 1u);

    // An ordinary file: readable by others as the user's umask allows, not private to a temp name.
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(ReplaceFile, ReplacesALinkRatherThanWritingThroughIt) {
    const fs::path elsewhere = dir_ / "elsewhere";
    { std::ofstream(elsewhere) << "keep"; }
    const fs::path target = dir_ / "cache.json";
    fs::create_symlink(elsewhere, target);
    ASSERT_TRUE(replace_file(target, "new"));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(read(elsewhere), "keep");
}

TEST_F(ReplaceFile, FailuresLeaveTheTargetAndNoTemporaryFile) {
    auto missing = replace_file(dir_ / "no-such-dir" / "file", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "replace " + (dir_ / "no-such-dir" / "file").string() +
                                               ": No such file or directory");

    // A directory where the file should go cannot be replaced by a file.
    fs::create_directory(dir_ / "taken");
    { std::ofstream(dir_ / "taken" / "inside") << "kept"; }
    auto taken = replace_file(dir_ / "taken", "x");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().to_string().rfind("replace " + (dir_ / "taken").string() + ": ", 0),
              0u);
    EXPECT_EQ(read(dir_ / "taken" / "inside"), "kept");
    EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace quillora::base
