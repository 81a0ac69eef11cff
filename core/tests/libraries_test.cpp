/*
 * Runs the registry of libraries against real files in a temporary folder: reading, repairing,
 * saving, setting aside and removing. A typical test writes or damages libraries.json, loads it,
 * and compares the object in memory, its notices and the text on disk. Which loader a test calls
 * matters: load_or_create returns an unreadable file as an error and leaves it alone, while
 * load_at_start recovers and records notices. The fixture supplies the folder, the paths and the
 * token store afresh for each of its tests. The removal tests first fill a library with
 * make_library, so that there is a whole set of files to check.
 */
#include "quillora/core/libraries/libraries.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>

#include "library_support.hpp"
#include "quillora/base/files.hpp"
#include "quillora/core/lock.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using base::Status;
using testing::must;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Success becomes an empty string, so one EXPECT_EQ covers both outcomes: an expected "" in a
// table of cases means that the call has to succeed.
std::string error_text(const Status& status) {
    return status ? "" : status.error().to_string();
}

// The same for calls that return a value. The value is dropped here, so a test that needs it uses
// must instead.
template <typename T>
std::string error_text(const base::Result<T>& result) {
    return result ? "" : result.error().to_string();
}

// Temporary files of replacements left in `dir`.
int leftover_temporaries(const fs::path& dir) {
    int count = 0;
    // Looks at the direct entries of `dir` only; a temporary file in a subfolder such as libraries
    // would not be counted.
    for (const auto& entry : fs::directory_iterator(dir)) {
        count += base::is_pending_file_name(entry.path().filename().string()) ? 1 : 0;
    }
    return count;
}

// Keeps the order of the registry, so comparing the names also checks which library stands first.
std::vector<std::string> names_of(const LibraryRegistry& registry) {
    std::vector<std::string> names;
    for (const LibraryEntry& entry : registry.libraries)
        names.push_back(entry.name);
    return names;
}

// A device with its base library at {dir}/quillora.sqlite.
class Registry : public ::testing::Test {
  protected:
    // Writes a registry file when there is none, so a test that needs a certain text has to write
    // it before this call.
    LibraryRegistry load() { return must(LibraryRegistry::load_or_create(base_database)); }
    // The registry as it stands in the file.
    LibraryRegistry stored() { return must(LibraryRegistry::from_json(read_text(file))); }

    // Declared before the two paths because members are initialized in this order and both paths
    // are built from it.
    TempDir dir;
    const fs::path base_database = dir / "quillora.sqlite";
    const fs::path file = dir / "libraries.json";
    // make_library puts a token in here, and remove is given the same store so that the token goes
    // with its library.
    sync_client::FileTokenStore tokens;
};

TEST_F(Registry, FirstStartWritesOnePersonalLibrary) {
    const LibraryRegistry registry = load();
    ASSERT_EQ(registry.libraries.size(), 1u);
    const LibraryEntry& personal = registry.libraries[0];
    EXPECT_TRUE(is_canonical_library_id(personal.id));
    EXPECT_EQ(registry.last_used, personal.id);
    EXPECT_EQ(registry.file_path, file);
    EXPECT_EQ(registry.base_database, base_database);
    // No test code calls save before this, so loading alone has written the file. The exact
    // comparison fixes the order of the keys, the two-space indent, null for values that are not
    // set, and a last brace without a newline. Doubled braces are single ones after formatting.
    EXPECT_EQ(read_text(file), fmt::format(R"({{
  "libraries": [
    {{
      "id": "{0}",
      "name": "Personal",
      "path": "{1}",
      "server_library_id": null,
      "last_page": null,
      "last_source": null,
      "last_selected": null
    }}
  ],
  "server_only": [],
  "last_used": "{0}"
}})",
                                           personal.id, base_database.string()));
    EXPECT_EQ(leftover_temporaries(dir.path()), 0);

    // The second load has to take the id from the file; one made anew would differ and fail the
    // comparison.
    const LibraryRegistry again = load();
    EXPECT_EQ(again.libraries, registry.libraries);
    EXPECT_EQ(again.last_used, registry.last_used);
}

// A library may be an object with named keys or an array matched by position: id, name, path,
// server library id, last page, last source, last selected. In the array below, "srv-1" is
// therefore the server library and "feed:x" the last source.
TEST_F(Registry, ReadsEveryRecordFormAndWritesEveryKeyBack) {
    const std::string work_id = "6f1c2a7e-3b4d-4c5e-8f90-a1b2c3d4e5f6";
    // Keys out of order, an unknown key, array forms, and the optional keys left out.
    write_text(file, fmt::format(R"({{
  "last_used": "{0}",
  "comment": {{"nested": [1, 2, {{"x": null}}]}},
  "libraries": [
    {{"path": "{1}", "name": "Personal", "id": "p", "last_page": "queue"}},
    ["{0}", "Work \"q\"\t\u00e9", "{2}", "srv-1", null, "feed:x", null]
  ]
}})",
                                 work_id, base_database.string(),
                                 (dir / "libraries" / (work_id + ".sqlite")).string()));
    LibraryRegistry registry = load();
    ASSERT_EQ(registry.libraries.size(), 2u);
    EXPECT_EQ(registry.libraries[0].last_page, "queue");
    EXPECT_EQ(registry.libraries[0].server_library_id, std::nullopt);
    EXPECT_EQ(registry.libraries[1].name, "Work \"q\"\t\u00e9");
    EXPECT_EQ(registry.libraries[1].server_library_id, "srv-1");
    EXPECT_EQ(registry.libraries[1].last_source, "feed:x");
    // server_only was left out of the text and reads as an empty list. libraries and last_used
    // have no such default: the damaged texts further down show both reported as missing.
    EXPECT_TRUE(registry.server_only.empty());
    // last_used names the second entry, so current() has to look the id up and cannot simply take
    // the first library.
    EXPECT_EQ(registry.current().id, work_id);

    registry.server_only.push_back({"s2", "Shared"});
    must(registry.save());
    const std::string text = read_text(file);
    EXPECT_NE(text.find(R"("name": "Work \"q\"\t)"
                        "\u00e9\""),
              std::string::npos);
    EXPECT_NE(text.find(R"("last_page": null)"), std::string::npos);
    EXPECT_NE(
        text.find("\"server_only\": [\n    {\n      \"id\": \"s2\",\n      \"name\": \"Shared\"\n"
                  "    }\n  ],"),
        std::string::npos);
    EXPECT_EQ(text.back(), '}');
    const LibraryRegistry reloaded = stored();
    EXPECT_EQ(reloaded.libraries, registry.libraries);
    EXPECT_EQ(reloaded.server_only, registry.server_only);
    EXPECT_EQ(reloaded.last_used, registry.last_used);

    // The registry itself may be an array too, in the order libraries, server_only, last_used. Its
    // one library lies elsewhere, so loading also puts the base library in front as "Personal".
    write_text(file, R"([[["x", "Only", "/elsewhere.sqlite", null, null, null, null]],)"
                     R"( [["s", "Server"]], "x"])");
    const LibraryRegistry from_arrays = load();
    EXPECT_EQ(names_of(from_arrays), (std::vector<std::string>{"Personal", "Only"}));
    EXPECT_EQ(from_arrays.server_only, (std::vector<ServerLibraryRef>{{"s", "Server"}}));
}

