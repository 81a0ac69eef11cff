#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "quillora/core/libraries/libraries.hpp"
#include "support.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using testing::exec;
using testing::must;
using testing::read_text;
using testing::rows;
using testing::TempDir;
using testing::write_text;

std::vector<std::string> file_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& file : fs::directory_iterator(dir))
        names.push_back(file.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// Rows of every table with stored file paths, as raw inserts (without the episodes they name).
void insert_paths(const fs::path& database, const std::vector<std::string>& paths) {
    auto db = testing::raw_connection(database);
    int n = 0;
    for (const std::string& path : paths) {
        const std::string p = "'" + path + "'";
        ++n;
        exec(db, fmt::format("INSERT INTO downloads (episode_id, status, local_path) "
                             "VALUES ('e{0}', 'ready', {1});"
                             "INSERT INTO download_partials VALUES ('e{0}', {1}, {1}, {1});"
                             "INSERT INTO artwork_cache (url, path) VALUES ('u{0}', {1});",
                             n, p));
    }
}

// Every stored path, table by table, in insertion order.
std::vector<std::string> stored_paths(const fs::path& database) {
    auto db = testing::raw_connection(database);
    std::vector<std::string> paths;
    for (const auto& row : rows(db, "SELECT local_path FROM downloads ORDER BY rowid"))
        paths.push_back(row[0]);
    for (const auto& row : rows(db,
                                "SELECT part_path || ' ' || metadata_path || ' ' || lock_path "
                                "FROM download_partials ORDER BY rowid")) {
        paths.push_back(row[0]);
    }
    for (const auto& row : rows(db, "SELECT path FROM artwork_cache ORDER BY rowid"))
        paths.push_back(row[0]);
    return paths;
}

TEST(StoredPaths, RebaseMovesExactlyThePathsUnderTheOldDirectory) {
    TempDir dir;
    const fs::path database = dir / "library.sqlite";
    Store store = must(Store::open(database));
    const std::string old_dir = "/d/lib_1%x";
    insert_paths(database, {
                               "/d/lib_1%x/a.mp3",   // moved
                               "/d/lib_1%x\\b.mp3",  // moved: a backslash separates too
                               "/d/libA1bx/c.mp3",   // "_" and "%" are no wildcards
                               "/D/LIB_1%X/d.mp3",   // letters keep their case
                               "/d/lib_1%xy/e.mp3",  // no separator after the directory
                               "/d/lib_1%x",         // the directory itself
                               "/elsewhere/d/lib_1%x/f.mp3",
                           });
    EXPECT_EQ(must(rebase_library_paths(store, old_dir, "/n\u00e9w")), 2 * 5);

    const std::vector<std::string> kept = {"/d/libA1bx/c.mp3", "/D/LIB_1%X/d.mp3",
                                           "/d/lib_1%xy/e.mp3", "/d/lib_1%x",
                                           "/elsewhere/d/lib_1%x/f.mp3"};
    std::vector<std::string> expected_downloads = {"/n\u00e9w/a.mp3", "/n\u00e9w\\b.mp3"};
    expected_downloads.insert(expected_downloads.end(), kept.begin(), kept.end());
    std::vector<std::string> expected;
    for (const std::string& path : expected_downloads)
        expected.push_back(path);
    for (const std::string& path : expected_downloads)
        expected.push_back(path + " " + path + " " + path);
    for (const std::string& path : expected_downloads)
        expected.push_back(path);
    EXPECT_EQ(stored_paths(database), expected);

    std::vector<std::string> artwork = must(artwork_cache_paths(store));
    std::sort(artwork.begin(), artwork.end());
    std::sort(expected_downloads.begin(), expected_downloads.end());
    EXPECT_EQ(artwork, expected_downloads);
}

// A device whose registry lists the base library and further libraries made by an older version.
class OlderLayout : public ::testing::Test {
  protected:
    // Registers a further library with `id` and creates its database.
    fs::path add_library(const std::string& id) {
        const fs::path database = libraries / (id + ".sqlite");
        fs::create_directories(libraries);
        must(Store::open(database));
        entries += fmt::format(R"(, {{"id": "{}", "name": "{}", "path": "{}"}})", id, id,
                               database.string());
        write_text(
            dir / "libraries.json",
            fmt::format(R"({{"libraries": [{{"id": "p", "name": "Personal", "path": "{}"}}{}],
                                    "last_used": "p"}})",
                        (dir / "quillora.sqlite").string(), entries));
        return database;
    }

    void load() { must(LibraryRegistry::load_or_create(dir / "quillora.sqlite")); }

    TempDir dir;
    const fs::path libraries = dir / "libraries";
    const fs::path shared = libraries / "artwork";
    std::string entries;
};

