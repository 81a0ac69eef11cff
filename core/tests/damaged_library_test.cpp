// Library files that something outside the application damaged: a file cut back to 0 bytes whose
// log still holds the committed library, and a file with garbled pages in the middle.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "library_support.hpp"
#include "quillora/core/store/import_group.hpp"
#include "quillora/core/store/library_check.hpp"
#include "quillora/core/store/store.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using testing::must;
using testing::TempDir;

std::vector<std::string> show_titles(Store& store) {
    std::vector<std::string> titles;
    for (const auto& show : must(store.list_subscriptions(SubscriptionOrder::Title)))
        titles.push_back(show.title);
    return titles;
}

std::vector<feed::FeedEpisode> episodes(int count) {
    std::vector<feed::FeedEpisode> items;
    for (int i = 0; i < count; ++i)
        items.push_back(testing::item(std::to_string(i)));
    return items;
}

// The library's file as a copy or a restore may leave it: the file itself cut back to nothing,
// while every page of its last commit is in its log.
TEST(DamagedLibrary, AFileCutToNothingIsReadBackFromItsLog) {
    TempDir dir;
    const fs::path path = dir / "library.sqlite";
    {
        auto store = must(Store::open(path));
        must(store.upsert_feed("https://example.com/a", testing::document("Kept", episodes(40))));
    }
    {
        // Rewriting every page puts all of them in the log; the connection closes without
        // copying them back into the file.
        auto db = testing::side_connection(path);
        ASSERT_EQ(sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
                  SQLITE_OK);
        testing::exec(db, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; VACUUM");
    }
    ASSERT_GT(fs::file_size(fs::path(path.native() + "-wal")), 0u);
    fs::resize_file(path, 0);

    {
        auto store = must(Store::open(path));
        EXPECT_EQ(show_titles(store), std::vector<std::string>{"Kept"});
        EXPECT_TRUE(store.check_integrity());
        must(store.upsert_feed("https://example.com/b", testing::document("Added", episodes(1))));
    }
    auto store = must(Store::open(path));
    EXPECT_EQ(show_titles(store), (std::vector<std::string>{"Added", "Kept"}));
}

// An empty file whose log holds nothing committed was never a library: it opens as a new one.
TEST(DamagedLibrary, AnEmptyFileWithoutCommitsInItsLogOpensAsANewLibrary) {
    TempDir dir;
    const fs::path path = dir / "library.sqlite";
    testing::write_text(path, "");
    testing::write_text(fs::path(path.native() + "-wal"), std::string(100, 'x'));
    auto store = must(Store::open(path));
    EXPECT_EQ(show_titles(store), std::vector<std::string>{});
}

// The words of the log's checksums, in the byte order of its magic number.
std::uint32_t log_word(const std::string& bytes, std::size_t at, bool big) {
    std::uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
        const auto byte =
            static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(big ? i : 3 - i)]);
        word = (word << 8) | byte;
    }
    return word;
}

void put_big_endian(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 3; i >= 0; --i, value >>= 8)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
}

// Writes the checksums of every frame of the log `wal` again, in order, as SQLite would have.
void rechecksum_frames(std::string& wal) {
    const bool big = (static_cast<unsigned char>(wal[3]) & 1) != 0;
    const std::size_t page = log_word(wal, 8, true);
    std::uint32_t s0 = log_word(wal, 24, true), s1 = log_word(wal, 28, true);
    const auto add = [&](std::size_t at, std::size_t size) {
        for (std::size_t i = at; i < at + size; i += 8) {
            s0 += log_word(wal, i, big) + s1;
            s1 += log_word(wal, i + 4, big) + s0;
        }
    };
    for (std::size_t frame = 32; frame + 24 + page <= wal.size(); frame += 24 + page) {
        add(frame, 8);
        add(frame + 24, page);
        put_big_endian(wal, frame + 16, s0);
        put_big_endian(wal, frame + 20, s1);
    }
}