TEST_F(Registry, SaveRefusesAPathThatIsNotTextAndKeepsTheChangeInMemory) {
    LibraryRegistry registry = load();
    const std::string before = read_text(file);
    // The byte \xFF occurs nowhere in valid UTF-8, yet a file name may contain it. The JSON text
    // cannot carry it, so save has to fail before it replaces anything.
    registry.libraries[0].path = dir / "bad\xFF.sqlite";
    EXPECT_EQ(error_text(registry.save()), "path contains invalid UTF-8 characters");
    EXPECT_EQ(read_text(file), before);
    EXPECT_EQ(leftover_temporaries(dir.path()), 0);
    EXPECT_EQ(registry.libraries[0].path, dir / "bad\xFF.sqlite");
}

TEST_F(Registry, SaveRefusesARegistryLargerThanAStartReadsAndKeepsTheFile) {
    LibraryRegistry registry = load();
    const std::string before = read_text(file);
    // Each id is 4 + 2000 bytes, so 2200 of them make 4408800 bytes before names and keys are
    // added, which is past the 4194304 that a start reads.
    for (int n = 0; n < 2200; ++n) {
        registry.server_only.push_back(ServerLibraryRef{
            fmt::format("{:04}", n) + std::string(2000, 'x'), fmt::format("Library {}", n)});
    }
    const std::string refused = error_text(registry.save());
    EXPECT_TRUE(refused.starts_with("the library registry would take ")) << refused;
    EXPECT_TRUE(refused.ends_with(" bytes, more than the 4194304 a start reads; it was not saved"))
        << refused;
    EXPECT_EQ(read_text(file), before);
    EXPECT_EQ(leftover_temporaries(dir.path()), 0);
    // Had the long text been written, the next start would have found it larger than 4 MiB and set
    // it aside, names and all. The earlier file still loads.
    EXPECT_TRUE(LibraryRegistry::load_at_start(base_database));
}

TEST_F(Registry, RegistersAMissingBaseLibraryAndRepairsTheLastUsedInMemory) {
    write_text(file, R"({"libraries": [{"id": "a", "name": "Old", "path": "/elsewhere/a.sqlite"}],
                         "last_used": "a"})");
    const LibraryRegistry registry = load();
    // The base library is missing from the text, so an entry for it is put first. last_used still
    // names a known id and stays "a", although that library is now the second.
    EXPECT_EQ(names_of(registry), (std::vector<std::string>{"Personal", "Old"}));
    EXPECT_EQ(registry.libraries[0].path, base_database);
    EXPECT_EQ(registry.last_used, "a");
    // Registering the base library is saved at once, without a call of save.
    EXPECT_EQ(stored().libraries, registry.libraries);

    // Another spelling of the same path counts as the base library.
    write_text(file, fmt::format(R"({{"libraries": [{{"id": "b", "name": "Mine", "path": "{}"}}],
                                      "last_used": "gone"}})",
                                 (dir / "." / "" / "quillora.sqlite").string()));
    const LibraryRegistry repaired = load();
    EXPECT_EQ(names_of(repaired), (std::vector<std::string>{"Mine"}));
    EXPECT_EQ(repaired.last_used, "b");
    // A repair of last_used alone is not written. "gone" names no library, so the first entry "b"
    // stands in for it in memory while the file keeps the old id.
    EXPECT_EQ(stored().last_used, "gone");
}

// Registry texts that do not read (garbled, cut short, empty, of the wrong shape), with the
// reader's words.
constexpr std::pair<std::string_view, std::string_view> kDamagedRegistryTexts[] = {
    {R"({"last_used": "a"})", "missing field `libraries` at line 1 column 18"},
    {R"({"libraries": []})", "missing field `last_used` at line 1 column 17"},
    {R"({"libraries": [], "last_used": "a", "last_used": "b"})",
     "duplicate field `last_used` at line 1 column 48"},
    {R"({"libraries": [{"id": "a", "name": "n"}], "last_used": "a"})",
     "missing field `path` at line 1 column 39"},
    {R"({"libraries": [{"id": "a", "name": 7, "path": "p"}], "last_used": "a"})",
     "invalid type: integer `7`, expected a string at line 1 column 36"},
    {R"({"libraries": {}, "last_used": "a"})",
     "invalid type: map, expected a sequence at line 1 column 14"},
    {R"({"libraries": [["a", "n", "p"]], "last_used": "a"})",
     "invalid length 3, expected struct LibraryEntry with 7 elements at line 1 column 30"},
    {R"({"libraries": [], "server_only": [["s"]], "last_used": "a"})",
     "invalid length 1, expected struct ServerLibraryRef with 2 elements at line 1 column 39"},
    {R"([[], []])",
     "invalid length 2, expected struct LibraryRegistry with 3 elements at line "
     "1 column 8"},
    {R"({"libraries": [], "last_used": "a",})", "trailing comma at line 1 column 36"},
    {R"({"libraries": [], "last_used": "a"} {})", "trailing characters at line 1 column 37"},
    {R"({"libraries": [{"id": "a", "name": "Wo)", "EOF while parsing a string at line 1 column 38"},
    {"", "EOF while parsing a value at line 1 column 0"},
};

TEST_F(Registry, RefusesADamagedFileAndLeavesItAsItWas) {
    // The messages give line and column counted from 1: in the text with the trailing comma,
    // column 36 is the brace after that comma. An empty text has no character to point at and
    // gives column 0.
    for (const auto& [text, message] : kDamagedRegistryTexts) {
        write_text(file, text);
        EXPECT_EQ(error_text(LibraryRegistry::load_or_create(base_database)),
                  fmt::format("parse {}: {}", file.string(), message));
        EXPECT_EQ(read_text(file), text);
    }

    // An ordinary literal, because a raw string would keep \xFF as four characters. The byte is
    // noticed before the text is parsed, so the message begins with "read" and gives no line or
    // column.
    write_text(file, "{\"libraries\": [], \"last_used\": \"\xFF\"}");
    EXPECT_EQ(error_text(LibraryRegistry::load_or_create(base_database)),
              fmt::format("read {}: stream did not contain valid UTF-8", file.string()));
    fs::remove(file);
    // A directory at the registry's place is an error of its own. It must not pass for a missing
    // file, which would be answered with a new registry.
    fs::create_directory(file);
    EXPECT_EQ(error_text(LibraryRegistry::load_or_create(base_database)),
              fmt::format("read {0}: open {0}: not a regular file", file.string()));
}