const std::string kIdA = "a0000000-0000-4000-8000-000000000000";
const std::string kIdB = "b0000000-0000-4000-8000-000000000000";

TEST_F(OlderLayout, MovesALibrarysMediaWithTheDownloadsThatPointThere) {
    const fs::path database = add_library(kIdA);
    const fs::path old_media = libraries / (kIdA + "-media");
    const fs::path new_media = libraries / kIdA / "media";
    write_text(old_media / "episode.mp3", "audio");
    insert_paths(database, {(old_media / "episode.mp3").string(), "/other/media/x.mp3"});

    load();
    EXPECT_FALSE(fs::exists(old_media));
    EXPECT_EQ(read_text(new_media / "episode.mp3"), "audio");
    const std::string moved = (new_media / "episode.mp3").string();
    EXPECT_EQ(
        stored_paths(database),
        (std::vector<std::string>{moved, "/other/media/x.mp3", moved + " " + moved + " " + moved,
                                  "/other/media/x.mp3 /other/media/x.mp3 /other/media/x.mp3", moved,
                                  "/other/media/x.mp3"}));

    // Nothing is left to do at the next load.
    load();
    EXPECT_EQ(read_text(new_media / "episode.mp3"), "audio");
    EXPECT_EQ(stored_paths(database)[0], moved);
}

TEST_F(OlderLayout, LeavesTheMediaInPlaceWhenTheirPathsCannotBeRewritten) {
    const fs::path database = add_library(kIdA);
    const fs::path old_media = libraries / (kIdA + "-media");
    const fs::path new_media = libraries / kIdA / "media";
    write_text(old_media / "x.png", "image");
    // Rewriting the first row would collide with the second, which the cache keeps unique.
    auto db = testing::raw_connection(database);
    exec(db, fmt::format("INSERT INTO artwork_cache VALUES ('u1', {}), ('u2', {});"
                         "INSERT INTO downloads VALUES ('e1', 'ready', {}, NULL)",
                         quoted(old_media / "x.png"), quoted(new_media / "x.png"),
                         quoted(old_media / "x.png")));

    load();
    EXPECT_EQ(read_text(old_media / "x.png"), "image");
    EXPECT_FALSE(fs::exists(new_media));
    EXPECT_EQ(stored_paths(database)[0], (old_media / "x.png").string());
}

