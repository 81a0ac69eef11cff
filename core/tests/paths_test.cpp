/*
 * Checks how the database, media, cache and artwork paths are worked out, with no files touched.
 * The layout table passes hand-built environments to the path functions, so macOS and Windows
 * rules run on whatever host runs the tests. Results and errors are both turned into text first,
 * which lets one table hold good paths and refusals side by side. The last test changes the real
 * process environment and calls the overloads without arguments, tying the two forms together.
 */
#include "quillora/core/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quillora::core::paths {
namespace {

using std::nullopt;

// One table row: an environment and the three texts it must give. Rows are filled by position, so
// the fields must stay in the order name, environment, database, media, cache.
struct Layout {
    const char* name;
    PathEnvironment env;
    // Expected paths, or the error text for the database and media; "none" for no cache.
    std::string database;
    std::string media;
    std::string cache;
};

// Folds success and failure into one string, so a row can expect an error by its exact text.
// Rewording a message in the library therefore breaks rows here.
std::string text_of(const base::Result<std::filesystem::path>& result) {
    return result ? result->string() : result.error().to_string();
}

// The cache has no error to report: without a usable base directory it is an empty optional, shown
// as "none".
std::string text_of(const std::optional<std::filesystem::path>& result) {
    return result ? result->string() : "none";
}

// Sets only the platform; a row then adds just the variables it is about, and the others count as
// unset.
PathEnvironment env(Platform platform) {
    PathEnvironment e;
    e.platform = platform;
    return e;
}

// Takes the environment by value and returns the changed copy, so the shared constants below stay
// bare. The member pointer picks the variable, and calls nest to set several: with(with(kMac,
// &E::home, "/Users/a"), &E::xdg_cache_home, "/tmp/c") has both.
PathEnvironment with(PathEnvironment e, std::optional<std::string> PathEnvironment::*field,
                     std::string value) {
    e.*field = std::move(value);
    return e;
}

constexpr const char* kNoDb = "set QUILLORA_DB, or the platform's user data directory";
constexpr const char* kNoMedia = "set QUILLORA_MEDIA_DIR, or the platform's user data directory";

const auto kMac = env(Platform::MacOs);
const auto kLinux = env(Platform::Linux);
const auto kWindows = env(Platform::Windows);
using E = PathEnvironment;

// Rows differ mostly in how they treat empty, relative and unset values. An empty home counts as
// missing on macOS but on Linux gives the relative ".local/share/quillora". An empty or relative
// XDG directory falls back to home, while QUILLORA_DB and QUILLORA_MEDIA_DIR are taken as they
// are, even relative or empty. On Windows "D:" and "/c" do not count as absolute, but "D:\c" and a
// UNC path do.
TEST(Paths, ResolveEachPlatformLayoutAndItsOverrides) {
    const Layout layouts[] = {
        {"macOS home", with(kMac, &E::home, "/Users/a"),
         "/Users/a/Library/Application Support/Quillora/quillora.sqlite",
         "/Users/a/Library/Application Support/Quillora/media", "/Users/a/Library/Caches/Quillora"},
        {"macOS without home", kMac, kNoDb, kNoMedia, "none"},
        {"macOS empty home", with(kMac, &E::home, ""), kNoDb, kNoMedia, "none"},
        {"macOS cache from XDG",
         with(with(kMac, &E::home, "/Users/a"), &E::xdg_cache_home, "/tmp/c"),
         "/Users/a/Library/Application Support/Quillora/quillora.sqlite",
         "/Users/a/Library/Application Support/Quillora/media", "/tmp/c/quillora"},
        {"macOS ignores XDG data",
         with(with(kMac, &E::home, "/Users/a"), &E::xdg_data_home, "/data"),
         "/Users/a/Library/Application Support/Quillora/quillora.sqlite",
         "/Users/a/Library/Application Support/Quillora/media", "/Users/a/Library/Caches/Quillora"},
        {"Linux home", with(kLinux, &E::home, "/home/a"),
         "/home/a/.local/share/quillora/quillora.sqlite", "/home/a/.local/share/quillora/media",
         "/home/a/.cache/quillora"},
        {"Linux XDG",
         with(with(with(kLinux, &E::home, "/home/a"), &E::xdg_data_home, "/data"),
              &E::xdg_cache_home, "/cache"),
         "/data/quillora/quillora.sqlite", "/data/quillora/media", "/cache/quillora"},
        {"Linux relative XDG",
         with(with(with(kLinux, &E::home, "/home/a"), &E::xdg_data_home, "data"),
              &E::xdg_cache_home, "cache"),
         "/home/a/.local/share/quillora/quillora.sqlite", "/home/a/.local/share/quillora/media",
         "/home/a/.cache/quillora"},
        {"Linux empty XDG",
         with(with(with(kLinux, &E::home, "/home/a"), &E::xdg_data_home, ""), &E::xdg_cache_home,
              ""),
         "/home/a/.local/share/quillora/quillora.sqlite", "/home/a/.local/share/quillora/media",
         "/home/a/.cache/quillora"},
        {"Linux empty home", with(kLinux, &E::home, ""), ".local/share/quillora/quillora.sqlite",
         ".local/share/quillora/media", ".cache/quillora"},
        {"Linux without home", kLinux, kNoDb, kNoMedia, "none"},
        {"Linux without home, XDG data", with(kLinux, &E::xdg_data_home, "/data"),
         "/data/quillora/quillora.sqlite", "/data/quillora/media", "none"},
        {"Linux overrides",
         with(with(with(kLinux, &E::home, "/home/a"), &E::quillora_db, "rel/x.db"),
              &E::quillora_media_dir, "/srv/m"),
         "rel/x.db", "/srv/m", "/home/a/.cache/quillora"},
        {"Linux empty overrides",
         with(with(kLinux, &E::quillora_db, ""), &E::quillora_media_dir, ""), "", "", "none"},
        {"Linux bytes that are not UTF-8", with(kLinux, &E::home, "/home/\xff"),
         "/home/\xff/.local/share/quillora/quillora.sqlite",
         "/home/\xff/.local/share/quillora/media", "/home/\xff/.cache/quillora"},
        {"Windows app data",
         with(with(kWindows, &E::appdata, "C:\\Users\\a\\AppData\\Roaming"), &E::localappdata,
              "C:\\Users\\a\\AppData\\Local"),
         "C:\\Users\\a\\AppData\\Roaming\\quillora\\quillora.sqlite",
         "C:\\Users\\a\\AppData\\Local\\quillora\\media",
         "C:\\Users\\a\\AppData\\Local\\quillora\\cache"},
        {"Windows empty app data, home",
         with(with(kWindows, &E::appdata, ""), &E::home, "C:\\Users\\a"),
         "C:\\Users\\a\\AppData\\Roaming\\quillora\\quillora.sqlite",
         "C:\\Users\\a\\AppData\\Local\\quillora\\media",
         "C:\\Users\\a\\AppData\\Local\\quillora\\cache"},
        {"Windows drive without slash is not absolute",
         with(with(kWindows, &E::home, "C:\\Users\\a"), &E::xdg_cache_home, "D:"),
         "C:\\Users\\a\\AppData\\Roaming\\quillora\\quillora.sqlite",
         "C:\\Users\\a\\AppData\\Local\\quillora\\media",
         "C:\\Users\\a\\AppData\\Local\\quillora\\cache"},
        {"Windows absolute XDG cache",
         with(with(kWindows, &E::home, "C:\\Users\\a"), &E::xdg_cache_home, "D:\\c"),
         "C:\\Users\\a\\AppData\\Roaming\\quillora\\quillora.sqlite",
         "C:\\Users\\a\\AppData\\Local\\quillora\\media", "D:\\c\\quillora"},
        {"Windows UNC XDG cache", with(kWindows, &E::xdg_cache_home, "\\\\server\\c"), kNoDb,
         kNoMedia, "\\\\server\\c\\quillora"},
        {"Windows POSIX-absolute XDG cache is not absolute",
         with(kWindows, &E::xdg_cache_home, "/c"), kNoDb, kNoMedia, "none"},
    };
    // The trace names the row in a failure, and EXPECT rather than ASSERT lets the remaining rows
    // still run.
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        EXPECT_EQ(text_of(database_path(layout.env)), layout.database);
        EXPECT_EQ(text_of(media_dir(layout.env)), layout.media);
        EXPECT_EQ(text_of(cache_dir(layout.env)), layout.cache);
    }
}