// A damaged file does not keep the application from starting: it is kept aside under a new name
// and the libraries found on the device are listed again, which the person is told once.
TEST_F(Registry, PutsADamagedFileAsideAndListsTheLibrariesFound) {
    const std::string found_id = "0d3f7a10-5b6c-4d2e-9f80-a1b2c3d4e5f6";
    const fs::path found = dir / "libraries" / (found_id + ".sqlite");
    // An empty file is enough to be listed as a library, so the test needs no real databases.
    write_text(found, "");
    write_text(base_database, "");
    // Not libraries of this device: a name that is no id, and an id that is not a database.
    write_text(dir / "libraries" / "notes.sqlite", "");
    // The id ends in 7 where the real one ends in 6, so it would appear as a second found library
    // if the extension were not looked at.
    write_text(dir / "libraries" / "0d3f7a10-5b6c-4d2e-9f80-a1b2c3d4e5f7.txt", "");
    // Each text, with the error that the person is told of.
    std::vector<std::pair<std::string, std::string>> cases;
    for (const auto& [text, message] : kDamagedRegistryTexts)
        cases.emplace_back(text, fmt::format("parse {}: {}", file.string(), message));
    cases.emplace_back("{\"libraries\": [], \"last_used\": \"\xFF\"}",
                       fmt::format("read {}: stream did not contain valid UTF-8", file.string()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [text, message] = cases[i];
        // Replaces the good registry that the start of the round before has written.
        write_text(file, text);
        const LibraryRegistry registry = must(LibraryRegistry::load_at_start(base_database));
        // Copies from earlier rounds stay in the folder, so each text takes the next free name:
        // .damaged for i = 0, .damaged-2 for i = 1, .damaged-3 for i = 2. There is no .damaged-1.
        const fs::path aside = i == 0 ? dir / "libraries.json.damaged"
                                      : dir / fmt::format("libraries.json.damaged-{}", i + 1);
        EXPECT_EQ(read_text(aside), text);
        EXPECT_EQ(registry.notices,
                  std::vector<std::string>{fmt::format(
                      "The list of libraries could not be read ({}). It was kept as {}, and the "
                      "libraries found on this device are listed again: rename them in Settings.",
                      message, aside.string())});
        // The names were in the unreadable file, so the base library gets its first name again and
        // the found one is numbered.
        EXPECT_EQ(names_of(registry), (std::vector<std::string>{"Personal", "Found library 1"}));
        EXPECT_EQ(registry.libraries[0].path, base_database);
        // The id comes from the file name. It has to stay the same because the folder with the
        // library's media is named by it.
        EXPECT_EQ(registry.libraries[1].id, found_id);
        EXPECT_EQ(registry.libraries[1].path, found);
        // Which library was used last is lost with the file as well, so the base library becomes
        // the current one.
        EXPECT_EQ(registry.current().id, registry.libraries[0].id);
        EXPECT_EQ(stored().libraries, registry.libraries);

        // Said once: the next start reads the new file.
        const LibraryRegistry again = must(LibraryRegistry::load_at_start(base_database));
        EXPECT_EQ(again.notices, std::vector<std::string>{});
        EXPECT_EQ(again.libraries, registry.libraries);
    }
}

// Runs `body` as an ordinary user, for whom permissions count: in a child process that gives
// `dir` to that user and drops the superuser's rights, when the test runs as root.
void as_ordinary_user(const fs::path& dir, const std::function<void()>& body) {
    // Root opens a file whatever its permission bits say, so the cases without permission would
    // not fail for it. Another user needs no child process and runs the body directly.
    if (::geteuid() != 0) return body();
    // A process that gives up root with setuid cannot take it back, so this is done in a child,
    // and the parent keeps its rights for the cases and tests that follow.
    const pid_t child = ::fork();
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        bool given = ::chown(dir.c_str(), kNobody, kNobody) == 0;
        // lchown changes a link itself. chown would follow the dangling link that one case makes
        // and fail for want of a target.
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            given = given && ::lchown(entry.path().c_str(), kNobody, kNobody) == 0;
        // The group has to change first: once the user id is an ordinary one, the process may no
        // longer change its group. Exit status 2 tells a failed preparation from 1, a failed
        // check.
        if (!given || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
        body();
        // _exit does not flush the stdio buffers, so without this line the child's failure
        // messages could be lost. A plain return or exit is no choice either: the child would go
        // on with the remaining tests, or run exit handlers that belong to the parent.
        std::fflush(stdout);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Failed checks in the child are recorded only in the child's memory, so the exit status has
    // to carry them over. A crash fails too, since WIFEXITED is false for a child ended by a
    // signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A registry file that cannot be read at all does not keep the application from starting
// either: it is kept aside like a damaged one, and the libraries found are listed again.
TEST_F(Registry, PutsAsideARegistryFileThatCannotBeRead) {
    const std::string found_id = "0d3f7a10-5b6c-4d2e-9f80-a1b2c3d4e5f6";
    write_text(dir / "libraries" / (found_id + ".sqlite"), "");
    write_text(base_database, "");
    const std::string place = file.string();
    const struct {
        std::string what;
        // Expects nothing at the registry's place and leaves something there that cannot be read
        // as a file, each time for a different reason.
        std::function<void()> make;
        std::string damage;
    } cases[] = {
        {"a directory", [&] { fs::create_directories(file / "inside"); },
         fmt::format("read {0}: open {0}: not a regular file", place)},
        {"over the size cap", [&] { write_text(file, std::string(4 * 1024 * 1024 + 1, ' ')); },
         fmt::format("read {}: larger than 4 MiB", place)},
        {"a dangling link", [&] { fs::create_symlink(dir / "nowhere.json", file); },
         fmt::format("read {0}: open {0}: is a symbolic link, not a regular file", place)},
        {"without read permission",
         [&] {
             // The text by itself is a registry that reads, so the missing permission alone is
             // what makes this case fail.
             write_text(file, R"({"libraries": [], "last_used": "a"})");
             fs::permissions(file, fs::perms::none);
         },
         fmt::format("read {0}: open {0}: Permission denied", place)},
    };
    for (const auto& [what, make, damage] : cases) {
        SCOPED_TRACE(what);
        make();
        // The body may run in a child process: files it makes remain for the parent, but variables
        // it changes do not, so the checks are made inside it.
        as_ordinary_user(dir.path(), [&] {
            const auto registry = LibraryRegistry::load_at_start(base_database);
            ASSERT_TRUE(registry) << registry.error().to_string();
            const fs::path aside = dir / "libraries.json.damaged";
            EXPECT_EQ(registry->notices,
                      std::vector<std::string>{fmt::format(
                          "The list of libraries could not be read ({}). It was kept as {}, and "
                          "the libraries found on this device are listed again: rename them in "
                          "Settings.",
                          damage, aside.string())});
            EXPECT_EQ(names_of(*registry),
                      (std::vector<std::string>{"Personal", "Found library 1"}));
            EXPECT_TRUE(fs::is_regular_file(file));
            // symlink_status looks at the link itself. A plain exists would follow the dangling
            // link and report that nothing is there, although the link was kept aside.
            EXPECT_TRUE(fs::exists(fs::symlink_status(aside)));
        });
        // Clears the kept copy and the new registry, so that each case finds the name .damaged
        // free and can expect it without a number. The copy may be a directory with content, hence
        // remove_all.
        fs::remove_all(dir / "libraries.json.damaged");
        fs::remove(file);
    }

    // Where it cannot even be put aside, nothing is written over it: the libraries found are
    // listed for this start only.
    fs::create_directories(file / "inside");
    // Without write permission on the folder, nothing in it can be renamed or created. Reading and
    // entering stay allowed, so the libraries are still found.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    as_ordinary_user(dir.path(), [&] {
        const auto registry = LibraryRegistry::load_at_start(base_database);
        ASSERT_TRUE(registry) << registry.error().to_string();
        ASSERT_EQ(registry->notices.size(), 1u);
        // Two reasons are told here: why the file could not be read, and why it could not be
        // moved.
        EXPECT_TRUE(registry->notices[0].starts_with(fmt::format(
            "The list of libraries could not be read (read {0}: open {0}: not a regular file), "
            "nor kept aside (put aside {0}: Permission denied). The libraries found on this "
            "device are listed for now.",
            place)))
            << registry->notices[0];
        EXPECT_EQ(names_of(*registry), (std::vector<std::string>{"Personal", "Found library 1"}));
        EXPECT_TRUE(fs::is_directory(file / "inside"));
    });
    // Gives the write permission back, so that the content of the folder can be deleted again.
    fs::permissions(dir.path(), fs::perms::owner_all);
}

// A damaged file that cannot be put aside, because every name it would take is taken, is not
// written over although its folder is writable: the libraries found are listed for this start,
// and neither making nor renaming a library later saves the list over the file.
TEST_F(Registry, ARegistryThatCannotBePutAsideIsNeverWrittenOver) {
    const std::string found_id = "0d3f7a10-5b6c-4d2e-9f80-a1b2c3d4e5f6";
    write_text(dir / "libraries" / (found_id + ".sqlite"), "");
    write_text(base_database, "");
    const std::string damaged = R"({"libraries": [{"id": "a", "name": "Wo)";
    write_text(file, damaged);
    write_text(dir / "libraries.json.damaged", "earlier");
    // Together with the plain .damaged this takes 1000 names, numbers 2 to 1000. The search for a
    // free name ends there, which the notice reports as "no free name".
    for (int number = 2; number <= 1000; ++number)
        write_text(dir / fmt::format("libraries.json.damaged-{}", number), "earlier");

    LibraryRegistry registry = must(LibraryRegistry::load_at_start(base_database));
    ASSERT_EQ(registry.notices.size(), 1u);
    EXPECT_EQ(registry.notices[0],
              fmt::format("The list of libraries could not be read (parse {0}: EOF while parsing a "
                          "string at line 1 column 38), nor kept aside (put aside {0}: no free "
                          "name). The libraries found on this device are listed for now.",
                          file.string()));
    EXPECT_EQ(names_of(registry), (std::vector<std::string>{"Personal", "Found library 1"}));
    EXPECT_EQ(read_text(file), damaged);

    const std::string refused = fmt::format(
        "the list of libraries is not saved while {} could not be read nor kept aside; it stays "
        "as it is for you to look at",
        file.string());
    const auto created = registry.create("Work");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().to_string(), refused);
    const auto renamed = registry.rename(registry.libraries[1].id, "Archive");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().to_string(), refused);
    // Here the list in memory is unchanged after the two failures. That differs from changing a
    // field directly and then calling save, where the change stays although the save fails.
    EXPECT_EQ(names_of(registry), (std::vector<std::string>{"Personal", "Found library 1"}));
    EXPECT_FALSE(registry.set_last_used(registry.libraries[1].id));
    EXPECT_EQ(read_text(file), damaged);
    // create makes a database in this folder, so a count of 2 would mean that the failed create
    // left its file behind, to be found as another library at the next start.
    std::size_t library_files = 0;
    for (const auto& entry : fs::directory_iterator(dir / "libraries")) {
        (void)entry;
        ++library_files;
    }
    EXPECT_EQ(library_files, 1u);
    // Checks the last name of the row, to show that an earlier kept copy is not replaced when the
    // names run out.
    EXPECT_EQ(read_text(dir / "libraries.json.damaged-1000"), "earlier");
    EXPECT_EQ(leftover_temporaries(dir.path()), 0);
}