// A file cut back to nothing whose log holds no usable commit: the frames of its one transaction
// are not committed, or a frame before its commit fails its checksum. Neither gives the file a
// first page: it opens as a new library, whole, as SQLite itself reads such a log.
TEST(DamagedLibrary, OnlyCommittedFramesBeforeAFailedChecksumAreRecovered) {
    const auto damaged = [](const std::string& how) {
        TempDir dir;
        const fs::path path = dir / "library.sqlite";
        const fs::path log(path.native() + "-wal");
        {
            auto store = must(Store::open(path));
            must(store.upsert_feed("https://example.com/a",
                                   testing::document("Kept", episodes(40))));
        }
        {
            auto db = testing::side_connection(path);
            EXPECT_EQ(sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
                      SQLITE_OK);
            testing::exec(db, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; VACUUM");
        }
        std::string wal = testing::read_text(log);
        const std::size_t frame = 24 + log_word(wal, 8, true);
        const std::size_t frames = (wal.size() - 32) / frame;
        EXPECT_GT(frames, 4u);
        const std::size_t last = 32 + (frames - 1) * frame;
        EXPECT_NE(log_word(wal, last + 4, true), 0u) << "the last frame commits";
        if (how == "uncommitted") {
            put_big_endian(wal, last + 4, 0);
            rechecksum_frames(wal);
        } else {
            // A byte of the second frame's page: the commit after it is not reached.
            wal[32 + frame + 24 + 100] = static_cast<char>(wal[32 + frame + 24 + 100] ^ 0x40);
        }
        testing::write_text(log, wal);
        fs::resize_file(path, 0);

        auto store = must(Store::open(path));
        EXPECT_EQ(show_titles(store), std::vector<std::string>{});
        EXPECT_TRUE(store.check_integrity());
        must(store.upsert_feed("https://example.com/b", testing::document("New", episodes(1))));
        EXPECT_EQ(show_titles(store), std::vector<std::string>{"New"});
    };
    for (const std::string how : {"uncommitted", "checksum"}) {
        SCOPED_TRACE(how);
        damaged(how);
    }
}

// A file cut to nothing after a checkpoint and one more commit: the log holds that commit but
// not every page the file held, so neither can be read alone. Whether or not the commit wrote the
// first page (a show added grows the file and so changes it; renaming an episode does not), the
// open is refused and the file and its log are kept aside together, as they were: nothing is
// written into either, and no new library is made over them.
TEST(DamagedLibrary, AnEmptyFileWhoseLogLacksPagesIsKeptAsideUntouched) {
    struct Case {
        const char* name;
        const char* change;  // the commit after the checkpoint
        bool writes_first_page;
    };
    const std::vector<Case> cases = {
        {"an episode renamed", "UPDATE episodes SET title = 'Renamed' WHERE publisher_id = '7'",
         false},
        {"a table added", "CREATE TABLE added (x); INSERT INTO added VALUES (randomblob(20000))",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir / "library.sqlite";
        const fs::path log(path.native() + "-wal");
        {
            auto store = must(Store::open(path));
            must(store.upsert_feed("https://example.com/a",
                                   testing::document("Kept", episodes(40))));
        }
        {
            auto db = testing::side_connection(path);
            ASSERT_EQ(sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
                      SQLITE_OK);
            testing::exec(db,
                          "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                          "PRAGMA wal_checkpoint(TRUNCATE)");
            testing::exec(db, c.change);
        }
        const std::string log_bytes = testing::read_text(log);
        ASSERT_GT(log_bytes.size(), 0u);
        // Whether a committed frame of the log holds page 1 (its frame header's first word).
        const std::size_t frame = 24 + log_word(log_bytes, 8, true);
        bool first_page = false;
        for (std::size_t at = 32; at + frame <= log_bytes.size(); at += frame)
            first_page = first_page || log_word(log_bytes, at, true) == 1;
        ASSERT_EQ(first_page, c.writes_first_page);
        fs::resize_file(path, 0);

        const auto refused = Store::open(path);
        ASSERT_FALSE(refused.has_value());
        const fs::path aside(path.native() + ".damaged");
        EXPECT_EQ(refused.error().to_string(),
                  fmt::format("open podcast database: the library file {} was cut to 0 bytes, "
                              "and its log lacks pages the file held, so neither can be read on "
                              "its own; both were kept as {} and {}-wal",
                              path.string(), aside.string(), aside.string()));
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(fs::exists(log));
        EXPECT_EQ(fs::file_size(aside), 0u);
        EXPECT_EQ(testing::read_text(fs::path(aside.native() + "-wal")), log_bytes);

        // A second time, the pair already aside keeps its names.
        testing::write_text(path, "");
        testing::write_text(log, log_bytes);
        ASSERT_FALSE(Store::open(path).has_value());
        EXPECT_EQ(fs::file_size(fs::path(path.native() + ".damaged-2")), 0u);
        EXPECT_EQ(testing::read_text(fs::path(path.native() + ".damaged-2-wal")), log_bytes);
        EXPECT_EQ(testing::read_text(fs::path(aside.native() + "-wal")), log_bytes);
    }
}

// A library of one show of 400 episodes whose file has garbled pages in the middle, where the
// episodes lie (the shows lie in the first pages).
void write_garbled_library(const fs::path& path) {
    {
        auto store = must(Store::open(path));
        must(store.upsert_feed("https://example.com/a", testing::document("Big", episodes(400))));
        EXPECT_TRUE(store.check_integrity());
    }
    const auto size = fs::file_size(path);
    ASSERT_GT(size, 40u * 4096);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(size / 2 / 4096 * 4096));
    file << std::string(3 * 4096, '\xA5');
}

// Garbled pages in the middle of the file: opening works, and the check says what SQLite found,
// so that the person is told before anything is written into it.
TEST(DamagedLibrary, GarbledPagesAreFoundByTheCheck) {
    TempDir dir;
    const fs::path path = dir / "library.sqlite";
    write_garbled_library(path);
    auto store = must(Store::open(path));
    const auto checked = store.check_integrity();
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().to_string().rfind("the library file is damaged: ", 0), 0u)
        << checked.error().to_string();
}

// The check on a worker of its own: a write begun before it answers waits for it, and in a
// damaged file it is refused, as is every later one, a store opened later included; nothing of
// them reaches the file.
TEST(DamagedLibrary, TheCheckOnItsOwnThreadRefusesWritesIntoADamagedFile) {
    TempDir dir;
    const fs::path path = dir / "library.sqlite";
    write_garbled_library(path);
    auto store = must(Store::open(path));
    const auto check = LibraryCheck::start(path);
    const auto refused = [](const auto& written) {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().to_string().rfind("the library file is damaged: ", 0), 0u)
            << written.error().to_string();
    };
    refused(store.subscribe("https://example.com/b", "Written before the verdict"));
    const auto verdict = check->wait();
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().to_string().rfind("the library file is damaged: ", 0), 0u);
    EXPECT_TRUE(check->found_damage());
    refused(store.subscribe("https://example.com/c", "Written after the verdict"));
    auto later = must(Store::open(path));
    refused(later.subscribe("https://example.com/d", "Written by a later store"));
    EXPECT_EQ(show_titles(later), std::vector<std::string>{"Big"});
}