TEST(Paths, ArtworkDirIsTheSiblingOfTheMediaDir) {
    // Input and expected text. The last real component is replaced, after a trailing slash or "/."
    // is dropped: "/x/media/." gives "/x/artwork". A media directory itself called artwork would
    // be its own sibling and is refused, as are inputs that end in no name, such as "/" or
    // "/x/..".
    const std::pair<const char*, const char*> cases[] = {
        {"/x/media", "/x/artwork"},
        {"/x/y/media/", "/x/y/artwork"},
        {"/x/media/.", "/x/artwork"},
        {"media", "artwork"},
        {"./media", "./artwork"},
        {"/x/artwork", "media and artwork cache directories must differ"},
        {"/x/artwork//", "media and artwork cache directories must differ"},
        {"/", "media directory must have a directory name"},
        {"", "media directory must have a directory name"},
        {".", "media directory must have a directory name"},
        {"/x/..", "media directory must have a directory name"},
    };
    for (const auto& [media, expected] : cases) {
        EXPECT_EQ(text_of(artwork_dir(media)), expected) << media;
    }
}

// Each variable the assertions depend on is set or unset first, so the outcome does not hang on
// the shell that started the test.
TEST(Paths, ReadTheProcessEnvironmentOnEveryCall) {
    ::setenv("QUILLORA_DB", "/tmp/first.sqlite", 1);
    ::unsetenv("QUILLORA_MEDIA_DIR");
    ::setenv("HOME", "/home/someone", 1);
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("XDG_CACHE_HOME", "", 1);
    // Unset and empty must stay distinct here: the unset media variable reads as nullopt, the
    // empty cache variable as "".
    const PathEnvironment read = read_path_environment();
    EXPECT_EQ(read.quillora_db, "/tmp/first.sqlite");
    EXPECT_EQ(read.quillora_media_dir, nullopt);
    EXPECT_EQ(read.xdg_cache_home, "");
    // Ties this test to a Linux build, as do the default paths expected below.
    EXPECT_EQ(read.platform, Platform::Linux);
    EXPECT_EQ(text_of(database_path()), "/tmp/first.sqlite");
    EXPECT_EQ(text_of(media_dir()), "/home/someone/.local/share/quillora/media");
    // The empty XDG_CACHE_HOME is passed over in favour of HOME, as in the table.
    EXPECT_EQ(text_of(cache_dir()), "/home/someone/.cache/quillora");

    ::setenv("QUILLORA_DB", "/tmp/second.sqlite", 1);
    // Would still give first.sqlite if the environment were read once and kept.
    EXPECT_EQ(text_of(database_path()), "/tmp/second.sqlite");
}

}  // namespace
}  // namespace quillora::core::paths