// The account's libraries in a file written elsewhere enter only as text the registry can keep
// and show: an empty id or one with control characters is left out, a name loses its control
// characters, and one made of them alone is left out; the rest of the file is read.
TEST_F(Registry, KeepsServerOnlyLibrariesWithUsableIdsAndNames) {
    write_text(file,
               fmt::format(R"({{"libraries": [{{"id": "p", "name": "Personal", "path": "{}"}}],
  "server_only": [{{"id": "bad\u0001", "name": "Bad"}}, {{"id": "", "name": "Empty"}},
    {{"id": "s1", "name": "\u0001\u0002"}}, {{"id": "s2", "name": " Kids\u001b[0m\u0085 "}},
    {{"id": "s3", "name": "Shared"}}],
  "last_used": "p"}})",
                           base_database.string()));
    // From the name of s2 go the escape character, U+0085 and the outer spaces, while the
    // printable [0m stays. s1 has a usable id, but nothing of its name is left, so the whole entry
    // goes.
    EXPECT_EQ(load().server_only,
              (std::vector<ServerLibraryRef>{{"s2", "Kids[0m"}, {"s3", "Shared"}}));
}

// A copy of the data folder, used through another data folder setting while the original stays
// where it was: the copy's registry names the original's libraries by absolute path, but the
// libraries found under the copy are the ones opened, and no second "Personal" is made.
TEST_F(Registry, ACopiedDataFolderOpensItsOwnLibrariesNotTheOriginals) {
    const fs::path original = dir / "original" / "quillora";
    const fs::path copy = dir / "copy" / "quillora";
    std::string work_id;
    {
        // The block closes the store and the raw connection before the folder is copied. SQLite
        // may hold recent changes in a write-ahead log, and closing the last connection moves them
        // into the database file.
        LibraryRegistry registry =
            must(LibraryRegistry::load_or_create(original / "quillora.sqlite"));
        auto base = must(Store::open(original / "quillora.sqlite"));
        auto db = testing::raw_connection(original / "quillora.sqlite");
        testing::exec(db, fmt::format("INSERT INTO artwork_cache (url, path) VALUES ('u', '{}')",
                                      (original / "artwork" / "a.png").string()));
        work_id = must(registry.create("Work")).id;
    }
    fs::create_directories(copy.parent_path());
    fs::copy(original, copy, fs::copy_options::recursive);
    // Read before the copy is started, to show at the end that this start wrote nothing into the
    // original.
    const std::string original_registry = read_text(original / "libraries.json");

    const LibraryRegistry registry = must(LibraryRegistry::load_at_start(copy / "quillora.sqlite"));
    EXPECT_EQ(names_of(registry), (std::vector<std::string>{"Personal", "Work"}));
    EXPECT_EQ(registry.libraries[0].path, copy / "quillora.sqlite");
    // The copied registry names original/libraries/{id}.sqlite, and that file still exists, so
    // whether the named file is there cannot decide the matter. The file of the same id under the
    // copy is taken instead.
    EXPECT_EQ(registry.libraries[1].path, copy / "libraries" / (work_id + ".sqlite"));
    EXPECT_EQ(registry.notices, std::vector<std::string>{});
    EXPECT_EQ(must(LibraryRegistry::from_json(read_text(copy / "libraries.json"))).libraries,
              registry.libraries);
    // The copy's stored paths lie in the copy; the original is as it was.
    auto copied = must(Store::open(copy / "quillora.sqlite"));
    // The row was written with original/artwork/a.png and now begins with the folder of the copy.
    // No such picture was ever made, so the change goes by the path alone and not by the file.
    EXPECT_EQ(must(artwork_cache_paths(copied)),
              std::vector<std::string>{(copy / "artwork" / "a.png").string()});
    auto kept = must(Store::open(original / "quillora.sqlite"));
    EXPECT_EQ(must(artwork_cache_paths(kept)),
              std::vector<std::string>{(original / "artwork" / "a.png").string()});
    EXPECT_EQ(read_text(original / "libraries.json"), original_registry);

    // Loading again changes nothing more.
    const LibraryRegistry again = must(LibraryRegistry::load_at_start(copy / "quillora.sqlite"));
    EXPECT_EQ(again.libraries, registry.libraries);
}