TEST_F(OlderLayout, GivesEachLibraryItsSharedArtworkAndDropsTheSharedDirectoryOnceUnused) {
    const fs::path database_a = add_library(kIdA);
    const fs::path database_b = add_library(kIdB);
    for (const char* name : {"a1.png", "a1.256.png", "a1.webp", "a10.png", "b1.jpg", "loose.png"})
        write_text(shared / name, name);
    insert_paths(database_a, {(shared / "a1.png").string(), "/elsewhere/artwork/z.png"});
    insert_paths(database_b, {(shared / "b1.jpg").string()});
    // The second library's artwork directory cannot be made yet: a file stands in its place.
    write_text(libraries / kIdB / "artwork", "in the way");

    load();
    const fs::path artwork_a = libraries / kIdA / "artwork";
    EXPECT_EQ(file_names(artwork_a), (std::vector<std::string>{"a1.256.png", "a1.png", "a1.webp"}));
    EXPECT_EQ(read_text(artwork_a / "a1.webp"), "a1.webp");
    EXPECT_EQ(stored_paths(database_a).back(), "/elsewhere/artwork/z.png");
    EXPECT_EQ(stored_paths(database_a)[4], (artwork_a / "a1.png").string());
    // The second library still refers to the shared directory, so it stays whole.
    EXPECT_EQ(stored_paths(database_b).back(), (shared / "b1.jpg").string());
    EXPECT_EQ(file_names(shared).size(), 6u);

    fs::remove(libraries / kIdB / "artwork");
    load();
    const fs::path artwork_b = libraries / kIdB / "artwork";
    EXPECT_EQ(file_names(artwork_b), std::vector<std::string>{"b1.jpg"});
    EXPECT_EQ(stored_paths(database_b).back(), (artwork_b / "b1.jpg").string());
    EXPECT_FALSE(fs::exists(shared));
    EXPECT_EQ(read_text(artwork_a / "a1.png"), "a1.png");
}

// Every file and directory under `root` but the registry file, relative to it.
std::vector<std::string> tree_of(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const fs::path relative = entry.path().lexically_relative(root);
        if (relative == "libraries.json") continue;
        found.push_back(relative.string() + (entry.is_directory() ? "/" : ""));
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Only a lower-case UUID names a further library's files. Entries of a damaged or hostile registry
// with other ids (an empty one, ".." or a path that climbs out of the libraries directory, one
// character too many, a UUID's length and hyphens around such a path) have no media directory,
// and neither the older-layout move nor removal creates, moves or deletes anything for them.
TEST(LibraryIds, ThatAreNoUuidNameNoFiles) {
    const std::string climbing_uuid = "a0000000-0000-4000-8000-0000/../../x";
    ASSERT_EQ(climbing_uuid.size(), 36u);
    const std::string ids[] = {"", "..", "../x", kIdA + "0", climbing_uuid};
    for (const std::string& id : ids) {
        SCOPED_TRACE("id \"" + id + "\"");
        TempDir dir;
        const fs::path libraries = dir / "libraries";
        // Where each kind of file of the library would be: its database, its media in the older
        // layout and in the current one, and its artwork.
        const fs::path database = libraries / (id + ".sqlite");
        const fs::path older_media = libraries / (id + "-media");
        const fs::path library_dir = libraries / id;
        fs::create_directories(libraries / "a0000000-0000-4000-8000-0000");
        must(Store::open(database.lexically_normal()));
        write_text((older_media / "old.mp3").lexically_normal(), "audio");
        const nlohmann::json registry_file = {
            {"libraries",
             nlohmann::json::array(
                 {{{"id", "p"}, {"name", "Personal"}, {"path", (dir / "quillora.sqlite").string()}},
                  {{"id", id}, {"name", "Odd"}, {"path", database.string()}}})},
            {"last_used", "p"}};
        write_text(dir / "libraries.json", registry_file.dump());

        const std::vector<std::string> before_load = tree_of(dir.path());
        LibraryRegistry registry = must(LibraryRegistry::load_or_create(dir / "quillora.sqlite"));
        EXPECT_EQ(tree_of(dir.path()), before_load);
        ASSERT_EQ(registry.libraries.size(), 2u);
        const LibraryEntry& odd = registry.libraries[1];
        EXPECT_FALSE(registry.media_dir_for(odd));

        write_text((library_dir / "media" / "new.mp3").lexically_normal(), "audio");
        write_text((library_dir / "artwork" / "show.png").lexically_normal(), "image");
        const std::vector<std::string> before_removal = tree_of(dir.path());
        sync_client::FileTokenStore tokens;
        must(registry.remove(id, "Odd", tokens));
        EXPECT_EQ(tree_of(dir.path()), before_removal);
        EXPECT_EQ(must(LibraryRegistry::load_or_create(dir / "quillora.sqlite")).libraries.size(),
                  1u);
    }
}

}  // namespace
}  // namespace quillora::core
