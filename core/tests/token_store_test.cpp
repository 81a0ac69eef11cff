/*
 * Checks how a sync token is kept in a file beside the database, from the choice of the path
 * through set, get and remove. The tests that use FileTokenStore name a database path inside a
 * TempDir and never create the database, since only its path matters. They reach the token file
 * through token_path_beside, so they can inspect, plant or replace it behind the store's back.
 * Where success is expected, must unwraps the result; the failure cases keep the Status and look
 * at its contexts.
 */
#include "quillora/core/sync_client/token_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support.hpp"

namespace quillora::core::sync_client {
namespace {

namespace fs = std::filesystem;
using base::Status;
using testing::must;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(TokenStore, TheTokenFileLiesBesideTheDatabase) {
    // The suffix goes after the whole file name, extension included. A path that ends in ".." or
    // is empty has no name to build on, so the file is called quillora.sync-token. The byte FF is
    // not valid UTF-8 and turns into EF BF BD, the encoding of U+FFFD.
    const std::pair<fs::path, fs::path> cases[] = {
        {"/data/quillora.sqlite", "/data/quillora.sqlite.sync-token"},
        {"/data/libraries/x.sqlite", "/data/libraries/x.sqlite.sync-token"},
        {"lib.sqlite", "lib.sqlite.sync-token"},
        {"/data/..", "/data/../quillora.sync-token"},
        {"", "quillora.sync-token"},
        {"/data/bad\xFF.sqlite", "/data/bad\xEF\xBF\xBD.sqlite.sync-token"},
    };
    for (const auto& [database, token_file] : cases)
        EXPECT_EQ(token_path_beside(database), token_file) << database;
}

TEST(TokenStore, SetStoresTheTokenForItsOwnerOnlyAndReplacesAnEarlierOne) {
    TempDir dir;
    // Nothing here creates "deeper", so has_token has to cope with a missing directory and the
    // first set has to make it.
    const fs::path database = dir / "deeper" / "library.sqlite";
    FileTokenStore tokens;
    EXPECT_FALSE(tokens.has_token(database));

    must(tokens.set(database, "first"));
    must(tokens.set(database, " second token "));
    const fs::path file = token_path_beside(database);
    // The file keeps the spaces as given; they are trimmed only when get reads them back.
    EXPECT_EQ(read_text(file), " second token ");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode, leaving just the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Nothing is left beside the token file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "deeper"), fs::directory_iterator()), 1);
    EXPECT_EQ(must(tokens.get(database)), "second token");
    EXPECT_TRUE(tokens.has_token(database));
}

TEST(TokenStore, SetRemovesAStaleTemporaryWithoutFollowingIt) {
    TempDir dir;
    const fs::path database = dir / "library.sqlite";
    const fs::path elsewhere = dir / "elsewhere";
    write_text(elsewhere, "keep");
    fs::path stale = token_path_beside(database);
    stale += ".tmp";
    // A set that opened this name for writing without removing it first would write through the
    // link and destroy "keep".
    fs::create_symlink(elsewhere, stale);
    FileTokenStore tokens;
    must(tokens.set(database, "token"));
    // symlink_status asks about the link itself, while a plain exists would report on its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
    EXPECT_EQ(read_text(elsewhere), "keep");
    EXPECT_EQ(must(tokens.get(database)), "token");
}

TEST(TokenStore, GetTrimsTheFileAndFindsNoTokenInsteadOfFailing) {
    TempDir dir;
    const fs::path database = dir / "library.sqlite";
    const fs::path file = token_path_beside(database);
    FileTokenStore tokens;
    // must passes here, so a missing file is a success that holds no token, not an error.
    EXPECT_EQ(must(tokens.get(database)), std::nullopt);  // missing

    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"abc\n", "abc"},   {"\t abc \r\n", "abc"},   {" \n\t", std::nullopt},
        {"", std::nullopt}, {"ab\xFF", std::nullopt},  // not text
    };
    for (const auto& [content, token] : cases) {
        // The same store reads each new content, so a token remembered from an earlier case would
        // show up as a wrong answer.
        write_text(file, content);
        EXPECT_EQ(must(tokens.get(database)), token) << content;
    }

    fs::remove(file);
    fs::create_directory(file);  // unreadable as a file
    EXPECT_EQ(must(tokens.get(database)), std::nullopt);
}

TEST(TokenStore, RemoveDeletesTheFileAndAcceptsAMissingOne) {
    TempDir dir;
    const fs::path database = dir / "library.sqlite";
    FileTokenStore tokens;
    must(tokens.remove(database));

    must(tokens.set(database, "token"));
    must(tokens.remove(database));
    EXPECT_FALSE(fs::exists(token_path_beside(database)));
    EXPECT_FALSE(tokens.has_token(database));

    // A directory in the file's place cannot be deleted as a file.
    fs::create_directory(token_path_beside(database));
    // The entry inside matters: an empty directory could be deleted by a call that removes files
    // and empty directories alike.
    write_text(token_path_beside(database) / "inside", "x");
    const Status refused = tokens.remove(database);
    ASSERT_FALSE(refused);
    // Contexts run from the innermost step, which names the path, to the outermost, which names
    // the whole operation.
    EXPECT_EQ(refused.error().contexts(),
              (std::vector<std::string>{"delete " + token_path_beside(database).string(),
                                        "delete device token file"}));
}

TEST(TokenStore, SetReportsWhereInstallingFails) {
    TempDir dir;
    const fs::path database = dir / "library.sqlite";
    // A non-empty directory where the token file belongs cannot be replaced by a rename.
    fs::create_directory(token_path_beside(database));
    write_text(token_path_beside(database) / "inside", "x");
    FileTokenStore tokens;
    const Status refused = tokens.set(database, "token");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().contexts().back(), "install device token file");
    // The first context is the innermost one. Only its end is compared, which names the
    // destination.
    EXPECT_TRUE(refused.error().contexts().front().ends_with(" to " +
                                                             token_path_beside(database).string()));
}

}  // namespace
}  // namespace quillora::core::sync_client