// No two libraries share a name: a file that lists two of one name (in any case) numbers the
// later one, and a base library registered again beside a "Personal" gets a name of its own.
TEST_F(Registry, NoTwoLibrariesShareAName) {
    write_text(file, fmt::format(R"({{"libraries": [
        {{"id": "a", "name": "Personal", "path": "{0}"}},
        {{"id": "b", "name": "personal", "path": "/elsewhere/b.sqlite"}},
        {{"id": "c", "name": "{1}", "path": "/elsewhere/c.sqlite"}},
        {{"id": "d", "name": "{1}", "path": "/elsewhere/d.sqlite"}}],
        "last_used": "a"}})",
                                 base_database.string(), std::string(40, 'x')));
    const LibraryRegistry registry = load();
    // A name holds at most 40 characters, so the second long one is cut to 38 to make room for "
    // 2": 38 + 2 = 40. "personal" differs from "Personal" only in case, so it is numbered too, but
    // keeps its own spelling.
    EXPECT_EQ(names_of(registry),
              (std::vector<std::string>{"Personal", "personal 2", std::string(40, 'x'),
                                        std::string(38, 'x') + " 2"}));
    // The new numbers are saved at once, so the names in the file and in memory agree.
    EXPECT_EQ(names_of(stored()), names_of(registry));

    write_text(file, R"({"libraries": [{"id": "a", "name": "Personal", "path": "/gone/x.db"}],
        "last_used": "a"})");
    const LibraryRegistry again = load();
    // The library that the file already lists keeps its name. The base library takes the number
    // although it is put first, because it is the one being added.
    EXPECT_EQ(names_of(again), (std::vector<std::string>{"Personal 2", "Personal"}));
    EXPECT_EQ(again.libraries[0].path, base_database);
}

// A data folder moved elsewhere (another home, a backup restored, a new XDG_DATA_HOME) keeps
// absolute paths in its registry: its libraries are found where the folder is now, the one used
// last stays the current one, and nothing is made at the old place.
TEST_F(Registry, FindsItsLibrariesWhereTheDataFolderNowIs) {
    const fs::path old_dir = dir / "old" / "quillora";
    const fs::path new_dir = dir / "new" / "quillora";
    std::string work_id;
    {
        // As with the copied folder, the block closes the databases before the folder is moved.
        LibraryRegistry registry =
            must(LibraryRegistry::load_or_create(old_dir / "quillora.sqlite"));
        auto base = must(Store::open(old_dir / "quillora.sqlite"));
        must(base.upsert_feed("https://example.com/feed",
                              testing::document("Kept Show", {testing::item("1")})));
        auto db = testing::raw_connection(old_dir / "quillora.sqlite");
        testing::exec(db, fmt::format("INSERT INTO artwork_cache (url, path) VALUES ('u', '{}')",
                                      (old_dir / "artwork" / "a.png").string()));
        work_id = must(registry.create("Work")).id;
        // Makes the second library the current one, so that the check below cannot succeed just
        // because the first is taken by default.
        must(registry.set_last_used(work_id));
    }
    fs::create_directories(new_dir.parent_path());
    fs::rename(old_dir, new_dir);

    const LibraryRegistry registry =
        must(LibraryRegistry::load_at_start(new_dir / "quillora.sqlite"));
    EXPECT_EQ(names_of(registry), (std::vector<std::string>{"Personal", "Work"}));
    EXPECT_EQ(registry.libraries[0].path, new_dir / "quillora.sqlite");
    EXPECT_EQ(registry.libraries[1].path, new_dir / "libraries" / (work_id + ".sqlite"));
    EXPECT_EQ(registry.current().id, work_id);
    EXPECT_EQ(registry.notices, std::vector<std::string>{});
    EXPECT_EQ(must(LibraryRegistry::from_json(read_text(new_dir / "libraries.json"))).libraries,
              registry.libraries);
    EXPECT_FALSE(fs::exists(old_dir));

    auto base = must(Store::open(new_dir / "quillora.sqlite"));
    const auto shows = must(base.list_subscriptions(SubscriptionOrder::Title));
    ASSERT_EQ(shows.size(), 1u);
    // The right path alone would not show that the right database was opened: a new, empty one
    // could lie there too. The show added before the move proves it is the old one.
    EXPECT_EQ(shows[0].title, "Kept Show");
    EXPECT_EQ(must(artwork_cache_paths(base)),
              std::vector<std::string>{(new_dir / "artwork" / "a.png").string()});
}