// Writes grouped in one commit are refused together in a damaged file: the group says why, and
// none of them reaches the file.
TEST(DamagedLibrary, AGroupOfWritesIsRefusedWhole) {
    TempDir dir;
    const fs::path path = dir / "library.sqlite";
    write_garbled_library(path);
    auto store = must(Store::open(path));
    const auto check = LibraryCheck::start(path);
    ImportGroup group(store);
    must(group.open());
    must(store.subscribe("https://example.com/b", "First of the group"));
    must(store.subscribe("https://example.com/c", "Second of the group"));
    const auto committed = group.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().to_string().rfind("the library file is damaged: ", 0), 0u)
        << committed.error().to_string();
    auto later = must(Store::open(path));
    EXPECT_EQ(show_titles(later), std::vector<std::string>{"Big"});
}

// In a sound file the check answers success and writes go on, before and after its answer.
TEST(DamagedLibrary, TheCheckOfASoundFileLetsWritesThrough) {
    TempDir dir;
    const fs::path path = dir / "library.sqlite";
    auto store = must(Store::open(path));
    must(store.upsert_feed("https://example.com/a", testing::document("Kept", episodes(40))));
    const auto check = LibraryCheck::start(path);
    must(store.subscribe("https://example.com/b", "Before"));
    EXPECT_TRUE(check->wait());
    EXPECT_FALSE(check->found_damage());
    must(store.subscribe("https://example.com/c", "After"));
    EXPECT_EQ(show_titles(store), (std::vector<std::string>{"After", "Before", "Kept"}));
}

// A file that cannot be read for the check is no damaged file: the verdict says why, and nothing
// is held.
TEST(DamagedLibrary, ACheckThatCannotReadTheFileHoldsNothing) {
    TempDir dir;
    const auto check = LibraryCheck::start(dir / "missing.sqlite");
    const auto verdict = check->wait();
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().to_string().rfind("check the library file: ", 0), 0u)
        << verdict.error().to_string();
    EXPECT_FALSE(check->found_damage());
}

}  // namespace
}  // namespace quillora::core
