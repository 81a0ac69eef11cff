#include "quillora/base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "quillora/base/testing/helpers.hpp"

namespace quillora::base {
namespace {

namespace fs = std::filesystem;

class ReplaceFile : public ::testing::Test {
  protected:
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::size_t entries() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }

    testing::TempDir temp_;
    const fs::path dir_ = temp_.path();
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
    EXPECT_EQ(missing.error().to_string(), "create temporary file for " +
                                               (dir_ / "no-such-dir" / "file").string() +
                                               ": No such file or directory");

    // A directory where the file should go cannot be replaced by a file.
    fs::create_directory(dir_ / "taken");
    { std::ofstream(dir_ / "taken" / "inside") << "kept"; }
    auto taken = replace_file(dir_ / "taken", "x");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().to_string().rfind("rename ", 0), 0u);
    EXPECT_NE(taken.error().to_string().find(" to " + (dir_ / "taken").string() + ": "),
              std::string::npos);
    EXPECT_EQ(read(dir_ / "taken" / "inside"), "kept");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(ReplaceFile, SecretsAreCreatedPrivateAndAStaleFileLosesItsMode) {
    const fs::path target = dir_ / "db.sync-token";
    { std::ofstream(target) << "old"; }
    fs::permissions(target, fs::perms(0644));
    ASSERT_TRUE(replace_file(target, "secret", 0600));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read(target), "secret");

    // The temporary file has its final mode from the moment it exists.
    auto pending = PendingFile::create(target, 0600);
    ASSERT_TRUE(pending);
    ASSERT_EQ(::stat(pending->path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(is_pending_file_name(pending->path().filename().string()));
}

TEST_F(ReplaceFile, AnAbandonedPendingFileIsRemoved) {
    const fs::path target = dir_ / "variant.png";
    {
        auto pending = PendingFile::create(target);
        ASSERT_TRUE(pending);
        ASSERT_TRUE(pending->write("half"));
        EXPECT_EQ(entries(), 1u);
    }
    EXPECT_EQ(entries(), 0u);
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(ReplaceFile, RacingWritersEachInstallAWholeFile) {
    const fs::path target = dir_ / "libraries.json";
    const std::string a(100000, 'a');
    const std::string b(100000, 'b');
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&, i] {
            for (int round = 0; round < 10; ++round) {
                EXPECT_TRUE(replace_file(target, i % 2 == 0 ? a : b));
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    const std::string content = read(target);
    EXPECT_TRUE(content == a || content == b);
    EXPECT_EQ(entries(), 1u);
}

TEST(PendingFileName, TellsTemporaryNamesFromOthers) {
    EXPECT_TRUE(is_pending_file_name(".libraries.json.0a1b2c3d.tmp"));
    EXPECT_TRUE(is_pending_file_name("..0a1b2c3d.tmp"));
    EXPECT_FALSE(is_pending_file_name("libraries.json.tmp"));
    EXPECT_FALSE(is_pending_file_name(".libraries.json.0A1B2C3D.tmp"));
    EXPECT_FALSE(is_pending_file_name(".x.0a1b2c3.tmp"));
    EXPECT_FALSE(is_pending_file_name(".x.0a1b2c3d.part"));
}

using ReadFile = ReplaceFile;

TEST_F(ReadFile, ReadsUpToItsCapAndRefusesMore) {
    const fs::path path = dir_ / "metadata.json";
    { std::ofstream(path) << std::string(1024, 'x'); }
    auto exact = read_file(path, 1024);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), 1024u);
    auto over = read_file(path, 1023);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), "read " + path.string() + ": larger than 1023 bytes");
    EXPECT_EQ(read_file(path, 512).error().to_string(),
              "read " + path.string() + ": larger than 512 bytes");
    { std::ofstream(path) << std::string(2 * 1024 * 1024 + 1, 'x'); }
    EXPECT_EQ(read_file(path, 2 * 1024 * 1024).error().to_string(),
              "read " + path.string() + ": larger than 2 MiB");
    EXPECT_EQ(read_file(path, 64 * 1024).error().to_string(),
              "read " + path.string() + ": larger than 64 KiB");
}

TEST_F(ReadFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
    const fs::path regular = dir_ / "regular";
    { std::ofstream(regular) << "kept"; }
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path link = dir_ / "link";
    fs::create_symlink(regular, link);
    const fs::path link_to_fifo = dir_ / "link-to-fifo";
    fs::create_symlink(fifo, link_to_fifo);
    const fs::path dangling = dir_ / "dangling";
    fs::create_symlink(dir_ / "nothing", dangling);

    struct Case {
        fs::path path;
        Links links;
        std::string error;  // empty: read
    };
    const std::vector<Case> cases = {
        {link, Links::refuse, "open " + link.string() + ": is a symbolic link, not a regular file"},
        {link, Links::follow, ""},
        {fifo, Links::refuse, "open " + fifo.string() + ": not a regular file"},
        {fifo, Links::follow, "open " + fifo.string() + ": not a regular file"},
        {link_to_fifo, Links::follow, "open " + link_to_fifo.string() + ": not a regular file"},
        {dir_, Links::refuse, "open " + dir_.string() + ": not a regular file"},
        {dangling, Links::refuse,
         "open " + dangling.string() + ": is a symbolic link, not a regular file"},
        {dir_ / "missing", Links::refuse,
         "open " + (dir_ / "missing").string() + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto content = read_file(c.path, 100, c.links);
        if (c.error.empty()) {
            ASSERT_TRUE(content);
            EXPECT_EQ(*content, "kept");
        } else {
            ASSERT_FALSE(content);
            EXPECT_EQ(content.error().to_string(), c.error);
        }
    }

    auto missing = read_file_if_present(dir_ / "missing", 100);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    EXPECT_FALSE(read_file_if_present(dangling, 100));
    EXPECT_FALSE(read_file_if_present(fifo, 100));
    EXPECT_EQ(read_file_if_present(regular, 100)->value_or(""), "kept");
}

using PrivateDirectory = ReplaceFile;

TEST_F(PrivateDirectory, IsCreatedForTheOwnerAloneAndTakenBackWhenLoose) {
    const fs::path charts = dir_ / "cache" / "charts";
    ASSERT_TRUE(ensure_private_directory(charts));
    struct stat info {};
    ASSERT_EQ(::lstat(charts.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    fs::permissions(charts, fs::perms(0777));
    ASSERT_TRUE(ensure_private_directory(charts));
    ASSERT_EQ(::lstat(charts.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(PrivateDirectory, RefusesALinkAFileAndAnotherUsersDirectory) {
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms(0777));
    const fs::path link = dir_ / "link";
    fs::create_directory_symlink(elsewhere, link);
    EXPECT_EQ(ensure_private_directory(link).error().to_string(),
              "check directory " + link.string() + ": not a directory of its own");
    struct stat info {};
    ASSERT_EQ(::stat(elsewhere.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0777u);  // the link's target is left alone

    const fs::path file = dir_ / "file";
    { std::ofstream(file) << "x"; }
    EXPECT_EQ(ensure_private_directory(file).error().to_string(),
              "check directory " + file.string() + ": not a directory of its own");

    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give a directory away";
    const fs::path theirs = dir_ / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 12345, 12345), 0);
    EXPECT_EQ(ensure_private_directory(theirs).error().to_string(),
              "check directory " + theirs.string() + ": owned by another user");
}

}  // namespace
}  // namespace quillora::base