// A library whose file is gone is not made again, empty, in its place: another library opens,
// and the person learns which library is missing and where it was looked for.
TEST_F(Registry, AGoneLibraryIsNeverOpenedInPlaceOfOneThatExists) {
    std::string work_path;
    {
        LibraryRegistry registry = load();
        // Makes sure that the base database is on disk, so that the first start below has a
        // library to fall back on.
        must(Store::open(base_database));
        const LibraryEntry work = must(registry.create("Work"));
        work_path = work.path.string();
        must(registry.set_last_used(work.id));
        // Deletes the database but not its entry, so the registry still lists "Work" and names it
        // as the one used last.
        fs::remove(work.path);
    }
    const LibraryRegistry registry = must(LibraryRegistry::load_at_start(base_database));
    EXPECT_EQ(registry.current().name, "Personal");
    EXPECT_EQ(
        registry.notices,
        std::vector<std::string>{fmt::format(
            "Library \"Work\" was not found at {}. \"Personal\" is open instead.", work_path)});
    EXPECT_FALSE(fs::exists(work_path));

    // With no library file left, the base library starts again, and the person is told.
    fs::remove(base_database);
    // The notice names "Work" again, not the base library that has just been deleted: falling back
    // to "Personal" at the start before did not change the last used id in the file.
    const LibraryRegistry empty = must(LibraryRegistry::load_at_start(base_database));
    EXPECT_EQ(empty.current().name, "Personal");
    EXPECT_EQ(empty.notices,
              std::vector<std::string>{fmt::format(
                  "Library \"Work\" was not found at {}. A new, empty library \"Personal\" is "
                  "started at {}.",
                  work_path, base_database.string())});
}

// A library whose file a start kept aside as damaged: the next start's notice says where that
// copy is (the newest, when there are several), so that the new, empty library is not taken for
// the loss of the old one.
TEST_F(Registry, AGoneLibraryKeptAsideAsDamagedIsNamedWithItsCopy) {
    {
        LibraryRegistry registry = load();
        must(Store::open(base_database));
    }
    const std::string aside = base_database.string() + ".damaged";
    // The store was closed at the end of the block above, so the file is moved with no connection
    // open on it.
    fs::rename(base_database, aside);
    const auto notice = [&](const std::string& copy) {
        return fmt::format(
            "Library \"Personal\" was not found at {0}. Its damaged file was kept as {1}. A new, "
            "empty library \"Personal\" is started at {0}.",
            base_database.string(), copy);
    };
    EXPECT_EQ(must(LibraryRegistry::load_at_start(base_database)).notices,
              std::vector<std::string>{notice(aside)});
    std::ofstream(aside + "-2") << "";
    // The start before this one only announced the new library and did not make its file;
    // otherwise the base library would be found here and there would be no notice. With two copies
    // present, the notice names the second.
    EXPECT_EQ(must(LibraryRegistry::load_at_start(base_database)).notices,
              std::vector<std::string>{notice(aside + "-2")});
}

// Seeded random edits of registry files: each reads as a registry or gives a placed error, and a
// registry that reads writes back to a text that reads as the same registry.
TEST(RegistryFile, SurvivesMutatedText) {
    // One seed for each record form: objects with an unknown key that holds nested values, and
    // arrays all the way down.
    const std::string seeds[] = {
        R"({"libraries": [{"id": "a", "name": "N\u00e9", "path": "/x.sqlite", "last_page": null,
            "extra": [1, -2.5e3, true, {"k": "v"}]}], "server_only": [["s", "S"]],
            "last_used": "a"})",
        R"([[["a", "b", "c", null, "queue", null, "x"]], [], "a"])",
    };
    // Mostly characters that mean something in JSON, so that edits often hit the structure. \x01
    // is a control character, and \xC3 and \xA9 are the two bytes of one accented letter, which
    // are invalid UTF-8 when one stands alone.
    const std::string alphabet = "{}[]\",:\\ \nn0-.eatu\x01\xC3\xA9";
    // A fixed seed makes the same texts on each run, so a failure can be repeated. The remainders
    // below are used instead of the standard distributions, whose results may differ between
    // libraries.
    std::mt19937 random(11);
    int read = 0;
    for (int round = 0; round < 5000; ++round) {
        std::string text = seeds[random() % std::size(seeds)];
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            // The text cannot become empty, which would make this a division by zero: a round
            // removes at most 4 characters, and both seeds are much longer.
            const std::size_t at = random() % text.size();
            const char c = alphabet[random() % alphabet.size()];
            // Each kind of edit has a chance of about one third: 1/3 erases, and the remaining 2/3
            // is halved between inserting and overwriting.
            if (random() % 3 == 0) {
                text.erase(at, 1);
            } else if (random() % 2 == 0) {
                text.insert(at, 1, c);
            } else {
                text[at] = c;
            }
        }
        const auto registry = LibraryRegistry::from_json(text);
        if (!registry) {
            ASSERT_NE(registry.error().message().find(" at line "), std::string::npos) << text;
            continue;
        }
        const auto written = registry->to_json();
        if (!written) continue;  // a path that is not UTF-8
        ++read;
        const LibraryRegistry again = must(LibraryRegistry::from_json(*written));
        ASSERT_EQ(again.libraries, registry->libraries) << text;
        ASSERT_EQ(again.server_only, registry->server_only) << text;
        ASSERT_EQ(again.last_used, registry->last_used) << text;
    }
    EXPECT_GT(read, 100);  // the round trip is exercised
}

TEST(LibraryNames, AreTrimmedAndHoldOneToFortyCharacters) {
    const std::string forty_wide(40 * 2, 'x');
    std::string forty;
    // The letter takes two bytes in UTF-8, so this name is 80 bytes long. It is accepted only when
    // characters are counted; one more letter makes 41 and has to fail.
    for (int i = 0; i < 40; ++i)
        forty += "\u00e9";
    // The second case shows that trimming covers spaces outside ASCII, the ideographic U+3000 and
    // the no-break U+00A0, and not just blanks and tabs. nullopt marks a name that must not be
    // accepted.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"  Jazz \t", "Jazz"}, {"\u3000Radio\u00a0", "Radio"},
        {forty, forty},        {forty + "\u00e9", std::nullopt},
        {"   ", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [name, stored] : cases) {
        const auto result = validate_library_name(name);
        if (stored) {
            EXPECT_EQ(must(result), *stored);
        } else {
            EXPECT_EQ(error_text(result), "library names are 1 to 40 characters");
        }
    }
}

TEST_F(Registry, CreateMakesAMigratedLibraryUnderItsOwnName) {
    LibraryRegistry registry = load();
    const std::string personal_id = registry.last_used;
    const LibraryEntry work = must(registry.create("  Work  "));
    EXPECT_EQ(work.name, "Work");
    EXPECT_TRUE(is_canonical_library_id(work.id));
    EXPECT_EQ(work.path, dir / "libraries" / (work.id + ".sqlite"));
    auto db = testing::raw_connection(work.path);
    // The database has the current schema as soon as create returns, and does not wait for the
    // library to be opened.
    EXPECT_EQ(testing::user_version(db), schema::kCurrentVersion);
    EXPECT_FALSE(fs::exists(dir / "libraries" / work.id));  // media come later
    EXPECT_EQ(stored().libraries, registry.libraries);
    // Making a library does not switch to it: the one used last stays the same until set_last_used
    // is called.
    EXPECT_EQ(registry.last_used, personal_id);

    EXPECT_EQ(error_text(registry.create("personal")),
              "a library named personal already exists on this device");
    // Names are trimmed before they are compared, and case does not count. The message repeats the
    // trimmed name as typed, WORK, and not the stored spelling.
    EXPECT_EQ(error_text(registry.create(" WORK ")),
              "a library named WORK already exists on this device");
    EXPECT_EQ(error_text(registry.create(" ")), "library names are 1 to 40 characters");
    EXPECT_EQ(registry.libraries.size(), 2u);
}

TEST_F(Registry, CreateAddsNothingWhenItsDirectoryCannotBeMade) {
    LibraryRegistry registry = load();
    // A regular file takes the name that the folder needs. Unlike a missing permission, this stops
    // root as well, so the test needs no child process.
    write_text(dir / "libraries", "a file in the way");
    EXPECT_FALSE(registry.create("Work"));
    EXPECT_EQ(registry.libraries.size(), 1u);
    EXPECT_EQ(stored().libraries.size(), 1u);
}

TEST_F(Registry, RenameChecksTheNameThenOtherNamesThenTheId) {
    LibraryRegistry registry = load();
    const LibraryEntry work = must(registry.create("Work"));
    const std::string personal = registry.libraries[0].id;
    // Each row shows which check comes first. "nope" is unknown in three rows, but with a blank
    // name or a taken one the name is reported; only with "Fresh" does the id matter. In the fifth
    // row a library takes its own name in another case, which is no clash with itself.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"nope", " ", "library names are 1 to 40 characters"},
        {"nope", "work", "a library named work already exists on this device"},
        {personal, "WORK", "a library named WORK already exists on this device"},
        {"nope", "Fresh", "unknown library nope"},
        {personal, " PERSONAL ", ""},
        {work.id, "Jobs", ""},
    };
    for (const auto& [id, name, message] : cases)
        EXPECT_EQ(error_text(registry.rename(id, name)), message) << name;
    EXPECT_EQ(names_of(stored()), (std::vector<std::string>{"PERSONAL", "Jobs"}));
}

TEST_F(Registry, SetsTheLastUsedAndTheServerLibraryOfKnownLibraries) {
    LibraryRegistry registry = load();
    const LibraryEntry work = must(registry.create("Work"));
    EXPECT_EQ(error_text(registry.set_last_used("nope")), "unknown library nope");
    EXPECT_EQ(error_text(registry.set_server_library("nope", "s")), "unknown library nope");
    // Put in memory only. The calls below save the whole registry, so this entry reaches the file
    // with them.
    registry.server_only.push_back({"s1", "Server"});
    must(registry.set_last_used(work.id));
    must(registry.set_server_library(work.id, "s1"));
    const LibraryRegistry saved = stored();
    EXPECT_EQ(saved.last_used, work.id);
    EXPECT_EQ(saved.libraries[1].server_library_id, "s1");
    EXPECT_EQ(saved.server_only.size(), 1u);  // left to pairing
}

TEST_F(Registry, CreateFromServerMakesOneLibraryPerServerLibrary) {
    LibraryRegistry registry = load();
    // "s1" is listed twice on purpose: making its library has to take both entries away, which
    // leaves only "s2".
    registry.server_only = {{"s1", "Family"}, {"s2", "Kids"}, {"s1", "Family"}};
    const LibraryEntry first = must(registry.create_from_server({"s1", "Family"}));
    EXPECT_EQ(first.server_library_id, "s1");
    EXPECT_EQ(first.name, "Family");
    EXPECT_EQ(registry.server_only, (std::vector<ServerLibraryRef>{{"s2", "Kids"}}));
    // An existing library is recognised by the server's id, not by its name. The call returns the
    // first library unchanged, and the new name is not taken over.
    const LibraryEntry again = must(registry.create_from_server({"s1", "Renamed meanwhile"}));
    EXPECT_EQ(again, first);
    EXPECT_EQ(registry.libraries.size(), 2u);
    EXPECT_EQ(stored().libraries, registry.libraries);
    // Counts the entries of the folder, to show that the second call did not leave another
    // database there.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "libraries"), fs::directory_iterator()),
              1);

    // A name from the server follows the same rule as a typed one: "personal" clashes with
    // "Personal" on this device.
    EXPECT_EQ(error_text(registry.create_from_server({"s3", "personal"})),
              "a library named personal already exists on this device");
}

TEST_F(Registry, MediaDirectoriesFollowTheLayout) {
    LibraryRegistry registry = load();
    const LibraryEntry work = must(registry.create("Work"));
    // The setting belongs to the whole process. It is removed again before the next check, so that
    // the further library is seen with its normal layout and later tests are not affected.
    ASSERT_EQ(::setenv("QUILLORA_MEDIA_DIR", "/somewhere/media", 1), 0);
    EXPECT_EQ(must(registry.media_dir_for(registry.libraries[0])), "/somewhere/media");
    ::unsetenv("QUILLORA_MEDIA_DIR");
    EXPECT_EQ(must(registry.media_dir_for(work)), dir / "libraries" / work.id / "media");
    LibraryEntry odd = work;
    // The id becomes part of a path: libraries/../../x/media would lie outside the data folder, so
    // such an id gives an error instead of a directory.
    odd.id = "../../x";
    EXPECT_EQ(error_text(registry.media_dir_for(odd)),
              "library id \"../../x\" cannot name a directory");
}

// A further library with every kind of file it can have.
struct FurtherLibrary {
    LibraryEntry entry;
    // The folder named by the id, next to the database file, with media and artwork in it. Not
    // known until the entry exists, so make_library fills it in afterwards.
    fs::path library_dir;

    // Built from `entry` and `library_dir` at each call, so both have to be set first. SQLite
    // names its write-ahead log and shared memory file by adding -wal and -shm to the whole file
    // name, hence the text is joined and the extension is not replaced.
    std::vector<fs::path> files() const {
        const std::string db = entry.path.string();
        return {entry.path,
                db + "-wal",
                db + "-shm",
                sync_client::token_path_beside(entry.path),
                library_dir / "media" / "episode.mp3",
                library_dir / "artwork" / "show.png"};
    }
};

// Creates the library through the registry and then writes a one-letter file to each of its
// places. This replaces the database as well, so the result serves to check which files exist and
// can no longer be opened as a library.
FurtherLibrary make_library(LibraryRegistry& registry, std::string_view name,
                            sync_client::TokenStore& tokens) {
    FurtherLibrary library{must(registry.create(name)), {}};
    library.library_dir = registry.directory() / "libraries" / library.entry.id;
    for (const fs::path& file : library.files())
        write_text(file, "x");
    // Comes after the loop, which writes a bare x to the token file's place beside the database
    // and would otherwise replace the token.
    must(tokens.set(library.entry.path, "token"));
    return library;
}

TEST_F(Registry, RemoveRefusesInItsOrderAndWhileTheLibraryIsOpen) {
    LibraryRegistry registry = load();
    const std::string personal = registry.libraries[0].id;
    // The name typed is right and the library is the base one, so this also shows that the check
    // for the last library comes before the one for the original library.
    EXPECT_EQ(error_text(registry.remove(personal, "Personal", tokens)),
              "the last library cannot be removed");
    const FurtherLibrary work = make_library(registry, "Work", tokens);
    // Each row gets past the check that stops the row above it: an unknown id, then a known id
    // with a wrong name, then a known id with the right name that belongs to the base library.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"nope", "Work", "unknown library nope"},
        {work.entry.id, "Wor", "type the library name to confirm removal"},
        {personal, "Personal",
         "the original library cannot be removed from this device; "
         "rename it instead"},
    };
    for (const auto& [id, typed, message] : cases)
        EXPECT_EQ(error_text(registry.remove(id, typed, tokens)), message);

    {
        // Held only within this block. The lock counts even though the test's own process holds
        // it, which is why the message speaks of this window and not of another program.
        auto open = LibraryLock::acquire(work.entry.path, "quillora-desktop");
        ASSERT_TRUE(open);
        EXPECT_EQ(error_text(registry.remove(work.entry.id, "Work", tokens)),
                  fmt::format("Library \"{}\" is busy for a moment: this window is refreshing or "
                              "syncing it. Try again in a moment.",
                              work.entry.path.string()));
    }
    // The lock has to be tried before the first deletion; otherwise a busy library would already
    // have lost some of its files here.
    for (const fs::path& file : work.files())
        EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(stored().libraries.size(), 2u);
}

TEST_F(Registry, RemoveDeletesTheLibraryAndItsFiles) {
    LibraryRegistry registry = load();
    const FurtherLibrary work = make_library(registry, "Work", tokens);
    const FurtherLibrary home = make_library(registry, "Home", tokens);
    // The library about to go is the one used last, so removing it also has to choose another. The
    // last check expects the first one that remains.
    must(registry.set_last_used(work.entry.id));
    // A server entry with the id of the removed library goes together with it, while one with
    // another id stays.
    registry.server_only = {{work.entry.id, "same id"}, {"s2", "Other"}};

    // The typed confirmation is trimmed and compared without regard to case, so "  wORK " confirms
    // "Work".
    must(registry.remove(work.entry.id, "  wORK ", tokens));
    for (const fs::path& file : work.files())
        EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_FALSE(fs::exists(work.library_dir));
    for (const fs::path& file : home.files())
        EXPECT_TRUE(fs::exists(file)) << file;
    const LibraryRegistry saved = stored();
    EXPECT_EQ(names_of(saved), (std::vector<std::string>{"Personal", "Home"}));
    EXPECT_EQ(saved.server_only, (std::vector<ServerLibraryRef>{{"s2", "Other"}}));
    EXPECT_EQ(saved.last_used, registry.libraries[0].id);
}

TEST_F(Registry, RemoveNamesTheFilesItCouldNotDeleteAndDropsTheEntry) {
    LibraryRegistry registry = load();
    const FurtherLibrary work = make_library(registry, "Work", tokens);
    // A directory with content where the write-ahead log would be cannot be deleted as a file.
    const fs::path wal = work.entry.path.string() + "-wal";
    fs::remove(wal);
    write_text(wal / "inside", "x");

    // An error is returned although the library has left the registry, so a caller cannot take an
    // error from remove to mean that nothing changed. The message names the path that is left and
    // the reason.
    EXPECT_EQ(
        error_text(registry.remove(work.entry.id, "Work", tokens)),
        fmt::format("library removed, but some of its files remain: delete {}: {}", wal.string(),
                    std::make_error_code(std::errc::directory_not_empty).message()));
    EXPECT_EQ(names_of(stored()), std::vector<std::string>{"Personal"});
    EXPECT_TRUE(fs::exists(wal / "inside"));
    // Everything else went.
    for (const fs::path& file : work.files()) {
        if (file == wal) continue;
        EXPECT_FALSE(fs::exists(file)) << file;
    }
    // Asks the store itself, because the token has to be gone for later callers too, even when
    // another file could not be deleted.
    EXPECT_EQ(must(tokens.get(work.entry.path)), std::nullopt);
}

TEST_F(Registry, RemoveDeletesNothingOutsideALibrarysOwnPlace) {
    // Entries of a damaged or hostile file: an id that climbs out of the libraries directory, and
    // databases that are not at libraries/{id}.sqlite.
    const std::string id_a = "0e4f5a6b-7c8d-4e9f-a0b1-c2d3e4f5a6b7";
    const std::string id_b = "1e4f5a6b-7c8d-4e9f-a0b1-c2d3e4f5a6b7";
    const fs::path outside = dir / "outside" / "mine.sqlite";
    const fs::path libraries = dir / "libraries";
    // For the id ".." the file libraries/...sqlite is exactly where {id}.sqlite would be, so only
    // the id gives the entry away. The next two have a database outside the folder, the fourth has
    // another library's, and the last leads to the right file only after sub/.. is resolved, which
    // does not count as its own place.
    const std::tuple<std::string, fs::path> entries[] = {
        {"..", libraries / "...sqlite"},
        {"../outside", dir / "outside.sqlite"},
        {id_a, outside},
        {id_b, libraries / (id_a + ".sqlite")},
        {id_b, libraries / "sub" / ".." / (id_b + ".sqlite")},
    };
    // Holds what removal would reach if it followed the entries. With the id "..",
    // libraries/../media is the media folder of the base library; with "../outside" it is
    // outside/media. The databases and the media of the two well-formed ids are here too.
    const std::vector<fs::path> precious = {
        libraries / "...sqlite",
        dir / "outside.sqlite",
        outside,
        libraries / (id_a + ".sqlite"),
        dir / "media" / "keep.mp3",
        dir / "outside" / "media" / "keep.mp3",
        libraries / id_a / "media" / "keep.mp3",
        libraries / (id_b + ".sqlite"),
        libraries / id_b / "media" / "keep.mp3",
    };
    for (const fs::path& file : precious)
        write_text(file, "keep");

    for (const auto& [id, path] : entries) {
        // Written anew for each entry, because the removal before it has taken its entry out of
        // the file.
        write_text(file, fmt::format(
                             R"({{"libraries": [{{"id": "p", "name": "Personal", "path": "{}"}},
                                  {{"id": "{}", "name": "Odd", "path": "{}"}}], "last_used": "p"}})",
                             base_database.string(), id, path.string()));
        LibraryRegistry registry = load();
        // Removal succeeds for such an entry: it disappears from the list, and its files are left
        // where they are.
        must(registry.remove(id, "odd", tokens));
        EXPECT_EQ(names_of(stored()), std::vector<std::string>{"Personal"}) << id;
        // The whole list is checked after each entry and not once at the end, so a failure tells
        // which entry caused the deletion.
        for (const fs::path& kept : precious)
            EXPECT_TRUE(fs::exists(kept)) << id << " deleted " << kept;
    }
}

}  // namespace
}  // namespace quillora::core
